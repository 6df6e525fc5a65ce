// Commands on steps that neither start nor control them: queryJobs (31), which
// answers the Job of named steps, and MoveSpoolJobsCmd (156), which points a step
// (and its starter) at the scheduler that took its job's spool over.
#include <cerrno>
#include <cstdlib>

#include "CmdParms.h"
#include "CommandDriver.h"
#include "Control.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodeStep.h"
#include "StarterChannel.h"
#include "StepExecution.h"
#include "TreeJobCommands.h"
#include "base/dprintf.h"
#include "cmds/AdminCmds.h"
#include "cmds/QueryCmds.h"
#include "model/Job.h"
#include "process/StatusFile.h"
#include "stream/ZvStream.h"

namespace {

// Answers with one Job element for each step found and then an integer element, by which the asker
// knows the list is over. Unknown ids get no element, and a request that could not be read gets
// just the end marker.
class QueryJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        static const char* const kFn = "virtual void QueryJobInboundTransaction::do_command()";
        dprintfx(D_ALWAYS, "Startd received QUERY JOB command.\n");
        dprintfx(D_TRANSARRIVAL, "@@@ queryJobs\n");
        QueryParms parms(0);
        // The steps are looked up first and sent later; the reference from getEntry keeps each one
        // alive in between, until the unref in the sending loop.
        std::vector<StartdStep*> found;
        stream->decode();
        bool decoded = parms.route(*stream) != 0;
        if (!decoded) {
            dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        } else if (parms.flags == QueryParms::QUERY_STEPID) {
            for (const string& id : parms.stepIds()) {
                dprintfx(D_FULLDEBUG, "QUERY: Starting QUERY_STEPID.\n");
                dprintfx(D_FULLDEBUG, "QUERY: Looking for stepid %s.\n", id.c_str());
                if (StartdStep* s = stepExecution().starter_table.getEntry(id)) {
                    dprintfx(D_FULLDEBUG, "QUERY: Found job %s.\n", id.c_str());
                    found.push_back(s);
                }
            }
        } else if (parms.flags == kQueryProcid) {
            // No step is looked up by the id of one of its processes: none is found.
            for (const string& pid : parms.stepIds()) {
                dprintfx(D_FULLDEBUG, "QUERY: Starting QUERY_PROCID.\n");
                dprintfx(D_FULLDEBUG, "QUERY: Looking for pid %d.\n", std::atoi(pid.c_str()));
            }
        }
        stream->encode();
        for (StartdStep* s : found) {
            if (s->job()) {
                stream->setRouteFlag(zv_route_word(ZV_ROUTE_STARTD, 1, CMD_Query));
                // Keeps the Job from being changed under the step lock while it is being encoded.
                // The guard ends with this block, before the unref below, which may be the last
                // one and take the lock away with the step.
                SemaphoreGuard g(s->stepLock());
                Element* j = s->job();
                Element::route_encode(*stream, j);
            } else {
                dprintfx(D_ALWAYS, "%s: NULL step or a step with a NULL job\n", kFn);
            }
            s->unref(kFn);
        }
        // The end marker: an integer element (9).
        Element* end = Element::allocate_int(9);
        // The record is closed only when the marker itself went out; both together decide the
        // result of the command.
        result = Element::route_encode(*stream, end) && stream->endofrecord(TRUE);
        end->deallocate();
        if (!result)
            dprintfx(D_ALWAYS,
                     decoded ? "Cannot send ending integer indicator, errno=%d.\n"
                             : " Cannot send ending integer indicator, errno=%d.\n",
                     errno);
    }

private:
    static constexpr unsigned kQueryProcid = 0x400;
};

// 156 to the step's starter: the new scheduler host; the starter answers one int.
class MoveSpoolJobsOutboundTransaction : public OutboundTransAction {
public:
    // Only the host goes over the wire; the step id is kept for the log line of reInit.
    MoveSpoolJobsOutboundTransaction(const string& id, const string& host)
        : OutboundTransAction(CMD_MoveSpoolJobsCmd, ZV_STREAM_SOCKET), step_id(id), host_(host) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_STARTER;
    }
    void do_command() override {
        static const char* const kFn = "virtual void MoveSpoolJobsOutboundTransaction::do_command()";
        stream->encode();
        // The same route call encodes or decodes, so it wants a string it may change; the copy
        // leaves host_ as it was.
        string h = host_;
        if (!stream->route(h) || !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "%s: Cannot send schedd_host to Starter\n", kFn);
            result = 0;
            return;
        }
        stream->decode();
        int ack = -1;
        if (!stream->skiprecord() || !stream->route(ack)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter.\n", kFn);
            result = 0;
            return;
        }
        // Any answer but 1 is a failure, which includes the -1 set before the read.
        result = ack == 1;
    }
    // A failed attempt is not repeated: 0 gives up at once, and only the log tells of it.
    int reInit(int) override {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Failed sending transaction to Starter.\n", step_id.c_str());
        return 0;
    }

private:
    string step_id, host_;
};

class MoveSpoolJobsInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    // A return of 1 refuses the command before do_command runs. The checks of InboundStartd come
    // first, then the scheduler test.
    int commandFilter() override {
        if (InboundStartd::commandFilter()) return 1;
        // Spool moves come only from a configured scheduler.
        if (!served<StepExecution>().frame().isScheddMachine(peer)) {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS) Request from %s refused: not a scheduler of the configuration.\n",
                     peer ? peer->name().c_str() : "(unknown)");
            return 1;
        }
        return 0;
    }
    // Reads step id, host and, from newer senders, the dispatch time, and answers one int: 1 when
    // the running step took the new host, 2 when the move was refused or no matching step was
    // found, 3 when the step has ended.
    void do_command() override {
        static const char* const kFn = "MoveSpoolJobsInboundTransaction::do_command";
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s:  Processing command.\n", kFn);
        stream->decode();
        string id, host;
        if (!stream->route(id)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive step id from Schedd. errno = %d\n", kFn, errno);
            result = 0;
            return;
        }
        dprintfx(D_TRANSARRIVAL, "@@@ MoveSpoolJobsCmd stepid %s\n", id.c_str());
        if (!stream->route(host)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive schedd_host from Schedd. errno = %d\n", kFn, errno);
            result = 0;
            return;
        }
        // Senders above version 159 add the dispatch time to the record: 160 sends it, 159 does
        // not. For the older ones it must not be read, and when stays 0, which turns the
        // comparison of dispatch times off.
        bool recent = peer && peer->getLastKnownVersion() > 159;
        long long when = 0;
        if (recent) {
            int t = 0;
            if (!stream->route(t)) {
                dprintfx(D_ALWAYS, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", kFn, errno);
                result = 0;
                return;
            }
            when = static_cast<long long>(t);
        }
        // A scheduler takes a spool over only for itself: the new host must be the
        // sender's own.
        if (!peer || Machine::nameCompare(peer, host.c_str()) != 0) {
            dprintfx(D_ALWAYS, "%s: %s cannot move step %s to another scheduler (%s).\n", kFn,
                     peer ? peer->name().c_str() : "(unknown)", id.c_str(), host.c_str());
            stream->encode();
            int refused = 2;
            result = stream->route(refused) && stream->endofrecord(TRUE);
            return;
        }
        int answer = 2;
        StartdStep* step = served<StepExecution>().starter_table.getEntry(id);
        string ended;
        // The same id with another dispatch time is a different run of the step, not the one the
        // scheduler means. That run is ended and the answer stays 2. Both times are compared as
        // int, the width in which the time was received.
        if (step && when != 0 && static_cast<int>(when) != static_cast<int>(step->dispatch_time_)) {
            dprintfx(D_ALWAYS, "%s: Step %s (dispatched at %s) not found.\n", kFn, id.c_str(),
                     dispatchTimeText(when).c_str());
            served<StepExecution>().starter_table.terminate_job(0, id, nullptr);
        } else if (step) {
            answer = 1;
            if (step->isTerminated()) {
                dprintfx(D_ALWAYS, "%s: step %s is in terminated state.\n", kFn, id.c_str());
                // The step has ended but is still in the table; its status file is noted here and
                // reported to the new host after the answer.
                answer = 3;
                ended = stepStatusFile(id);
            }
            {
                SemaphoreGuard g(step->stepLock());
                if (step->job()) step->job()->schedd_host_ = host;
                // Only at tree level 0 is the step's parent the scheduler; deeper in the tree it
                // is another node, which does not change with the move.
                if (step->tree_level == 0) step->parent_name = host;
                step->flags_word |= StartdStep::F_SCHEDD_CHANGED;
            }
            // Queued after the step lock is given up. The answer to the scheduler does not depend
            // on what the starter says.
            step->queueToStarter(new MoveSpoolJobsOutboundTransaction(id, host));
        } else if (recent && when > 0) {
            // Ended here: the status file in the terminated directory takes the new host.
            string path = stepStatusFile(id);
            int64_t t = 0;
            StatusFile f(std::string(path.c_str()));
            // The file counts only if its dispatch time can be read and equals the one sent, so
            // the file of another run under the same id is left untouched and the answer stays 2.
            if (path.length() && f.restore(StartdStep::REC_DISPATCH_TIME, t) == 0 &&
                static_cast<int>(t) == static_cast<int>(when)) {
                dprintfx(D_ALWAYS, "%s: step %s is in terminated state.\n", kFn, id.c_str());
                // Written to the file, so that the new scheduler is still known if the step is
                // rebuilt from it later.
                f.save(StartdStep::REC_SCHEDD_HOST, std::string(host.c_str()));
                answer = 3;
                ended = path;
            }
        }
        if (answer == 2) dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", kFn, id.c_str());
        if (step) step->unref(kFn);
        stream->encode();
        if (!stream->route(answer) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s: Can't send ack.\n", kFn);
        // Done after the answer is sent, so the scheduler learns of state 3 without waiting for
        // the step to be rebuilt. The new host is passed along, as the report on the ended step
        // has to go there.
        if (answer == 3 && ended.length())
            served<StepExecution>().reconstruct_terminated_step(ended, 0, host);
    }
};

}  // namespace

ZV_NODE_COMMAND_BODY(query, QueryJobInboundTransaction)
ZV_NODE_COMMAND_BODY(moveSpoolJobs, MoveSpoolJobsInboundTransaction)
