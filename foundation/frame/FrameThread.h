// The frame's thread start: every listener, connection and signal thread of the
// frame is started here, so the process's thread machinery is reached in one place.
#pragma once

#include <functional>

namespace zv {

// Starts fn on a new detached thread named name. 0 on success, negative on failure
// (after a log line).
int startFrameThread(const char* name, std::function<void()> fn);

}  // namespace zv
