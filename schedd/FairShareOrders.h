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

class FairShareQueue;
class ScheddStep;

// The fair-share part: the scheduler's usage table (kept in the spool's fair-share
// queue), the usage of completed and vacated steps added to it, and the traffic of
// SendFairShareData with the central manager. The table exists from the spool's
// set-up (create) to its end (destroy).
class ScheddFairShare {
public:
    explicit ScheddFairShare(ZmDaemon& d) : d_(d) {}
    ~ScheddFairShare() { destroy(); }
    ScheddFairShare(const ScheddFairShare&) = delete;
    ScheddFairShare& operator=(const ScheddFairShare&) = delete;

    // The table, its store at *queue; it is the foundation's global table too.
    void create(FairShareQueue** queue);
    void destroy();
    // The table (null before create and after destroy).
    FairShareHashtable* table() const { return table_; }
    // 1 when the table was read from its store.
    int readQueue();
    // Every entry's usage brought up to date (the store written), for caller.
    void updateAll(const char* caller);

    // Queues SendFairShareData (153) with the table (owned: a transient one).
    void send(FairShareHashtable* table, bool owned);
    // A completed step's usage into the table (under its lock), then sent.
    void takeCompleted(ScheddStep* entry);
    // A vacated step's usage into the table (under its lock, traced "vacateStep").
    void addVacated(ScheddStep* entry);
    // The central manager's answer to the machine update (its fair-share interval).
    void takeInterval(int interval);
    // After the job list for the central manager: the table goes, or waits.
    void afterJobList();

private:
    ZmDaemon& d_;
    FairShareHashtable* table_ = nullptr;
};
