// Job commands to a step's node daemons: the rule table that picks the machines,
// the job-command communique and what its failures do, and the direct outbound step
// transactions (InitiateExec 64, StartdPreempt 95).
#include <cstdio>

#include "EntryQuestions.h"
#include "StepOrders.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "cmds/TreeCmds.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

// Needed only to print dispatch times in the failure logs below. It is declared by hand, so the
// signature must stay the same as at its definition, or the program will not link.
string zvDispatchTime(long long t);

namespace {

// InitiateExec (64): the step id; an answer below 0 vacates the step. Sent until
// delivered or purged; a purged order rejects the step from its first machine.
class InitiateExecOutboundTransaction : public OutboundStepTransAction {
public:
    InitiateExecOutboundTransaction(ScheddStep* e, int index, ZmDaemon& d)
        : OutboundStepTransAction(CMD_InitiateExec, e), index_(index), d_(d) {}
    // The step id goes out and closes its record, then the stream turns round to decode, skips to
    // the reply and reads one integer. Both ends depend on this order, and once one call fails the
    // rest are not tried.
    void do_command() override {
        dprintfx(D_JOB | D_TRANSARRIVAL, "EXEC_START: Step %s transmitting to Startd.\n",
                 step->stepId.c_str());
        string id = step->stepId;
        int answer = 0;
        if (!stream->route(id) || !stream->endofrecord(TRUE) || (stream->decode(), !stream->skiprecord()) ||
            !stream->route(answer)) {
            // A break in the exchange leaves result at 0, so the order does not count as
            // delivered, and the step itself is not touched.
            result = 0;
            return;
        }
        // Set before the answer is looked at, because a refusal is still a delivered order. An
        // answer of -1 gives result 1 and a vacate, while 0 or more leaves the step alone.
        result = 1;
        if (answer < 0) {
            dprintfx(D_ALWAYS,
                     "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
                     step->stepId.c_str(), machine() ? machine()->name().c_str() : "?");
            // vacateStep must be called with the step's write lock held. It is taken only now, so
            // this method does not hold it while waiting for the node to answer.
            step->Lock("InitiateExec");
            d_.jobControl().vacateStep(step);
            step->UnLock("InitiateExec");
        }
    }
    void cancel_requeue() override {
        dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", step->stepId.c_str());
        d_.purgeReject(step, index_);
    }

private:
    int index_;
    ZmDaemon& d_;
};

}  // namespace

void ScheddDispatch::queueInitiateExec(ScheddStep* e, ZvMachine* first) {
    if (!first) return;
    // The machine's position in the step is looked up now, under the caller's lock on the step,
    // and kept in the order, because cancel_requeue needs it later and takes no lock of its own.
    queueStepOrder(d_.startdPort(), first,
                   new InitiateExecOutboundTransaction(e, e->machineIndexOf(first), d_));
}

void ScheddDispatch::queueStartdPreempt(ScheddStep* e, ZvMachine* machine) {
    if (!machine) return;
    // StartdPreempt (95): sent until delivered.
    queueStepOrder(d_.startdPort(), machine, new StepIdOrder(CMD_JobPreempt, e, "PREEMPT_JOB"));
}

// ---- the rule table

