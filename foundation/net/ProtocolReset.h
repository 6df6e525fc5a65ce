// ProtocolReset (36): a machine's protocol version changed. The inbound base reads
// the version and the machine name and records the version on that machine; the
// outbound class sends them.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class InProtocolResetCommand : public InboundTransAction {
public:
    InProtocolResetCommand(ZvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    // Reads version and name; result 1 when both were read.
    void do_command() override;

    int protocol_version = 0;
    string machine_name;
};

class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(const string& machine, int version);
    void do_command() override;
    // Sends again while retries remain.
    int reInit(int attempts) override { return attempts <= retries_ ? 1 : 0; }

    string machine_name;
    int protocol_version;

private:
    int sent_ = 0;
    int retries_ = 3;
};
