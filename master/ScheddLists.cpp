/*
 * Keeps the names of the active schedulers and hands them out in rotation. A timer calls the ask
 * function given at construction; the answer to a GetActiveSchedds request replaces the list, and
 * a failed or empty answer leaves the previous one in force. Each inbound request for the list
 * gets the public schedulers, beginning one place further on than the last time, so that clients
 * spread over them. The list has a shared lock and the rotation index its own mutex, taken in that
 * order.
 */
#include "ScheddLists.h"

#include "CommandDriver.h"
#include "Master.h"
#include "MasterCommandBodies.h"
#include "base/dprintf.h"
#include "cmds/ResMgrCmds.h"
#include "config/ZvConfig.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

ScheddLists::ScheddLists(std::function<void()> ask) : ask_(std::move(ask)), timer_(*this) {}

// Stops the timer before the members go, since its action calls back into this object.
ScheddLists::~ScheddLists() { timer_.update_interval(0); }

// The rotation index is left as it is; nextPublic brings it back into range if the new list is
// shorter.
void ScheddLists::setActive(const std::vector<Entry>& list) {
    if (list.empty()) return;
    std::unique_lock<std::shared_mutex> g(lock_);
    list_ = list;
}

std::vector<string> ScheddLists::active() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    std::vector<string> out;
    for (const Entry& e : list_) out.push_back(e);
    return out;
}

// With A, B, C where B is not public and the index at -1, the first call returns A, C and leaves
// the index at 0. The next starts at 1, skips B and returns C, A; the one after wraps round to A,
// C.
std::vector<string> ScheddLists::nextPublic(const std::function<bool(const string&)>& isPublic) {
    std::shared_lock<std::shared_mutex> g(lock_);
    // Readers share the list lock, but each call moves index_, so calls take turns here.
    std::lock_guard<std::mutex> r(rotation_lock_);
    std::vector<string> out;
    int n = static_cast<int>(list_.size());
    ++index_;
    if (index_ >= n) index_ = 0;
    std::vector<bool> pub;
    // Asked once per entry and reused by both loops below. Both locks are held meanwhile, so
    // isPublic must not call back into this object.
    for (const Entry& e : list_) pub.push_back(isPublic(e));
    int found = -1;
    // With an empty list the loop does not run, so there is no division by zero.
    for (int k = 0; k < n && found < 0; ++k) {
        int i = (index_ + k) % n;
        if (pub[static_cast<size_t>(i)]) found = i;
    }
    if (found < 0) {
        // The next call then begins at entry 0 again.
        index_ = -1;
        return out;
    }
    index_ = found;
    for (int k = 0; k < n; ++k) {
        size_t i = static_cast<size_t>((found + k) % n);
        if (pub[i]) out.push_back(list_[i]);
    }
    return out;
}

int ScheddLists::rotationIndex() const {
    std::lock_guard<std::mutex> r(const_cast<std::mutex&>(rotation_lock_));
    return index_;
}

void ScheddLists::setTimer(int ms) {
    timer_ms_ = ms > 0 ? ms : 0;
    timer_.update_interval(timer_ms_);
}

// The period is read after asking: if the timer was set to 0 in the meantime, it is not started
// again. The interval is touched only when nextPeriod gives a different value.
void ScheddLists::timerAction() {
    if (ask_) ask_();
    int ms = timer_ms_.load();
    int next = nextPeriod(ms);
    if (ms > 0 && next != ms) {
        timer_ms_ = next;
        timer_.update_interval(next);
    }
}

namespace {

// GetActiveSchedds (14) to the resource manager: scheduler names as string
// elements up to an integer element. Hosts the machine table lacks are dropped; an
// answer without a known host keeps the list. Never sent again.
class GetActiveScheddsOut : public OutboundTransAction {
public:
    explicit GetActiveScheddsOut(ScheddLists& l)
        : OutboundTransAction(CMD_GetActiveScheddsCmd, ZV_STREAM_SOCKET), lists_(l) {
        senderType = 9;
    }
    void do_command() override {
        // The request has no body, so ending the record is all that is sent before the stream
        // turns to reading.
        result = stream->endofrecord(TRUE) ? 1 : 0;
        if (!result) {
            dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
            return;
        }
        dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
        stream->decode();
        std::vector<ScheddLists::Entry> got;
        for (;;) {
            Element* e = nullptr;
            result = Element::route_decode(*stream, e) ? 1 : 0;
            // A break in the middle of the names returns before setActive, so a partial list never
            // replaces a complete one.
            if (!result || !e) {
                dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
                result = 0;
                return;
            }
            if (e->type() == ZV_INT) {
                // Each decoded element is released here, on the terminator as well as after its
                // name has been copied.
                e->deallocate();
                break;
            }
            string name = e->to_string();
            e->deallocate();
            if (Machine::find_machine(name.c_str())) got.push_back(name);
        }
        stream->skiprecord();
        if (!got.empty()) {
            dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n",
                     static_cast<int>(got.size()));
            lists_.setActive(got);
        }
    }
    int reInit(int) override { return 0; }

private:
    ScheddLists& lists_;
};

class GetScheddListIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Master* m = masterOf(opaque);
        ZvConfig* c = m->configuration();
        std::vector<string> names = m->scheddLists().nextPublic([c](const string& host) {
            ZvStanza* s = c ? c->get_stanza(host, ZV_MachineType) : nullptr;
            // A host without a machine stanza counts as public, and so does every host when there
            // is no configuration; SCHEDD_PUBLIC decides only where a stanza exists.
            return !s || c->boolValue(s, "SCHEDD_PUBLIC");
        });
        dprintfx(D_TRANSARRIVAL, "@@@ GetScheddListTx machine %s\n", peer ? peer->name().c_str() : "?");
        stream->encode();
        ArrayElement a(ZV_STRING);
        // With no public scheduler the array stays empty but is still sent, so the client gets an
        // answer.
        for (const string& n : names) a.append(Element::allocate_string(n));
        result = Element::route_encode(*stream, &a) ? 1 : 0;
        if (result) result = stream->endofrecord(TRUE) ? 1 : 0;
    }
};

}  // namespace

OutboundTransAction* newGetActiveSchedds(ScheddLists& lists) { return new GetActiveScheddsOut(lists); }

ZV_MASTER_COMMAND_BODY(getScheddList, GetScheddListIn)