int ScheddDispatch::getDestinationNodes(int code, ScheddStep* e, int index, Status* status,
                                        std::vector<string>& destinations, std::vector<string>& skipped) {
    static const char* const fn =
        "int ZmDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, Vector<string>&, "
        "Vector<string>&)";
    // The rules are applied to one machine at a time. Its status may be moved on here, before
    // anything is sent. What the return value says depends on the command: for complete, remove
    // and vacate a machine that is to be told gives 0, for verify and signal it gives 1.
    ScheddMachine* m = zv::machineAt(e, index);
    // Without a machine or a status both lists stay as they are, and the 1 keeps this entry from
    // turning the result of sendCommands to 0.
    if (!m || !status) return 1;
    const string& name = m->name();
    int st = status->state();
    auto requeue = [&](int to) { e->requeueStep(m, status, to); };
    // The states in which remove and vacate send an order. The states they then ask for, 8 and 10,
    // are not among them, so a machine already in one of those gets no second order from either
    // command.
    auto running = [](int s) {
        return s == 1 || s == 2 || s == 3 || s == 4 || s == 18 || s == 19 || s == 20;
    };
    switch (code) {
        // Complete goes to a machine in any state but 0, 13 and 11. The first two are closed here
        // by moving them to 11. None of the three is put into skipped, so the communique does not
        // mention them.
        case CMD_CompleteJob:
            if (st == 0 || st == 13) {
                requeue(11);
                return 1;
            }
            if (st == 11) return 1;
            destinations.push_back(name);
            return 0;
        // Remove settles a machine without a message where it can: 0 and 14 become 13, 11 and 13
        // stay, and all four are listed as skipped. A running machine becomes 8 and is told. Any
        // other state, such as 12, lands in neither list but still gives 0.
        case CMD_KillJob:
            if (st == 0) {
                requeue(13);
                skipped.push_back(name);
                return 1;
            }
            if (st == 14) {
                requeue(13);
                skipped.push_back(name);
                return 1;
            }
            if (st == 11 || st == 13) {
                skipped.push_back(name);
                return 1;
            }
            if (running(st)) {
                dprintfx(D_JOB, "%s: Step %s queueing remove order to %s.\n", fn, e->stepId.c_str(),
                         name.c_str());
                requeue(8);
                destinations.push_back(name);
            }
            return 0;
        // Vacate takes 11 and 14 back to 0 and leaves 0 as it is, while a running machine becomes
        // 10 and is told. States 12 and 15 are listed as skipped but give 0, unlike the other
        // skipped ones. States such as 8 or 13 give 0 and are not listed.
        case CMD_VacateJob:
            if (st == 11 || st == 14) {
                requeue(0);
                skipped.push_back(name);
                return 1;
            }
            if (st == 0) {
                skipped.push_back(name);
                return 1;
            }
            if (running(st)) {
                dprintfx(D_JOB, "%s: Step %s queueing vacate order to %s.\n", fn, e->stepId.c_str(),
                         name.c_str());
                requeue(10);
                destinations.push_back(name);
                return 0;
            }
            if (st == 12 || st == 15) skipped.push_back(name);
            return 0;
        case CMD_VerifyJob: {
            // machineDispatch may be shorter than the machine list, so an index past its end reads
            // as no flags. Either bit of 0x14 holds back a new verify: flags 0x10 or 0x05 stop
            // here, while with 0x03 the machine's state decides.
            int flags = index < static_cast<int>(e->machineDispatch.size()) ? e->machineDispatch[index] : 0;
            if (flags & 0x14) {
                dprintfx(D_JOB,
                         "%s: Step %s previous verify request still queued to %s. Not queuing new one.\n", fn,
                         e->stepId.c_str(), name.c_str());
                return 1;
            }
            if (st == 0 || st == 11 || st == 13) {
                skipped.push_back(name);
                return 1;
            }
            destinations.push_back(name);
            return 1;
        }
        // These go to each machine that has a status, whatever its state, and change no status.
        case CMD_SignalJobCmd:
        case 261:
        case 262:
            destinations.push_back(name);
            return 1;
        // A command without a rule picks no machine, so sendCommands sends nothing for it. File
        // removal goes round the table for this reason, with its own node list.
        default:
            return 1;
    }
}

// For a remove with machines in states 0, 1 and 11, the first becomes 13 and the second 8. Only
// the second is a destination, the other two travel along as skipped, and the result is 0. The
// result is 1 only if the table gave 1 for every machine, so for a remove it means that no machine
// had to be told.
int ScheddDispatch::sendCommands(ScheddStep* e, int code, int* value) {
    ZmStep* s = e->step;
    std::vector<string> dest, skipped;
    long long when = s->dispatch_time_;
    int all = 1;
    if (zv::stepVarFlags(s) & StepVars::SV_SCALE_ACROSS) {
        // A scale-across step gets a communique for each cluster. Both lists are emptied after
        // each one, or the next cluster would also be sent the machines of the one before. The
        // result covers all clusters together.
        s->forEachClusterAttribute([&](ZmClusterAttribute& a) {
            MachineStatusList::cursor_t mc = nullptr;
            while (auto* as = a.machines.associations.next(mc)) {
                int idx = e->machineIndexOf(as->object);
                if (!getDestinationNodes(code, e, idx, as->attribute, dest, skipped)) all = 0;
            }
            if (!dest.empty()) sendHierJobCmd(e->stepId, code, dest, &skipped, when, value);
            dest.clear();
            skipped.clear();
        });
        return all;
    }
    for (int i = 0; i < zv::machineCount(e); ++i)
        if (!getDestinationNodes(code, e, i, zv::statusAt(e, i), dest, skipped)) all = 0;
    // Without destinations nothing is sent, even if skipped holds names. The status changes asked
    // for by the table have been made by then.
    if (!dest.empty()) sendHierJobCmd(e->stepId, code, dest, &skipped, when, value);
    return all;
}

