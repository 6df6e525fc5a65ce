// Fair-share traffic with the central manager: SendFairShareData (153) carries a
// usage table and takes back the central manager's interval (0: fair share off);
// FairShareOrderCmd (155) from the central manager resets or replaces the table.
#pragma once

#include <atomic>

#include "TransAction.h"

class ZmDaemon;
class FairShareHashtable;

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
public:
    // owned: a transient table this transaction deletes; else the global table.
    SendFairShareDataOutboundTransaction(ZmDaemon& d, FairShareHashtable* table, bool owned);
    // Applies the answer: the interval, fair share off on 0, the global table's
    // wait_to_be_sent cleared once it went.
    ~SendFairShareDataOutboundTransaction() override;
    void do_command() override;

    int rc = -1;
    static std::atomic<int> cur_total_transactions;

private:
    ZmDaemon& d_;
    FairShareHashtable* table_;
    bool owned_;
};

class FairShareOrderInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
