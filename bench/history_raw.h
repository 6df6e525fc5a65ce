// The raw reference of the history collection benchmarks: GetHistory 49 to one
// scheduler, its file received by NetFile into out plus one fsync, acknowledged 0 so
// the scheduler keeps its file. bytes: what arrived, -1 when nothing did.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "RouteWord.h"
#include "TransAction.h"
#include "cmds/JobCmds.h"
#include "net/NetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvbench {

class HistoryRaw : public OutboundTransAction {
public:
    explicit HistoryRaw(const std::string& out)
        : OutboundTransAction(CMD_GetHistory, ZV_STREAM_SOCKET), out_(out) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        int selector = 0, ack = 0, status = 0;
        if (!stream->route(selector) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(status) || status != 1) return;
        int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        FileDesc f(fd, FileDesc::PLAIN_FILE);
        NetFile nf("history", &f, *stream);
        bytes = nf.receive();
        ::fsync(fd);
        stream->encode();
        if (stream->route(ack) && stream->endofrecord(TRUE)) result = 1;
    }
    int reInit(int) override { return 0; }
    long long bytes = -1;

private:
    std::string out_;
};

}  // namespace zvbench
