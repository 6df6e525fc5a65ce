// Checkpoint updates (CkptUpdate 93) from schedulers: recorded as
// "93 CkptUpdate <step> event=<e> result=<r> from <host>" and acknowledged with 1.
#include "CommandDriver.h"
#include "Negotiator.h"
#include "cmds/CkptCmds.h"
#include "model/Checkpoint.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// Each update is handled by one transaction object: it decodes, records and then optionally
// replies. Nothing in the negotiator but its record changes here, and an update that fails to
// decode isn't recorded; it only sets result to 0.
string num(long long v) { return string(std::to_string(v).c_str()); }

class CkptUpdateIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        CkptUpdateData u;
        stream->decode();
        if (!u.route(*stream)) {
            result = 0;
            return;
        }
        Negotiator::theNegotiator->record("93 CkptUpdate " + u.step_id + " event=" + num(u.event) +
                                          " result=" + num(u.result) + " from " +
                                          (peer ? peer->name() : string("?")));
        // A sender that wants no reply gets nothing back, not even an empty record, and the
        // transaction ends with the stream still decoding.
        if (!u.reply_wanted) return;
        int ack = 1;
        stream->encode();
        if (!stream->route(ack) || !stream->endofrecord(TRUE)) result = 0;
    }
};

}  // namespace

void registerNegotiatorCheckpointCommands(Negotiator& n) {
    n.registerCommand(
        CommandRow{CMD_CkptUpdate, &CommandDriver<CkptUpdateIn>::run, SenderRule::ClusterDaemon});
}
