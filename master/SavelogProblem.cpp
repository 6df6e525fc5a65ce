// DisableSavelog (121): a daemon of this machine could not write the saved-logs
// directory. The administrators are mailed once per reconfiguration; the master's
// own saving of logs is unchanged.
#include "CommandDriver.h"
#include "Master.h"
#include "MasterCommandBodies.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "cmds/FrameCmds.h"
#include "net/Machine.h"

namespace {

class DisableSavelogCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        static const char* const kFn = "virtual void DisableSavelogCommandIn::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ DisableSavelog machine %s\n", peer ? peer->name().c_str() : "?");
        Master* m = masterOf(opaque);
        if (m->savelog_problem.exchange(0) != 1) return;
        string subject = dprintfToBuf(20, 32, "Zorvane Problem\n");
        string text =
            dprintfToBuf(20, 63,
                         "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. "
                         "Saving log files is disabled.\n",
                         m->myName());
        dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", kFn);
        dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", kFn);
        m->mail_to_admin(subject, text, 0);
    }
};

}  // namespace

ZV_MASTER_COMMAND_BODY(disableSavelog, DisableSavelogCommandIn)
