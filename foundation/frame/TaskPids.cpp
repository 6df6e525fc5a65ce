/*
 * Reports task process ids by sending one transaction over a Unix socket and waiting for its
 * answer. The function finds step and directory, and the queue connects and runs do_command. The
 * id array is not copied, which works because send returns only after its last attempt.
 */
#include "frame/TaskPids.h"

#include <cstdlib>
#include <memory>

#include "RouteWord.h"
#include "TransAction.h"
#include "cmds/ParallelCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "frame/SingleThread.h"
#include "stream/ZvStream.h"

namespace {

class TaskPidsOut : public OutboundTransAction {
public:
    TaskPidsOut(const int* pids, int count)
        : OutboundTransAction(CMD_TaskInstancePidsUpdateCmd, ZV_STREAM_SOCKET), pids_(pids), count_(count) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_STARTER;
    }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        int n = count_;
        result = s.route(n);
        for (int i = 0; result && i < count_; ++i) {
            int p = pids_[i];
            result = s.route(p);
        }
        if (result) result = s.endofrecord(TRUE);
        int a = 0;
        if (result) result = readAnswer(a);
        // Kept apart from result: an answer other than 1 was still delivered, so it is not sent
        // again.
        taken = result && a == 1;
    }
    // One repeat: attempts is 1 after the first failure and 2 after the second.
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }

    bool taken = false;

private:
    const int* pids_;
    int count_;
};

}  // namespace

int zv_task_inst_pid_update(int* pids, int count) {
    const char* step = std::getenv("ZORV_STEP_ID");
    if (!pids || count < 1 || !step || !*step) return -1;
    string dir;
    if (const char* d = std::getenv("ZORV_COMM_DIR"); d && *d) {
        dir = d;
    } else {
        string why;
        if (std::unique_ptr<ZvConfig> cfg = ZvConfigReader::fromSegment(why)) dir = cfg->global("COMM");
    }
    if (dir.length() == 0) return -1;
    string path = dir + "/." + step + "_child_sun";
    auto* t = new TaskPidsOut(pids, count);
    // Keeps t alive past send, so that taken can be read.
    t->get_ref("zv_task_inst_pid_update");
    SynchronousQueue q(path.c_str(), ZV_STREAM_SOCKET);
    q.send(t);
    bool taken = t->taken;
    t->rel_ref("zv_task_inst_pid_update");
    return taken ? 0 : -2;
}
