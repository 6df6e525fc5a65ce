// Many log lines in a row (a start-up loading its jobs) without a write for each:
// while a hold is on, the log files' lines are not flushed one by one but reach the
// file as its buffer fills; the end of the last hold flushes the default printer.
// Lines still in the buffer are lost if the process is killed meanwhile.
#pragma once

namespace zv {
void holdLogFlush(bool on);
}  // namespace zv
