/*
 * Sends one mail to a scheduler as a ForwardMail exchange and waits for the answer. initialize has
 * to run before send, because it fills in the user that send requires. send then wraps the mailer
 * in a transaction, which reads the fields back through the accessors when it runs.
 */
#include "frame/ClusterMailer.h"

#include "TransAction.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "frame/SingleThread.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// ForwardMail: cluster, user, submit host, subject and message text; answered with
// an int.
class ForwardMailOutboundTransaction : public RetryingOutboundTransAction {
public:
    // Keeps a reference, so the mailer has to outlive the transaction.
    explicit ForwardMailOutboundTransaction(const ClusterMailer& m)
        : RetryingOutboundTransAction(CMD_ForwardMailCmd, ZV_STREAM_SOCKET, 2), mail_(m) {}
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        string cluster = mail_.cluster(), user = mail_.user(), host = mail_.submitHost(),
               subject = mail_.subject(), text = mail_.body();
        // The order of the fields is the wire order. The first failure ends the chain and leaves
        // result false.
        if (!(result = s.route(cluster) && s.route(user) && s.route(host) && s.route(subject) &&
                       s.route(text) && s.endofrecord(TRUE)))
            return;
        s.decode();
        int ack = 0;
        // Success means an answer was read; the value of ack is not looked at.
        result = s.skiprecord() && s.route(ack);
    }

private:
    const ClusterMailer& mail_;
};

}  // namespace

ClusterMailer::ClusterMailer(const string& cluster, const string& scheduler, int port)
    : cluster_(cluster), scheduler_(scheduler), port_(port) {}

ClusterMailer::~ClusterMailer() = default;

int ClusterMailer::initialize(const char* recipients, const char* host, const char* subject) {
    int rc = Mailer::initialize(recipients, "", subject);
    user_ = to_.empty() ? string("") : to_.front();
    host_ = string(host ? host : "");
    return rc;
}

int ClusterMailer::send() {
    // Without a user or a scheduler nothing is sent.
    if (user_.length() == 0 || scheduler_.length() == 0) return -1;
    auto* t = new ForwardMailOutboundTransaction(*this);
    // This reference keeps t alive across the exchange; t is not used after rel_ref.
    t->get_ref("ClusterMailer::send");
    SynchronousQueue q(scheduler_.c_str(), port_, ZV_STREAM_SOCKET);
    int ok = q.send(t, Machine::get_machine(scheduler_.c_str()));
    t->rel_ref("ClusterMailer::send");
    if (!ok)
        dprintfx(D_ALWAYS, "ClusterMailer: mail for %s of cluster %s could not be handed to %s.\n",
                 user_.c_str(), cluster_.c_str(), scheduler_.c_str());
    return ok ? 0 : -1;
}