void ScheddDispatch::sendHierJobCmd(const string& stepId, int code, const std::vector<string>& destinations,
                                    const std::vector<string>* skipped, long long dispatchTime, int* value) {
    static const char* const fn =
        "void ZmDaemon::sendHierJobCmd(string&, int, Vector<string>&, Vector<string>*, time_t, int*)";
    HierarchicalCommunique* c = newCommunique(0);
    if (dprintf_flag_is_set(D_HIERARCHICAL)) {
        string text;
        for (size_t i = 0; i < destinations.size(); ++i)
            text += string("[") + string(static_cast<int>(i)) + "] " + destinations[i] + " ";
        dprintfx(D_HIERARCHICAL,
                 "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list "
                 "= \" %s\"\n",
                 fn, transaction_name(code), stepId.c_str(), text.c_str());
    }
    for (const string& d : destinations) c->addDestination(d);
    // The preempt value of 1 counts only when the code is CMD_JobPreempt, and a qomClass of 0
    // leaves both qom fields unset.
    sendHierJobCmd(c, stepId, code, skipped, dispatchTime, 1, value, 0, 0);
}

void ScheddDispatch::sendHierJobCmd(HierarchicalCommunique* c, const string& stepId, int code,
                                    const std::vector<string>* skipped, long long dispatchTime, int preempt,
                                    int* value, int qomClass, long long qomValue) {
    static const char* const fn = "void ZmDaemon::sendHierJobCmd(HierarchicalCommunique*, ...)";
    auto* cmd = static_cast<ScheddJobCmd*>(ScheddJobCmd::allocScheddJobCmd());
    // This reference holds the command while it is filled and handed to the communique. It is
    // given up before rootSend, so cmd must not be used after rel_ref.
    cmd->get_ref(fn);
    cmd->stepId = stepId;
    cmd->code = code;
    cmd->dispatchTime = dispatchTime;
    // hasSignal tells a value of 0 from no value: a pointer to 0 sends signal 0 with hasSignal 1,
    // while a null pointer sets neither field.
    if (value) {
        cmd->signal = *value;
        cmd->hasSignal = 1;
    }
    if (skipped && !skipped->empty()) cmd->failedNodes = *skipped;
    if (code == CMD_JobPreempt) cmd->preemptable = preempt;
    if (qomClass != 0) {
        cmd->qomClass = qomClass;
        cmd->qomValue = qomValue;
    }
    dprintfx(D_HIERARCHICAL,
             "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
             stepId.c_str());
    c->data(cmd);
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn, c->originator().c_str(),
             stepId.c_str());
    cmd->rel_ref(fn);
    rootSend(c);
}

// Names the machines without looking at their status, in one group per cluster for a scale-across
// step and in a single group otherwise. A group can be empty, so callers must check before they
// send.
std::vector<std::vector<string>> ScheddDispatch::getStartdNodes(ZmStep* s) {
    std::vector<std::vector<string>> out;
    if (!(zv::stepVarFlags(s) & StepVars::SV_SCALE_ACROSS)) {
        out.emplace_back();
        for (ZvMachine* m : s->machines()) out[0].push_back(m->name());
        return out;
    }
    s->forEachClusterAttribute([&](ZmClusterAttribute& a) {
        out.emplace_back();
        MachineStatusList::cursor_t mc = nullptr;
        while (auto* as = a.machines.associations.next(mc)) out.back().push_back(as->object->name());
    });
    return out;
}

void ScheddDispatch::sendRemoveFiles(ScheddStep* e) {
    // When holdRemoveFiles answers true, nothing is sent from here. Otherwise the order goes to
    // the nodes whatever their state, and none is reported as skipped.
    if (d_.holdRemoveFiles(e)) return;
    for (const auto& nodes : getStartdNodes(e->step))
        if (!nodes.empty())
            sendHierJobCmd(e->stepId, CMD_RmStartdFilesTx, nodes, nullptr, e->step->dispatch_time_, nullptr);
}

// ---- failures of job commands

