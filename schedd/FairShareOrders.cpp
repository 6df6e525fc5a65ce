// Fair share with the central manager: usage sent (SendFairShareData 153), the
// central manager's orders (FairShareOrderCmd 155, only from the central manager),
// and the switch and interval that follow its answers.
#include "FairShareOrders.h"

#include <ctime>

#include "EntryQuestions.h"
#include "FairShare.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ManagerCmds.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "stream/ZvStream.h"

// Goes up in the constructor and down in the destructor, so it counts the transactions now alive;
// here it is only logged.
std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};

namespace {
const char* kTableName = "table_name";
// Sent ahead of the table name; the order handler compares the number it receives with this one.
constexpr int kTableSpec = 108001;

int routeTableName(ZvStream& s, string& name, const char* where) {
    int spec = kTableSpec;
    int ok = s.route(spec) && s.route(name);
    if (!ok)
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), kTableName,
                 static_cast<long>(kTableSpec), where);
    else
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), kTableName,
                 static_cast<long>(kTableSpec), where);
    return ok;
}
}  // namespace

// With owned true the table belongs to this object from here on. With owned false it must outlive
// the transaction, because the destructor still reads its name and may change its wait_to_be_sent.
SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(ZmDaemon& d,
                                                                           FairShareHashtable* table,
                                                                           bool owned)
    : OutboundTransAction(CMD_SendFairShareData, ZV_STREAM_SOCKET), d_(d), table_(table), owned_(owned) {
    senderType = ZV_ROUTE_SCHEDD;
    receiverType = ZV_ROUTE_CM;
    int n = ++cur_total_transactions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             n);
}

// The answer is applied here and not in do_command, so a transaction that never ran, whose rc is
// still -1, is reported as failed and its owned table is freed all the same. An rc of 3600 against
// an interval of 1800 sets the interval to 3600; 0 switches fair share off; a negative rc changes
// neither.
SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
    int n = --cur_total_transactions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
             n);
    const char* name = table_ ? table_->table_name.c_str() : "";
    if (rc > 0) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
        int old = FairShare::fair_share_interval.load();
        if (rc != old) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent "
                     "with the "
                     "CM.\n",
                     old, rc);
            FairShare::fair_share_interval = rc;
        }
    } else if (rc < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    } else {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling "
                 "is turned "
                 "off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
                 name);
        FairShare::isOn = false;
    }
    // The mark is cleared only after a positive answer; otherwise it stays and takeInterval can
    // send the table again. An owned table is deleted last, since name points into it.
    if (!owned_) {
        if (table_ && rc >= 1 && table_->wait_to_be_sent) {
            dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
            table_->wait_to_be_sent = false;
        }
    } else {
        delete table_;
    }
}

void SendFairShareDataOutboundTransaction::do_command() {
    static const char* const fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
    // Set first, so that each early return below leaves rc negative and the destructor reports a
    // failure.
    rc = -1;
    result = 0;
    if (!table_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n",
                 fn);
        result = 1;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn,
             table_->table_name.c_str());
    string name = table_->table_name;
    if (!routeTableName(*stream, name, fn) || !table_->route(*stream, fn)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
                 table_->table_name.c_str());
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
    // The order is fixed: end the outgoing record, turn the stream to decoding, step to the
    // reply's record, then read its one integer.
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
    stream->decode();
    int a = -1;
    if (!stream->skiprecord() || !stream->route(a)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
        return;
    }
    rc = a;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, rc);
    result = 1;
}

// Order 0 empties the table and its queue, order 1 replaces the contents with a table read from
// the stream. Another value is logged as UNKNOWN, changes nothing and is still acknowledged with
// 0. An unreadable order is answered with -1, an unreadable table with no acknowledgement.
void FairShareOrderInboundTransaction::do_command() {
    static const char* const fn = "virtual void FairShareOrderInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    int order = 0;
    if (!stream->route(order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
        stream->encode();
        int bad = -1;
        stream->route(bad);
        stream->endofrecord(TRUE);
        result = 0;
        return;
    }
    const char* names[] = {"FAIR_SHARE_RESET", "FAIR_SHARE_RESTORE"};
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn,
             order == 0 || order == 1 ? names[order] : "UNKNOWN");
    FairShareHashtable* global = d.fairShare().table();
    if (order == 1) {
        string name;
        int spec = 0;
        int got = stream->route(spec) && spec == kTableSpec && stream->route(name);
        if (!got)
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     kTableName, static_cast<long>(kTableSpec), fn);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
                 name.c_str(), got ? 1 : 0);
        // Decoded into a table of its own first, so the global lock is not held while waiting for
        // the stream and a partly received table never replaces the global one.
        auto* t = new FairShareHashtable(name.c_str());
        bool read = t->route(*stream, fn) != 0;
        if (global && read) {
            // Held across both steps, so usage added by another thread comes either before the
            // clearing or after the restored entries are in.
            global->lockTable(fn);
            global->do_clear_db(fn);
            global->do_add(t, fn);
            global->unlockTable(fn);
        }
        delete t;
        if (!read) {
            result = 0;
            return;
        }
    } else if (order == 0 && global) {
        global->lockTable(fn);
        global->do_clear_db(fn);
        global->unlockTable(fn);
    }
    stream->encode();
    int zero = 0;
    if (!stream->route(zero) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, 0);
}

