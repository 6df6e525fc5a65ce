/*
 * Keeps usage entries by key in a table that owns them, merges other tables into it, and moves
 * them to and from a stream or a persistent queue. The do_ methods take no lock; add, clear,
 * clear_db and clear_db_and_add wrap them in lockTable and unlockTable, so code already holding
 * the lock calls the do_ forms. Merged usage stays in memory until update_all writes the entries
 * marked dirty, whereas do_clear_db empties the queue at once.
 */
#include "FairShare.h"

#include <vector>

#include "base/dprintf.h"
#include "stream/ZvStream.h"

namespace FairShare {
std::atomic<bool> isOn{false};
std::atomic<int> fair_share_interval{0};
std::atomic<FairShareHashtable*> global_table{nullptr};

// The flag is tested before the lock is taken, so with D_FAIRSHARE off a call never waits for the
// table.
void printData(const char* caller) {
    FairShareHashtable* t = global_table.load();
    if (!t || !dprintf_flag_is_set(D_FAIRSHARE)) return;
    t->lockTable(caller);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s holds %d entries; fair share is %s, interval %d.\n", caller,
             t->table_name.c_str(), static_cast<int>(t->entries.size()), isOn.load() ? "on" : "off",
             fair_share_interval.load());
    t->entries.forEach([&](const string& key, FairShareData* e) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: cpu = %.2f, bg usage = %.2f, time stamp = %ld\n", caller,
                 key.c_str(), e->fs_cpu, e->fs_bg_usage, e->fs_time_stamp);
    });
    t->unlockTable(caller);
}
}  // namespace FairShare

FairShareHashtable::FairShareHashtable(const char* name) : table_name(name ? name : "NewTable") {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", table_name.c_str());
}

FairShareHashtable::~FairShareHashtable() {
    string tag = table_name + " Destructor";
    clear(tag.c_str());
}

void FairShareHashtable::lockTable(const char* tag) {
    dprintfx(D_LOCK, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", tag,
             table_name.c_str(), lock.internal()->value());
    lock.p();
    dprintfx(D_LOCK, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", tag,
             lock.internal()->value());
}

void FairShareHashtable::unlockTable(const char* tag) {
    dprintfx(D_LOCK, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", tag,
             table_name.c_str(), lock.internal()->value());
    lock.v();
}

// The entry e stays the caller's: a known key has it merged into the entry already held, an
// unknown key gets a copy that the table owns. The copy is marked dirty so that update_all writes
// it even without force.
void FairShareHashtable::do_add(FairShareData* e, const char* tag) {
    string key = e->key();
    FairShareData** cur = entries.find(key);
    if (cur) {
        (*cur)->add(*e);
    } else {
        FairShareData* copy = new FairShareData(*e);
        copy->dirty = true;
        entries.insert(key, copy);
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s added to %s\n", tag, key.c_str(), table_name.c_str());
}

void FairShareHashtable::do_add(FairShareHashtable* other, const char* tag) {
    if (!other || other == this) return;
    other->entries.forEach([&](const string&, FairShareData* e) { do_add(e, tag); });
}

// Keys are gathered in a list first so that nothing is removed while forEach walks the table.
// Until the removals are done the table holds deleted pointers, hence the need for the lock.
void FairShareHashtable::do_clear(const char*) {
    entries.forEach([](const string&, FairShareData* e) { delete e; });
    std::vector<string> keys;
    entries.forEach([&](const string& k, FairShareData*) { keys.push_back(k); });
    for (const string& k : keys) entries.remove(k);
}

int FairShareHashtable::do_clear_db(const char* tag) {
    do_clear(tag);
    // Looked up through the pointer at each call, so a queue set after the table was made is
    // found.
    FairShareQueue* q = queue_location ? *queue_location : nullptr;
    return q ? q->clear() : 0;
}

void FairShareHashtable::add(FairShareHashtable* other, const char* tag) {
    const char* t = tag ? tag : "void FairShareHashtable::add(FairShareHashtable*, const char*)";
    lockTable(t);
    do_add(other, t);
    unlockTable(t);
}

void FairShareHashtable::clear(const char* tag) {
    const char* t = tag ? tag : "void FairShareHashtable::clear(const char*)";
    lockTable(t);
    do_clear(t);
    unlockTable(t);
}

void FairShareHashtable::clear_db(const char* tag) {
    const char* t = tag ? tag : "void FairShareHashtable::clear_db(const char*)";
    lockTable(t);
    do_clear_db(t);
    unlockTable(t);
}

// One lock spans emptying and refill, so no other holder of the lock finds the table empty in
// between. The refilled entries are dirty and reach the queue with the next update_all.
void FairShareHashtable::clear_db_and_add(FairShareHashtable* other, const char* tag) {
    const char* t = tag ? tag : "void FairShareHashtable::clear_db_and_add(FairShareHashtable*, const char*)";
    lockTable(t);
    do_clear_db(t);
    do_add(other, t);
    unlockTable(t);
}

bool FairShareHashtable::readFairShareQueue() {
    FairShareQueue* q = queue_location ? *queue_location : nullptr;
    if (!q) return false;
    const char* t = "bool FairShareHashtable::readFairShareQueue()";
    lockTable(t);
    do_clear(t);
    int n = q->scan([this](FairShareData* e) {
        // The table takes over each scanned entry; one displaced by a repeated key is deleted
        // here.
        FairShareData* old = nullptr;
        if (!entries.insert(e->key(), e, &old)) delete old;
        return 0;
    });
    unlockTable(t);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %d entries read into %s\n", n, table_name.c_str());
    return n >= 0;
}

int FairShareHashtable::update_all(const char* tag, int force) {
    const char* t = tag ? tag : "int FairShareHashtable::update_all(const char*, int)";
    FairShareQueue* q = queue_location ? *queue_location : nullptr;
    if (!q) return 0;
    lockTable(t);
    std::vector<FairShareData*> changed;
    entries.forEach([&](const string&, FairShareData* e) {
        if (force || e->dirty) changed.push_back(e);
    });
    int rc = q->store(changed);
    // Dirty marks go only after a successful store, so a failed write is tried again by the next
    // call. With five entries of which two are dirty, force 0 stores two and force 1 all five.
    if (rc == 0)
        for (FairShareData* e : changed) e->dirty = false;
    unlockTable(t);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d entries of %s written to the fair share queue, rc = %d\n", t,
             static_cast<int>(changed.size()), table_name.c_str(), rc);
    return rc;
}

int FairShareHashtable::route(ZvStream& s, const char*) {
    if (s.encoding()) {
        int n = static_cast<int>(entries.size());
        if (!s.route(n)) return 0;
        int ok = 1;
        entries.forEach([&](const string&, FairShareData* e) {
            // The walk goes on after a failure, but ok stays 0 and the remaining entries are
            // skipped.
            if (ok) ok = e->route(s);
        });
        return ok;
    }
    int n = 0;
    // A negative or oversized count from the peer is refused before the loop. A count of 0
    // succeeds and leaves the table as it was; otherwise the entries merge into those already
    // held.
    if (!s.route(n) || n < 0 || n > ZV_MAX_WIRE_COUNT) return 0;
    for (int i = 0; i < n; ++i) {
        FairShareData e;
        if (!e.route(s)) return 0;
        do_add(&e, "int FairShareHashtable::route(ZvStream&, const char*)");
    }
    return 1;
}

int FairShareHashtable::size() { return static_cast<int>(entries.size()); }

FairShareData* FairShareHashtable::find(const string& key) {
    FairShareData** e = entries.find(key);
    return e ? *e : nullptr;
}