void ScheddJobCmd::reportFailure() {
    static const char* const tag = "HierarchicalJobStartFailed";
    HeldStep e =
        failedMessageStep(stepId, tag, "H_FAILURE: The schedd Step is not found for the step (%s).\n",
                          "ScheddJobCmd::reportFailure");
    if (!e) return;
    ScheddCore* d = &ScheddDispatch::forRecords()->jobTree();
    string when = zvDispatchTime(dispatchTime);
    // The step is locked afresh for each failed node, so others can work on it between two nodes.
    // Its step pointer is tested again in each round for the same reason.
    for (int i = 0; e->step && i < errorCount(); ++i) {
        string name;
        int err = 0;
        ZvMachine* m = failedMachine(*this, i, name, err,
                                     "H_FAILURE:The Machine object for machine(%s) is NOT found.\n");
        if (!m) continue;
        dprintfx(D_ALWAYS,
                 "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error "
                 "code(%d)\n",
                 name.c_str(), stepId.c_str(), hicErrorString(err), err);
        e.lock();
        ZmStep* s = e->step;
        // Keeps a late failure of an earlier dispatch from changing a step that has been
        // dispatched again. A time of 0 matches any dispatch. Otherwise only the low 32 bits
        // count, so 4294967301 matches 5. Verify and vacate use this check, remove and complete do
        // not.
        bool timeOk = dispatchTime == 0 ||
                      static_cast<uint32_t>(dispatchTime) == static_cast<uint32_t>(s->dispatch_time_);
        // Takes the place of the report the node did not give: it sets the state and lets
        // jobStatusCommand act on it. A status that is already terminated is left alone, so a real
        // report that came first is not overwritten.
        auto statusTo = [&](int code) {
            Status* st = s->getStatus(m);
            if (!st) {
                dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                         name.c_str(), stepId.c_str());
                return;
            }
            if (!st->isTerminated()) {
                st->state(code);
                d->jobStatusCommand(m, e.get());
            }
        };
        switch (code) {
            case CMD_RmStartdFilesTx:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n",
                         stepId.c_str(), name.c_str());
                break;
            case CMD_KillJob:
                // Either bit of 0xc is enough to force the removal through for this machine. An
                // error of 4 therefore counts here and for vacate and complete, but not for
                // verify, which needs 0x8.
                if (err & 0xc) d->forceRemoveByMachine(e.get(), m);
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Remove failed for step %s at machine (%s).\n",
                         stepId.c_str(), name.c_str());
                break;
            case CMD_VerifyJob:
                // A verify of another dispatch is only logged. noVerification works by index, so a
                // machine that is not in the step, with an index below 0, is passed over.
                if (!timeOk)
                    dprintfx(D_HIERARCHICAL,
                             "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) "
                             "for step (%s).\n",
                             when.c_str(), zvDispatchTime(s->dispatch_time_).c_str(), stepId.c_str());
                else if ((err & 0x8) && e->machineIndexOf(m) >= 0)
                    d->noVerification(e.get(), e->machineIndexOf(m));
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                         when.c_str(), stepId.c_str(), name.c_str());
                break;
            case CMD_VacateJob:
                if (!timeOk)
                    dprintfx(D_HIERARCHICAL,
                             "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) "
                             "for step (%s).\n",
                             when.c_str(), zvDispatchTime(s->dispatch_time_).c_str(), stepId.c_str());
                else if (err & 0xc)
                    statusTo(Status::VACATED);
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n",
                         when.c_str(), stepId.c_str(), name.c_str());
                break;
            case CMD_CompleteJob:
                if (err & 0xc) statusTo(Status::COMPLETED);
                dprintfx(D_HIERARCHICAL, "H_FAILURE: Complete failed for step %s at machine (%s).\n",
                         stepId.c_str(), name.c_str());
                break;
            // From here on failures are only logged. A failed preempt or resume changes neither
            // the step nor the machine's status here.
            case CMD_JobPreempt:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n",
                         stepId.c_str(), name.c_str());
                break;
            case CMD_JobResume:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n",
                         stepId.c_str(), name.c_str());
                break;
            case CMD_HierarchicalRemoveStepCmd:
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n",
                         stepId.c_str(), name.c_str());
                break;
            case CMD_SignalJobCmd:
                dprintfx(D_HIERARCHICAL, "H_FAILURE: SignalJobCmd for for step %s at machine (%s).\n",
                         stepId.c_str(), name.c_str());
                break;
            default:
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: received unknown command code for step %s from machine (%s).\n",
                         stepId.c_str(), name.c_str());
                break;
        }
        e.unlock();
    }
}
