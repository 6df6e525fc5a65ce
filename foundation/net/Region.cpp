/*
 * Holds one region's settings and moves them over a stream one field at a time: encode() names the
 * fields to route, fetch() wraps a field's value in an Element, and decode() takes one received
 * Element back into its member. Getters copy values out under region_lock_, so no caller keeps a
 * reference into the object. Three of the setters also note their field in changed_, which
 * isChanged() queries until clearChanged() empties it.
 */
#include "net/Region.h"

#include <algorithm>
#include <mutex>

#include "stream/ZvStream.h"

ZvRegion::ZvRegion(const string& name) : name_(name) { registerAllocator(); }

ZvRegion::~ZvRegion() = default;

void ZvRegion::registerAllocator() {
    static std::once_flag once;
    // Each constructor comes through here, so the flag keeps the allocator from being added again
    // for every region.
    std::call_once(once, [] {
        ContextFactory::add_context_allocator(ZV_REGION,
                                              [] { return static_cast<Context*>(new ZvRegion()); });
    });
}

int ZvRegion::encode(ZvStream& s) {
    static const char* const kFn = "virtual int ZvRegion::encode(ZvStream&)";
    // Stops at the first field that fails. The manager list and the port are not in this list and
    // so stay local.
    for (int spec : {SPEC_REGION_NAME, SPEC_REGION_ACTIVE_REGMGR, SPEC_REGION_HEARTBEAT_INTERVAL,
                     SPEC_REGION_HEARTBEAT_RETRIES})
        if (!route_variable(s, spec, kFn)) return 0;
    return 1;
}

Element* ZvRegion::fetch(int spec) {
    // The Element is built under the lock, so it cannot mix an old and a new value of a string.
    SemaphoreGuard g(region_lock_);
    switch (spec) {
        case SPEC_REGION_NAME:
            return Element::allocate_string(name_);
        case SPEC_REGION_ACTIVE_REGMGR:
            return Element::allocate_string(active_);
        case SPEC_REGION_HEARTBEAT_INTERVAL:
            return Element::allocate_int(interval_);
        case SPEC_REGION_HEARTBEAT_RETRIES:
            return Element::allocate_int(retries_);
        default:
            return nullptr;
    }
}

int ZvRegion::decode(int spec, ZvStream& s) {
    Element* e = nullptr;
    // Read before the lock is taken, so a slow stream does not block the accessors.
    if (!Element::route_decode(s, e)) return 0;
    int ok = 1;
    {
        SemaphoreGuard g(region_lock_);
        // A missing Element makes both flags false, so a known field then fails. A value of the
        // wrong type fails too and leaves the member as it was.
        bool text = e && e->type() == ZV_STRING, number = e && e->type() == ZV_INT;
        switch (spec) {
            case SPEC_REGION_NAME:
                ok = text;
                if (ok) name_ = e->to_string();
                break;
            case SPEC_REGION_ACTIVE_REGMGR:
                ok = text;
                if (ok) active_ = e->to_string();
                break;
            case SPEC_REGION_HEARTBEAT_INTERVAL:
                ok = number;
                if (ok) interval_ = e->to_int();
                break;
            case SPEC_REGION_HEARTBEAT_RETRIES:
                ok = number;
                if (ok) retries_ = e->to_int();
                break;
            default:
                break;  // fields of newer peers
        }
    }
    // Reached for refused and unknown fields as well, so the Element is released on each path once
    // it was read.
    if (e) e->deallocate();
    return ok;
}

void ZvRegion::get_name(string& out) {
    SemaphoreGuard g(region_lock_);
    out = name_;
}

string ZvRegion::name() {
    string n;
    get_name(n);
    return n;
}

void ZvRegion::get_activeRegMgr(string& out) {
    SemaphoreGuard g(region_lock_);
    out = active_;
}

int ZvRegion::get_adapterHeartbeatInterval() {
    SemaphoreGuard g(region_lock_);
    return interval_;
}

int ZvRegion::get_adapterHeartbeatRetries() {
    SemaphoreGuard g(region_lock_);
    return retries_;
}

int ZvRegion::get_adapterHeartbeatPort() {
    SemaphoreGuard g(region_lock_);
    return port_;
}

void ZvRegion::mark(int spec) {
    // The caller must hold region_lock_. A field is listed once however often it is set.
    if (std::find(changed_.begin(), changed_.end(), spec) == changed_.end()) changed_.push_back(spec);
}

void ZvRegion::set_adapterHeartbeatInterval(int v) {
    SemaphoreGuard g(region_lock_);
    if (v == interval_) return;
    // With 10 stored, a call with 0 stores 30 and marks the field; a call with 10 returned above
    // without a mark.
    interval_ = v < 1 ? 30 : v;
    mark(SPEC_REGION_HEARTBEAT_INTERVAL);
}

void ZvRegion::set_adapterHeartbeatRetries(int v) {
    SemaphoreGuard g(region_lock_);
    if (v == retries_) return;
    retries_ = v < 1 ? 2 : v;
    mark(SPEC_REGION_HEARTBEAT_RETRIES);
}

void ZvRegion::set_adapterHeartbeatPort(int v) {
    SemaphoreGuard g(region_lock_);
    port_ = v;
}

void ZvRegion::set_activeRegMgr(const string& host) {
    SemaphoreGuard g(region_lock_);
    active_ = host;
    // Marked on each call, also when host equals the stored name, unlike the interval and the
    // retries.
    mark(SPEC_REGION_ACTIVE_REGMGR);
}

void ZvRegion::get_region_mgr_list(std::vector<string>& out) {
    SemaphoreGuard g(region_lock_);
    out = managers_;
}

void ZvRegion::set_region_mgr_list(const std::vector<string>& list) {
    SemaphoreGuard g(region_lock_);
    managers_ = list;
}

int ZvRegion::isChanged(int spec) {
    SemaphoreGuard g(region_lock_);
    return std::find(changed_.begin(), changed_.end(), spec) != changed_.end() ? 1 : 0;
}

void ZvRegion::clearChanged() {
    SemaphoreGuard g(region_lock_);
    changed_.clear();
}
