// The master port of a parallel step on the node: the scheduler's master-port
// payload (HierMasterPort, 151) down the step's tree is delivered here by passing
// the port and the master task's host to the step's starter (SendMasterPort 163).
#include "CommandDriver.h"
#include "NodeFrame.h"
#include "NodeStep.h"
#include "StarterChannel.h"
#include "StepControl.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "cmds/ParallelCmds.h"
#include "model/TreePayloads.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// SendMasterPort (163): port and host to the step's starter; no reply. One that
// cannot be sent vacates the step.
class SendMasterPortOutboundTransaction : public StartdOutboundTransaction {
public:
    SendMasterPortOutboundTransaction(StartdStep* s, int port, const string& host)
        : StartdOutboundTransaction(CMD_SendMasterPortCmd, s), master_port(port), master_host(host) {}
    void do_command() override {
        static const char* const kFn = "virtual void SendMasterPortOutboundTransaction::do_command()";
        stream->encode();
        dprintfx(D_JOB, "%s: Sending Master port to Starter.\n", kFn);
        int port = master_port;
        if (!stream->route(port)) {
            dprintfx(D_ALWAYS, "%s: Could not send Master port to Starter, errno=%d.\n", kFn, errno);
            result = 0;
            return;
        }
        string host = master_host;
        if (!stream->route(host)) {
            dprintfx(D_ALWAYS, "%s: Could not send Master host name to Starter, errno=%d.\n", kFn, errno);
            result = 0;
            return;
        }
        result = stream->endofrecord(TRUE) ? 1 : 0;
    }
    int reInit(int) override {
        dprintfx(D_JOB, "Unable to pass Master port and host to starter for step %s. Vacating step.\n",
                 step->id().c_str());
        stepExecution().starter_table.vacate_order(step, nullptr);
        return 0;
    }
    int master_port;
    string master_host;
};

class StartdMasterPort : public HierMasterPort {
public:
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& c) override {
        dprintfx(D_JOB, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
        StepExecution& d = stepExecution();
        status = 3;
        // Only the step's scheduler gives its master port.
        Machine* origin = c.originator().length() ? Machine::get_machine(c.originator().c_str()) : nullptr;
        StartdStep* s = zv::control::scheddMaySend(d.frame(), d.starter_table, origin, stepId, "H_SENDPORT")
                            ? d.starter_table.getEntry(stepId)
                            : nullptr;
        if (!s) {
            dprintfx(D_ALWAYS, "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n",
                     stepId.c_str());
        } else {
            s->queueToStarter(new SendMasterPortOutboundTransaction(s, masterPort, masterHost));
            s->unref("virtual void StartdMasterPort::deliver(Semaphore*, int&, HierarchicalCommunique&)");
        }
        if (done) done->v();
    }
};

}  // namespace

HierMasterPort* zv_allocStartdMasterPort() { return new StartdMasterPort(); }
