// Mail between clusters: RemoteMail (139) asks a scheduler of the owner's cluster to
// mail the owner there; ForwardMail (149), from a starter of this cluster, asks this
// scheduler to pass a mail on to the schedulers of the named cluster as RemoteMail.
// Both carry five strings (cluster, user, submit host, subject, message) and are
// answered 1, or 0 when the mail could not be read (nothing is mailed then).
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

class ZmDaemon;

class RemoteMailOutboundTransaction : public OutboundTransAction {
public:
    // The schedulers of the cluster, tried in turn (four sends to each).
    RemoteMailOutboundTransaction(ZmDaemon& d, const std::vector<string>& schedds, const string& cluster,
                                  const string& user, const string& host, const string& subject,
                                  const string& message);
    void do_command() override;
    int reInit(int) override;

    size_t index = 0;
    int attempts = 0;
    int attempt_limit = 3;

private:
    ZmDaemon& d_;
    std::vector<string> schedds_;
    string cluster_, user_, host_, subject_, message_;
};

class RemoteMailInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ForwardMailInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
