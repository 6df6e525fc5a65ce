/*
 * Keeps one named record per fair-share entry in a spool namespace, using the name-hash slots of
 * JobQueue. Storing encodes a batch, picks a slot for each entry and applies the batch at once;
 * scanning decodes each record into a new entry and checks it against its name. The job operations
 * inherited from the base are refused. Storing and clearing hold named_m_, because they choose
 * keys first and write later.
 */
#include "store/FairShareQueue.h"

#include <cerrno>
#include <cstring>
#include <map>

#include "stream/ZvStream.h"

using zv::SpoolDb;
using zv::SpoolKey;

string FairShareData::key() const { return string(fs_kind == GROUP ? "GROUP:" : "USER:") + fs_name; }

void FairShareData::add(const FairShareData& o) {
    fs_cpu += o.fs_cpu;
    fs_bg_usage += o.fs_bg_usage;
    if (o.fs_time_stamp > fs_time_stamp) fs_time_stamp = o.fs_time_stamp;
    dirty = true;
}

int FairShareData::route(ZvStream& s) {
    // The time travels as a 64-bit value through t, whatever the width of long, and is copied back
    // only after the whole entry was decoded.
    long long t = fs_time_stamp;
    int ok = s.route(fs_name) && s.route(fs_kind) && s.route(fs_cpu) && s.route(fs_bg_usage) && s.route(t);
    if (ok && s.decoding()) fs_time_stamp = static_cast<long>(t);
    return ok;
}

FairShareQueue::FairShareQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg)
    : JobQueue(path, flags, mode, cb, arg, 0) {}

int FairShareQueue::store(Context&, int) { return fail("int FairShareQueue::store(Context&)", EINVAL); }
int FairShareQueue::update(Context&) { return fail("int FairShareQueue::update(Context&)", EINVAL); }
int FairShareQueue::terminate(Context&) { return fail("int FairShareQueue::terminate(Context&)", EINVAL); }
int FairShareQueue::scan(const std::function<int(Context*)>&) {
    return fail("int FairShareQueue::scan(Context*)", EINVAL);
}

int FairShareQueue::store(const std::vector<FairShareData*>& entries) {
    const char* fn = "int FairShareQueue::store(FairShareData&)";
    std::lock_guard<std::recursive_mutex> g(named_m_);
    std::vector<SpoolDb::Op> ops;
    // Slots given to new names of this batch, by name and by hash.
    std::map<string, long long> placed;
    std::map<long long, long long> next_free;
    for (FairShareData* e : entries) {
        string name = e->key();
        XdrMemStream s(256 + name.size());
        s.encode();
        if (!e->route(s)) return fail(fn, EINVAL);
        std::vector<char> payload(s.buffer(), s.buffer() + s.position());
        long long h = nameHash(name);
        long long slot = 0;
        auto p = placed.find(name);
        if (p != placed.end()) {
            slot = p->second;
        } else {
            int rc = namedFind(FS_NS, name, nullptr, slot, fn);
            if (rc < 0) return -1;
            if (rc == 0) {
                // The store does not yet know the slots given out in this batch, so namedFind
                // returns the same free slot for two new names with one hash. If slot 0 is taken,
                // the first name gets 1 and next_free becomes 2; the second is also told 1, but
                // takes 2.
                auto nf = next_free.find(h);
                if (nf != next_free.end()) slot = nf->second;
                next_free[h] = slot + 1;
            }
            placed[name] = slot;
        }
        ops.push_back({{FS_NS, h, slot}, namedRecord(name, payload), false});
    }
    if (ops.empty()) return 0;
    return db_->apply(ops);
}

int FairShareQueue::clear() {
    std::lock_guard<std::recursive_mutex> g(named_m_);
    std::vector<SpoolDb::Op> ops;
    if (db_->scan(FS_NS, [&](const SpoolKey& k, const char*, size_t) {
            ops.push_back({k, {}, true});
            return 0;
        }) < 0)
        return -1;
    if (ops.empty()) return 0;
    return db_->apply(ops);
}

int FairShareQueue::scan(const std::function<int(FairShareData*)>& fn) {
    const char* fname = "int FairShareQueue::scan(FairShareData*)";
    bool bad = false;
    int n = namedScan(
        FS_NS,
        [&](const string& name, const char* p, size_t len) {
            XdrMemStream s(p, len);
            s.decode();
            FairShareData* e = new FairShareData();
            // The key rebuilt from the decoded kind and name must equal the record's name,
            // otherwise the record counts as damaged. Entries passed to fn before that point stay
            // with fn, although the scan then returns -1.
            if (!e->route(s) || e->key() != name) {
                delete e;
                bad = true;
                return 1;
            }
            e->dirty = false;
            return fn(e);
        },
        fname);
    if (n < 0) return -1;
    if (bad) return fail(fname, EILSEQ);
    return n;
}
