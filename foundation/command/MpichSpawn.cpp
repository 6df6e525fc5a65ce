#include "command/MpichSpawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "RouteWord.h"
#include "TransAction.h"
#include "base/dprintf.h"
#include "cmds/ParallelCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "frame/SingleThread.h"
#include "stream/ZvStream.h"

namespace {

// 167 to the node daemon, then the exchange with the starter on the same connection.
// The connection outlives the transaction: its descriptor is duplicated on success,
// and the result stays 0 so that the queue neither sends its end-of-transmission
// marker to the starter nor tries again.
class SpawnMpichOut : public OutboundTransAction {
public:
    SpawnMpichOut(const char* step, const char* command, int stdio)
        : OutboundTransAction(CMD_SpawnMpichParallelTaskCmd, ZV_STREAM_SOCKET),
          step_(step),
          command_(command),
          stdio_(stdio) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        result = 0;
        answer = -2;
        ZvStream& s = *stream;
        s.encode();
        string step(step_);
        if (!s.route(step) || !s.endofrecord(TRUE)) return;
        connected = true;
        s.decode();
        int first = 0;
        if (!s.skiprecord() || !s.route(first)) return;
        if (first == -8) {
            answer = -8;
            return;
        }
        s.encode();
        if (first == 1) {
            int manager = static_cast<int>(::getppid());
            if (!s.route(manager)) return;
        }
        string command(command_);
        int io = stdio_;
        if (!s.route(command) || !s.route(io) || !s.endofrecord(TRUE)) return;
        // The task writes on this connection as soon as it runs: the reply is read
        // word by word, so none of the task's first output goes into the buffer.
        if (auto* rs = dynamic_cast<NetRecordStream*>(&s)) rs->setReadCap(4);
        s.decode();
        int reply = -2;
        if (!s.skiprecord() || !s.route(reply)) return;
        if (reply != 0) {
            answer = reply == -7 || reply == -9 ? reply : -2;
            return;
        }
        int fd = ::fcntl(s.get_fd(), F_DUPFD_CLOEXEC, 3);
        answer = fd > 0 ? fd : -2;
    }
    // Only a connection that could not be made is tried again (once).
    int reInit(int attempts) override { return !connected && attempts < 2 ? 1 : 0; }

    int answer = -2;
    bool connected = false;

private:
    const char* step_;
    const char* command_;
    int stdio_;
};

}  // namespace

int zv_spawn_mpich_task(const char* host, const char* step_id, const char* command, int stdio) {
    if (!host || !*host || !step_id || !*step_id || !command) return -1;
    int port = 9611;
    string why;
    if (std::unique_ptr<ZvConfig> cfg = ZvConfigReader::fromSegment(why)) {
        cfg->makeCurrent();
        port = cfg->intValue(cfg->cluster(), "STARTD_STREAM_PORT");
        // The configuration stays current for the host's address.
        static std::unique_ptr<ZvConfig> keep;
        keep = std::move(cfg);
    } else {
        dprintfx(D_FULLDEBUG, "zv_spawn_mpich_task: %s; using port %d.\n", why.c_str(), port);
    }
    auto* t = new SpawnMpichOut(step_id, command, stdio ? 1 : 0);
    t->get_ref("zv_spawn_mpich_task");
    SynchronousQueue q(host, port, ZV_STREAM_SOCKET);
    q.send(t);
    int answer = t->answer;
    t->rel_ref("zv_spawn_mpich_task");
    return answer;
}

void zv_spawn_mpich_error(const char* text) {
    if (text && *text) dprintfx(D_ALWAYS, "zv_spawn_mpich_error: %s", text);
}