// ---- ScheddFairShare

void ScheddFairShare::create(FairShareQueue** queue) {
    // Lets create be called again without leaking the earlier table.
    destroy();
    table_ = new FairShareHashtable("globalScheddFairShareHashtable");
    table_->queue_location = queue;
    // Published last, when the table already has its queue.
    FairShare::global_table = table_;
}

void ScheddFairShare::destroy() {
    if (!table_) return;
    // Cleared before the delete so that later loads get null and not a dead pointer, and only if
    // it still names this table.
    if (FairShare::global_table == table_) FairShare::global_table = nullptr;
    delete table_;
    table_ = nullptr;
}

// Needs create to have run: unlike updateAll, it does not check for a missing table.
int ScheddFairShare::readQueue() { return table_->readFairShareQueue() ? 1 : 0; }

void ScheddFairShare::updateAll(const char* caller) {
    if (table_) table_->update_all(caller, 0);
}

// With owned true the caller must not touch the table after this call; the transaction deletes it.
void ScheddFairShare::send(FairShareHashtable* table, bool owned) {
    d_.queueNegotiator(new SendFairShareDataOutboundTransaction(d_, table, owned));
}

// A positive interval is stored and switches fair share on. Zero switches it off and returns,
// leaving a waiting table marked. A negative value counts as a failed read: the interval and the
// switch keep their values, and a waiting table goes out only if fair share is already on.
void ScheddFairShare::takeInterval(int interval) {
    static const char* const kFn = "virtual void SendZvMachineOutboundTransaction::do_command()";
    if (interval > 0) {
        int old = FairShare::fair_share_interval.load();
        if (old != interval) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
                     "consistent with "
                     "the CM.\n",
                     kFn, old, interval);
            FairShare::fair_share_interval = interval;
        }
        if (!FairShare::isOn.load()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", kFn);
            FairShare::isOn = true;
        }
    } else if (interval == 0) {
        if (FairShare::isOn.load()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n",
                     kFn);
            FairShare::isOn = false;
        }
        return;
    } else {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", kFn);
        if (!FairShare::isOn.load()) return;
    }
    // The mark is not cleared here; the transaction does that once the central manager has
    // answered with a positive value.
    if (table_ && table_->wait_to_be_sent) send(table_, false);
}

void ScheddFairShare::afterJobList() {
    if (!table_) return;
    if (FairShare::isOn.load()) {
        send(table_, false);
    } else {
        table_->wait_to_be_sent = true;
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 table_->table_name.c_str());
    }
}

// The completed step's usage by its owner and the owner's group.
static FairShareHashtable* stepUsage(ScheddStep* e) {
    Job* j = zv::jobOf(e);
    Credential* c = j ? j->credential() : nullptr;
    // Jobs without a credential and jobs of another scheduler yield no usage; an empty scheduler
    // id counts as local.
    if (!c || !zv::isLocalJob(j)) return nullptr;
    double cpu = 0;
    // The step is known to exist, since jobOf found a job through it. Machines without a status or
    // usage add nothing; a user time of 1500000 and a system time of 500000 add 2.0.
    for (ZvMachine* m : e->step->machines())
        if (Status* st = e->step->getStatus(m))
            if (DispatchUsage* u = st->dispatchUsage())
                cpu += static_cast<double>(u->step_utime + u->step_stime) / 1e6;
    long now = static_cast<long>(std::time(nullptr));
    auto* t = new FairShareHashtable((string("FairShareData for step ") + e->stepId).c_str());
    // do_add keeps a copy of each entry.
    FairShareData user(c->user_name, FairShareData::USER, cpu, cpu, now);
    // No lock is needed, as no other code has seen this table yet.
    t->do_add(&user, "stepUsage");
    // The group entry repeats the user's full figure, it does not split it; an owner without a
    // group name gets the user entry alone.
    if (c->group_name.length()) {
        FairShareData group(c->group_name, FairShareData::GROUP, cpu, cpu, now);
        t->do_add(&group, "stepUsage");
    }
    return t;
}

void ScheddFairShare::takeCompleted(ScheddStep* e) {
    FairShareHashtable* t = stepUsage(e);
    if (!t) return;
    // Must come before send, which gives t away; add copies or merges the entries, so the global
    // table keeps nothing of t.
    if (table_) table_->add(t, "void ZmDaemon::takeFairShareData(ScheddStep*)");
    send(t, true);
}

// Unlike takeCompleted it queues no transaction for the step, so the transient table is deleted
// here.
void ScheddFairShare::addVacated(ScheddStep* e) {
    FairShareHashtable* t = stepUsage(e);
    if (!t) return;
    if (table_) table_->add(t, "vacateStep");
    delete t;
}
