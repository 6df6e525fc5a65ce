/*
 * Stores jobs, reservations and spool files as keyed records of a SpoolDb. A job is one record
 * plus one for each step, built through the SpoolModel that setModel installs; without a model the
 * job operations fail. Changes are gathered as a list of ops and applied together, either at once
 * or deferred until a sync. Reservations are found by a hash of their name, with numbered slots
 * for names that collide. Spool files are kept in the store until KeptFileSync has dealt with the
 * real ones, and a full scan moves damaged jobs aside.
 */
#include "store/JobQueue.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "base/dprintf.h"
#include "base/zverror.h"
#include "store/KeptFileSync.h"
#include "stream/ZvStream.h"

using zv::SpoolDb;
using zv::SpoolKey;

namespace {
// One model serves all queues of the process. Only the pointer is kept, so the model must outlive
// their use of it.
std::atomic<const SpoolModel*> g_model{nullptr};
std::mutex g_err_m;
string g_last_error;

void noteError(const string& text) {
    std::lock_guard<std::mutex> g(g_err_m);
    g_last_error = text;
}

// The payload pointer refers into the caller's bytes and is valid as long as they are. Comparing n
// with len - 4 avoids the overflow that 4 + n could have. With len 10 and n 3, the name is bytes 4
// to 6 and the payload the 3 bytes from 7.
bool splitNamed(const char* p, size_t len, string& name, const char*& payload, size_t& plen) {
    uint32_t n = 0;
    if (len < 4) return false;
    std::memcpy(&n, p, 4);
    if (n > len - 4) return false;
    name = string(p + 4, n);
    payload = p + 4 + n;
    plen = len - 4 - n;
    return true;
}

// Runs while the constructor initialises db_, so on failure no queue object exists to ask for the
// reason; the text is kept in g_last_error as well as thrown.
SpoolDb* openDb(const char* path, int flags, int mode, JobQueue::ErrorCallback cb, void* arg,
                const char* what) {
    try {
        return new SpoolDb(path, flags, mode, cb, arg);
    } catch (const zv::SpoolOpenError& e) {
        string text;
        dprintfToBuf(text, D_ALWAYS, "%s: %s: %s", what, path, e.what());
        noteError(text);
        throw ZvError(1, 1, nullptr, "%s", text.c_str());
    }
}
}  // namespace

// ---- common

// 62-bit FNV-1a of a name (keys stay positive).
long long JobQueue::nameHash(const string& name) {
    // The hash is part of the stored keys. With other constants or another shift, records already
    // in a store would no longer be found by name.
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < name.size(); ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would change the hash
        // where char is signed.
        h ^= static_cast<unsigned char>(name.data()[i]);
        h *= 1099511628211ULL;
    }
    return static_cast<long long>(h >> 2);
}

// Named record: u32 name length, name, payload.
std::vector<char> JobQueue::namedRecord(const string& name, const std::vector<char>& payload) {
    std::vector<char> r(4 + name.size() + payload.size());
    // The length is copied in the machine's own byte order, and splitNamed reads it back the same
    // way.
    uint32_t n = static_cast<uint32_t>(name.size());
    std::memcpy(r.data(), &n, 4);
    std::memcpy(r.data() + 4, name.data(), name.size());
    if (!payload.empty()) std::memcpy(r.data() + 4 + name.size(), payload.data(), payload.size());
    return r;
}

JobQueue::JobQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg, int queue_type)
    : db_(openDb(path, flags, mode, cb, arg, "JobQueue")), cb_(cb), cb_arg_(arg), queue_type_(queue_type) {}

JobQueue::JobQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg)
    : JobQueue(path, flags, mode, cb, arg, 0) {}

JobQueue::~JobQueue() {
    // The files kept so far are synced before the store closes.
    kept_.reset();
}

// Must come before the first job or reservation operation, which otherwise fails with ENOSYS.
void JobQueue::setModel(const SpoolModel* model) { g_model.store(model); }
const SpoolModel* JobQueue::model() { return g_model.load(); }

const string& JobQueue::path() const { return db_->path(); }

// Returns -1 so that callers can pass the result straight on. errno is set last, because the
// logging and the callback may change it. The error callback is called for damaged records only.
int JobQueue::fail(const char* function, int err) {
    // EILSEQ stands for a damaged record, which was logged with its key where it was found.
    dprintfx(D_ALWAYS | D_JOBQUEUE, "%s: spool store %s: %s\n", function, db_->path().c_str(),
             err == EILSEQ ? "a stored record is damaged" : strerror(err));
    if (err == EILSEQ && cb_) cb_(cb_arg_, function);
    errno = err;
    return -1;
}

int JobQueue::getClusters(int count) {
    long long v = db_->nextCounter("cluster", 1, count);
    // The end of the range must fit an int too: for v = 2147483640 and count 10 the last number
    // would be 2147483649, so the call fails.
    if (v < 0 || v + count - 1 > INT32_MAX) return -1;
    return static_cast<int>(v);
}

int JobQueue::getCluster() {
    long long v = db_->nextCounter("cluster", 1);
    if (v < 0 || v > INT32_MAX) return -1;
    return static_cast<int>(v);
}

long long JobQueue::dataSize() { return db_->dataSize(); }
long long JobQueue::fileSize() { return db_->fileSize(); }
bool JobQueue::error() { return db_->error(); }

// Returns 1 when too little is free to be worth the work, 0 after compacting and -1 on failure.
// With a threshold of 30, 20 percent free gives 1 and 30 percent compacts.
int JobQueue::compress(int threshold) {
    int free_pct = db_->freePercent();
    if (free_pct < 0) return -1;
    if (free_pct < threshold) return 1;
    long long reclaimed = db_->compress();
    if (reclaimed < 0) return -1;
    dprintfx(D_JOBQUEUE, "%s: %s compacted, %d%% free, %lld bytes reclaimed\n", "int JobQueue::compress(int)",
             db_->path().c_str(), free_pct, reclaimed);
    return 0;
}

// Returns 1 or 0, not the 0 or -1 of the queue operations. The route flag must be the one
// routedContext sets for reading. out is replaced only after the record was completed.
int JobQueue::encodeObject(Context* obj, std::vector<char>& out) {
    MemoryRecordStream s;
    s.setRouteFlag(SPOOL_ROUTE);
    s.encode();
    if (!Element::route_encode(s, obj) || !s.endofrecord(TRUE)) return 0;
    out = s.bytes();
    return 1;
}

namespace {
// The payload of the first record of a stored record stream (fragments of a
// 4-byte mark each, the last with the top bit set): in place when it is one
// fragment, else joined into joined. False when the bytes hold no whole record.
bool recordPayload(const char* data, size_t len, std::vector<char>& joined, const char*& p, size_t& n) {
    size_t pos = 0;
    joined.clear();
    for (bool first = true;; first = false) {
        // pos never passes len, so the subtraction cannot wrap around.
        if (len - pos < 4) return false;
        uint32_t mark;
        std::memcpy(&mark, data + pos, 4);
        mark = ntohl(mark);
        // The low 31 bits are the fragment's length: a mark of 0x80000064 is a last fragment of
        // 100 bytes.
        size_t frag = mark & 0x7fffffffu;
        pos += 4;
        if (len - pos < frag) return false;
        const bool last = (mark & 0x80000000u) != 0;
        if (first && last) {
            p = data + pos;
            n = frag;
            return true;
        }
        joined.insert(joined.end(), data + pos, data + pos + frag);
        pos += frag;
        if (last) {
            p = joined.data();
            n = joined.size();
            return true;
        }
    }
}

// Yields an object only for a context element. A null element is a successful decode elsewhere but
// a failure here, and an element of another type is dropped before null is returned.
Context* routedContext(ZvStream& s) {
    s.setRouteFlag(JobQueue::SPOOL_ROUTE);
    s.decode();
    Element* e = nullptr;
    if (!s.skiprecord() || !Element::route_decode(s, e) || !e) return nullptr;
    if (e->type() != ZV_CONTEXT) {
        e->deallocate();
        return nullptr;
    }
    return static_cast<Context*>(e);
}
}  // namespace

Context* JobQueue::decodeObject(const char* data, size_t len) {
    // Straight from the stored bytes: a record stream would copy them twice and
    // clear two buffers of its own for every record.
    thread_local std::vector<char> joined;
    const char* p = nullptr;
    size_t n = 0;
    if (recordPayload(data, len, joined, p, n)) {
        // The stream reads from data or joined without a copy of its own, so neither may change
        // until the object is decoded.
        XdrMemStream s(p, n, XdrMemStream::borrowed);
        return routedContext(s);
    }
    // No whole record was found in the bytes; the record stream gets them as they are and decides
    // the outcome.
    MemoryRecordStream s(data, len);
    return routedContext(s);
}

// Probes the slots of the name's hash from 0 until the name or a missing slot turns up. Returns 1
// with the name's slot, 0 with the first free slot, or -1. With A in slot 0 and B in slot 1 under
// one hash, looking for C gives 0 and slot 2. This works only while the slots have no gaps, which
// namedRemove takes care of. payload may be null when only the slot is wanted.
int JobQueue::namedFind(int ns, const string& name, std::vector<char>* payload, long long& slot,
                        const char* function) {
    long long h = nameHash(name);
    std::vector<char> rec;
    for (long long n = 0;; ++n) {
        int rc = db_->get({ns, h, n}, rec);
        if (rc < 0) return -1;
        if (rc == 0) {
            slot = n;
            return 0;
        }
        string got;
        const char* p;
        size_t plen;
        if (!splitNamed(rec.data(), rec.size(), got, p, plen)) return fail(function, EILSEQ);
        if (got == name) {
            slot = n;
            if (payload) payload->assign(p, p + plen);
            return 1;
        }
    }
}

int JobQueue::namedPut(int ns, const string& name, const std::vector<char>& payload, const char* function) {
    // Held from the search to the write; otherwise two new names with one hash could both be given
    // the same free slot.
    std::lock_guard<std::recursive_mutex> g(named_m_);
    long long slot = 0;
    if (namedFind(ns, name, nullptr, slot, function) < 0) return -1;
    std::vector<char> rec = namedRecord(name, payload);
    return db_->put({ns, nameHash(name), slot}, rec.data(), rec.size());
}

int JobQueue::namedRemove(int ns, const string& name, const char* function) {
    std::lock_guard<std::recursive_mutex> g(named_m_);
    long long slot = 0;
    int rc = namedFind(ns, name, nullptr, slot, function);
    // A name that is not stored gives 0, the same as a successful removal.
    if (rc <= 0) return rc;
    long long h = nameHash(name);
    // Keep the slots of a hash without gaps: the last one moves into the freed slot.
    long long last = slot;
    std::vector<char> rec, last_rec;
    for (;;) {
        int g = db_->get({ns, h, last + 1}, rec);
        if (g < 0) return -1;
        if (g == 0) break;
        ++last;
        // last_rec ends up with the record of the highest slot in use, ready to be moved.
        last_rec.swap(rec);
    }
    if (last == slot) return db_->remove({ns, h, slot});
    // With slots 0 to 3 in use and slot 1 removed, record 3 is written to slot 1 and slot 3 is
    // dropped. Both go in one apply; a gap at slot 1 would hide the names in 2 and 3 from
    // namedFind.
    return db_->apply({{{ns, h, slot}, last_rec, false}, {{ns, h, last}, {}, true}});
}

int JobQueue::namedScan(int ns, const std::function<int(const string&, const char*, size_t)>& fn,
                        const char* function) {
    bool bad = false;
    int n = db_->scan(ns, [&](const SpoolKey&, const char* p, size_t len) {
        string name;
        const char* payload;
        size_t plen;
        if (!splitNamed(p, len, name, payload, plen)) {
            // Returning 1 ends the scan, and the flag later turns the result into EILSEQ. fn may
            // have seen earlier records by then, and its pointer is good only during the call.
            bad = true;
            return 1;
        }
        return fn(name, payload, plen);
    });
    if (n < 0) return -1;
    if (bad) return fail(function, EILSEQ);
    return n;
}

// ---- JobQueue

string JobQueue::lastError() {
    std::lock_guard<std::mutex> g(g_err_m);
    return g_last_error;
}

// Lays out a job's records: the job under sub-key 0 and step i under i + 1, so job 7 with two
// steps takes (7,0), (7,1) and (7,2). Nothing is written here; after a failure ops may hold part
// of the job and must be dropped.
int JobQueue::jobOps(Context& job, std::vector<SpoolDb::Op>& ops, const char* function) {
    const SpoolModel* m = model();
    if (!m) return fail(function, ENOSYS);
    int key = m->jobKey(&job);
    if (key < 1) return fail(function, EINVAL);
    SpoolDb::Op rec{{JOB_NS, key, 0}, {}, false};
    if (!encodeObject(&job, rec.data)) return fail(function, EIO);
    ops.push_back(std::move(rec));
    int n = m->stepCount(&job);
    for (int i = 0; i < n; ++i) {
        Context* step = m->stepAt(&job, i);
        if (!step) continue;
        SpoolDb::Op op{{JOB_NS, key, i + 1}, {}, false};
        if (!encodeObject(step, op.data)) return fail(function, EIO);
        ops.push_back(std::move(op));
    }
    return 0;
}

int JobQueue::store(Context& job, int) {
    std::vector<SpoolDb::Op> ops;
    if (storeOps(job, ops) < 0) return -1;
    return db_->apply(ops);
}

// All jobs are encoded before the single apply, so one that cannot be encoded keeps the whole list
// from being written.
int JobQueue::storeAll(const std::vector<Context*>& jobs) {
    std::vector<SpoolDb::Op> ops;
    for (Context* j : jobs)
        if (storeOps(*j, ops) < 0) return -1;
    return ops.empty() ? 0 : db_->apply(ops);
}

// The change becomes durable with a later sync, so a caller that must survive a crash has to call
// sync before it relies on the record.
int JobQueue::storeDeferred(Context& job) {
    std::vector<SpoolDb::Op> ops;
    if (storeOps(job, ops) < 0) return -1;
    return db_->applyDeferred(ops);
}

int JobQueue::sync() { return db_->sync(); }

void JobQueue::syncBehind() { db_->syncBehind(); }

int JobQueue::storeOps(Context& job, std::vector<SpoolDb::Op>& ops) {
    const char* fn = "int JobQueue::store(Job&, int)";
    const SpoolModel* m = model();
    if (!m) return fail(fn, ENOSYS);
    // Whatever the key held before goes in the same transaction.
    int key = m->jobKey(&job);
    // Clears what an earlier, longer version of the job left behind: with 3 steps, records 0 to 3
    // are rewritten and this op covers those past 3. A key below 1 is let through, since jobOps
    // refuses it.
    if (key >= 1) ops.push_back({{JOB_NS, key, m->stepCount(&job)}, {}, true, true});
    return jobOps(job, ops, fn);
}

int JobQueue::updateOps(Context& obj, std::vector<SpoolDb::Op>& ops) {
    const SpoolModel* m = model();
    if (!m) return fail("int JobQueue::update(Step&)", ENOSYS);
    // A job update rewrites the job and step records but, unlike storeOps, removes no surplus
    // ones.
    if (obj.sub_type() == ZV_JOB) return jobOps(obj, ops, "int JobQueue::update(Job&)");
    const char* fn = "int JobQueue::update(Step&)";
    Context* job = m->stepJob(&obj);
    int index = m->stepIndex(&obj);
    if (!job || index < 0) return fail(fn, EINVAL);
    int key = m->jobKey(job);
    if (key < 1) return fail(fn, EINVAL);
    // Step indexes count from 0 and sub-key 0 belongs to the job, hence the + 1.
    SpoolDb::Op op{{JOB_NS, key, index + 1}, {}, false};
    if (!encodeObject(&obj, op.data)) return fail(fn, EIO);
    ops.push_back(std::move(op));
    return 0;
}

int JobQueue::update(Context& obj) {
    std::vector<SpoolDb::Op> ops;
    if (updateOps(obj, ops) < 0) return -1;
    if (obj.sub_type() == ZV_JOB) return db_->apply(ops);
    // For a step, updateOps leaves exactly one op, so a plain put is enough.
    return db_->put(ops[0].key, ops[0].data.data(), ops[0].data.size());
}

int JobQueue::updateDeferred(Context& obj) {
    std::vector<SpoolDb::Op> ops;
    if (updateOps(obj, ops) < 0) return -1;
    return db_->applyDeferred(ops);
}

int JobQueue::terminate(Context& job) {
    int key = terminateKey(job);
    return key < 1 ? -1 : db_->removeAll(JOB_NS, key);
}

int JobQueue::terminateDeferred(Context& job) {
    int key = terminateKey(job);
    // A sub-key of -1 in a removal stands for every record of the key.
    return key < 1 ? -1 : db_->applyDeferred({{{JOB_NS, key, -1}, {}, true}});
}

int JobQueue::terminateKey(Context& job) {
    const SpoolModel* m = model();
    if (!m) return fail("int JobQueue::terminate(Job&)", ENOSYS);
    int key = m->jobKey(&job);
    return key < 1 ? fail("int JobQueue::terminate(Job&)", EINVAL) : key;
}

int JobQueue::clearJobQueueKey(int key) {
    // An invalid key is quietly accepted here, while terminate reports EINVAL for it.
    if (key < 1) return 0;
    return db_->removeAll(JOB_NS, key);
}

// Expects the records of one job in sub-key order, with the job record first. Step record 3
// replaces step 2 of the decoded job. The job takes the step over when replaceStep returns 0; in
// every other case step and job are dropped here, so the caller gets a complete job or null.
Context* JobQueue::rebuild(long long key, const std::pair<long long, std::vector<char>>* recs, size_t n) {
    const SpoolModel* m = model();
    if (n == 0 || !m) return nullptr;
    if (recs[0].first != 0) {
        dprintfx(D_ALWAYS, "%s: job %lld in %s has step records but no job record\n", "JobQueue::rebuild",
                 key, path().c_str());
        return nullptr;
    }
    Context* job = decodeObject(recs[0].second.data(), recs[0].second.size());
    if (!job) {
        dprintfx(D_ALWAYS, "%s: job record %lld in %s does not decode\n", "JobQueue::rebuild", key,
                 path().c_str());
        return nullptr;
    }
    for (size_t i = 1; i < n; ++i) {
        Context* step = decodeObject(recs[i].second.data(), recs[i].second.size());
        if (!step || m->replaceStep(job, static_cast<int>(recs[i].first - 1), step) != 0) {
            if (step) step->deallocate();
            dprintfx(D_ALWAYS, "%s: step record %lld.%lld in %s does not decode\n", "JobQueue::rebuild", key,
                     recs[i].first - 1, path().c_str());
            job->deallocate();
            return nullptr;
        }
    }
    return job;
}

Context* JobQueue::fetch(int key) {
    std::vector<std::pair<long long, std::vector<char>>> recs;
    std::vector<char> rec;
    // Steps have consecutive sub-keys, so the first missing one ends the job.
    for (long long k2 = 0;; ++k2) {
        int rc = db_->get({JOB_NS, key, k2}, rec);
        if (rc < 0) return nullptr;
        if (rc == 0) break;
        recs.emplace_back(k2, rec);
    }
    if (recs.empty()) {
        // ENOENT tells a job that is not stored from one that cannot be rebuilt, which is reported
        // as EILSEQ.
        errno = ENOENT;
        return nullptr;
    }
    Context* job = rebuild(key, recs.data(), recs.size());
    if (!job) fail("Job* JobQueue::fetch(int)", EILSEQ);
    return job;
}

namespace {
// A range of job keys read and rebuilt by one reader thread.
struct ScanChunk {
    // Each job of the range in key order; null where its records do not rebuild.
    std::vector<std::pair<long long, Context*>> jobs;
    // Keys of jobs in this range with a record that failed its check, as noted by scanKeeping.
    std::vector<long long> damaged;
    int rc = 0;
    // Set under the scan's mutex once jobs, damaged and rc are final. The reader leaves the chunk
    // alone after that, so the calling thread may use it without the lock.
    bool done = false;
};
// Keys per range, and at most this many ranges (sparse keys make wider ones).
constexpr long long kScanSpan = 1024;
constexpr long long kScanChunks = 4096;
}  // namespace

// The key range is cut into chunks that up to six reader threads, each on a read
// connection of its own, read, check and rebuild into jobs; fn sees the jobs on the
// calling thread, in key order, as their chunks are done.
int JobQueue::scan(const std::function<int(Context*)>& fn) {
    const char* fname = "int JobQueue::scan(int (*)(Job*))";
    long long lo = 0, hi = -1;
    int any = db_->keyRange(JOB_NS, lo, hi);
    if (any < 0) return -1;
    // Jobs with a record that fails its checksum (and those whose records cannot be
    // rebuilt, kept apart until the end): moved aside.
    std::vector<long long> damaged, undecodable;
    int jobs = 0;
    bool stopped = false, failed = false;
    if (any > 0) {
        long long width = hi - lo + 1;
        // For 5000 keys the span stays 1024, which makes 5 chunks. For 10000000 keys it becomes
        // 10000000 / 4096 + 1 = 2442, which makes 4096 chunks.
        long long span = std::max(kScanSpan, width / kScanChunks + 1);
        size_t count = static_cast<size_t>((width - 1) / span + 1);
        std::vector<ScanChunk> chunks(count);
        std::mutex m;
        std::condition_variable cv;
        std::atomic<size_t> next{0};
        std::atomic<bool> quit{false};
        auto reader = [&] {
            SpoolDb::Reader r(*db_);
            std::vector<std::pair<long long, std::vector<char>>> recs;
            // Counts the entries of recs that belong to the current job. recs itself is not
            // shrunk, so its buffers are reused from job to job.
            size_t used = 0;
            // The atomic increment gives each chunk to one reader, in index order.
            for (size_t i; !quit && (i = next++) < count;) {
                ScanChunk& c = chunks[i];
                // With lo = 1 and a span of 1024, chunk 2 covers keys 2049 to 3072, cut off at hi.
                long long from = lo + static_cast<long long>(i) * span;
                long long cur = -1;
                auto finish = [&] {
                    // A key just noted as damaged is not rebuilt from the records that remain; the
                    // whole job is moved aside later.
                    if (used && (c.damaged.empty() || c.damaged.back() != cur))
                        c.jobs.emplace_back(cur, rebuild(cur, recs.data(), used));
                    used = 0;
                };
                int rc = r.scanKeeping(
                    JOB_NS, from, std::min(hi, from + span - 1),
                    [&](const SpoolKey& k, const char* p, size_t len) {
                        if (k.k1 != cur) {
                            finish();
                            cur = k.k1;
                        }
                        if (used == recs.size()) recs.emplace_back();
                        recs[used].first = k.k2;
                        recs[used].second.assign(p, p + len);
                        ++used;
                        return quit ? 1 : 0;
                    },
                    c.damaged);
                // The last job of the range has no following key to complete it. After a failed
                // read its records may be incomplete, so they are dropped instead.
                if (rc >= 0) finish();
                used = 0;
                std::lock_guard<std::mutex> g(m);
                c.rc = rc < 0 ? -1 : 0;
                c.done = true;
                cv.notify_all();
                if (rc < 0) quit = true;
            }
        };
        const unsigned hw = std::thread::hardware_concurrency();
        // One processor is left for the calling thread: 4 processors give 3 readers and 16 give 6,
        // while 2 or an unknown number give 1. More readers than chunks would have nothing to do.
        size_t readerCount = std::min<size_t>({6, hw > 2 ? hw - 1 : 1, count});
        std::vector<std::thread> readers;
        for (size_t i = 0; i < readerCount; ++i) readers.emplace_back(reader);
        size_t given = 0;
        for (; given < count; ++given) {
            ScanChunk& c = chunks[given];
            {
                std::unique_lock<std::mutex> l(m);
                // This cannot wait for a chunk nobody took. Chunks are taken in index order, so
                // when one fails the lower ones are already with a reader that will mark them
                // done, and the loop ends at the failed one.
                cv.wait(l, [&] { return c.done; });
            }
            if (c.rc < 0) {
                failed = true;
                break;
            }
            damaged.insert(damaged.end(), c.damaged.begin(), c.damaged.end());
            for (auto& [key, job] : c.jobs) {
                if (!job) {
                    if (!stopped) undecodable.push_back(key);
                } else if (stopped) {
                    // fn asked to stop within this chunk; the rest of its jobs have no taker and
                    // are freed here.
                    job->deallocate();
                } else {
                    ++jobs;
                    if (fn(job) != 0) stopped = true;
                }
                // Ownership has passed on, so the clean-up after the join must not find the
                // pointer again.
                job = nullptr;
            }
            // Swapping with an empty vector releases the memory now, while clear would keep it
            // until the scan ends.
            std::vector<std::pair<long long, Context*>>().swap(c.jobs);
            if (stopped) break;
        }
        quit = true;
        // The readers use local variables of this call by reference, so they must have ended
        // before it returns or the leftover jobs are freed.
        for (std::thread& t : readers) t.join();
        for (ScanChunk& c : chunks)
            for (auto& kj : c.jobs)
                if (kj.second) kj.second->deallocate();
    }
    // After a failed read nothing is moved aside, even if damaged jobs were already found.
    if (failed) return -1;
    if (!undecodable.empty()) {
        std::vector<long long> all;
        // std::merge needs both lists in key order, which holds because the chunks were consumed
        // in that order.
        std::merge(damaged.begin(), damaged.end(), undecodable.begin(), undecodable.end(),
                   std::back_inserter(all));
        damaged.swap(all);
    }
    if (damaged.empty()) return jobs;
    std::string dir = path().c_str();
    size_t slash = dir.rfind('/');
    // A store at /var/spool/queue gives the base name queue and the directory /var/spool/damaged;
    // a path without a slash gives ./damaged.
    std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    std::string aside = dir + "/damaged";
    // The directory may exist from an earlier scan, which is no error.
    if (::mkdir(aside.c_str(), 0700) != 0 && errno != EEXIST) return fail(fname, errno);
    for (long long k1 : damaged) {
        std::string file =
            aside + "/" + base + "." + std::to_string(k1) + "." + std::to_string(::time(nullptr));
        if (db_->setAside(JOB_NS, k1, file) != 0) {
            dprintfx(D_ALWAYS, "%s: the damaged job %lld of %s cannot be moved aside to %s.\n", fname, k1,
                     path().c_str(), file.c_str());
            // The healthy jobs have been given to fn by now, so a caller that gets -1 may still
            // hold jobs from this scan.
            return fail(fname, EILSEQ);
        }
        dprintfx(D_ALWAYS, "%s: job %lld of %s is damaged: its records are moved aside to %s.\n", fname, k1,
                 path().c_str(), file.c_str());
        aside_.push_back(file);
    }
    // Counts the jobs given to fn, including the one at which it stopped the scan, but not those
    // moved aside.
    return jobs;
}

// ---- ReservationQueue

ReservationQueue::ReservationQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg)
    : JobQueue(path, flags, mode, cb, arg, 0) {}

int ReservationQueue::store(Context& r, int) {
    const char* fn = "int ReservationQueue::store(Reservation&)";
    const SpoolModel* m = model();
    if (!m) return fail(fn, ENOSYS);
    std::vector<char> data;
    if (!encodeObject(&r, data)) return fail(fn, EIO);
    // A reservation already stored under this id keeps its slot and is replaced.
    return namedPut(RES_NS, m->reservationId(&r), data, fn);
}

int ReservationQueue::terminate(Context& r) {
    const char* fn = "int ReservationQueue::terminate(Reservation&)";
    const SpoolModel* m = model();
    if (!m) return fail(fn, ENOSYS);
    return namedRemove(RES_NS, m->reservationId(&r), fn);
}

Context* ReservationQueue::fetch(const string& id) {
    const char* fn = "Reservation* ReservationQueue::fetch(string&)";
    std::vector<char> payload;
    long long slot = 0;
    int rc = namedFind(RES_NS, id, &payload, slot, fn);
    if (rc <= 0) {
        // Only the missing id is marked here, because a failed lookup is a different case and must
        // not look like ENOENT.
        if (rc == 0) errno = ENOENT;
        return nullptr;
    }
    Context* r = decodeObject(payload.data(), payload.size());
    if (!r) fail(fn, EILSEQ);
    return r;
}

// Works on the counter name that getCluster and getClusters draw from.
int ReservationQueue::raiseCluster(int number) { return db_->raiseCounter("cluster", number); }

int ReservationQueue::scan(const std::function<int(Context*)>& fn) {
    const char* fname = "int ReservationQueue::scan(int (*)(Reservation*))";
    bool bad = false;
    int n = namedScan(
        RES_NS,
        [&](const string&, const char* p, size_t len) {
            Context* r = decodeObject(p, len);
            if (!r) {
                bad = true;
                return 1;
            }
            // fn takes over the new object. Reservations handed out before a damaged record stay
            // with fn, although the scan then returns -1.
            return fn(r);
        },
        fname);
    if (n < 0) return -1;
    if (bad) return fail(fname, EILSEQ);
    return n;
}

// ---- kept spool files

void JobQueue::fileOps(int key, const std::vector<KeptFile>& files, std::vector<SpoolDb::Op>& ops,
                       std::vector<string>& paths) {
    // File i goes to slot i, counted from 0 in each call. keptFilesOf relies on slots without
    // gaps, as it stops at the first missing one.
    for (size_t i = 0; i < files.size(); ++i) {
        ops.push_back(
            {{FILE_NS, key, static_cast<long long>(i)}, namedRecord(files[i].path, files[i].data), false});
        paths.push_back(files[i].path);
    }
}

KeptFileSync& JobQueue::keptSync() {
    // The lock lets just one caller create the object. It is not replaced until the destructor
    // runs, so the returned reference stays good after the lock is released.
    std::lock_guard<std::mutex> g(kept_m_);
    if (!kept_)
        kept_.reset(new KeptFileSync(
            [this](const std::vector<int>& keys) {
                // Drops the kept bytes of the given keys. The removal is deferred: if it is lost
                // in a crash, the records are still there for resumeKeptFiles to find.
                std::vector<SpoolDb::Op> drops;
                for (int k : keys) drops.push_back({{FILE_NS, k, -1}, {}, true});
                return db_->applyDeferred(drops);
            },
            [this](int key, KeptFileSync::Files& files) { return keptFilesOf(key, files); }));
    return *kept_;
}

void JobQueue::syncKeptLater(int key, std::vector<string> paths) {
    // Without paths nothing is queued, and no KeptFileSync is created for it.
    if (!paths.empty()) keptSync().add(key, std::move(paths));
}

// True means the whole list was read, which may be empty. After false, files may hold some entries
// and must not be taken as complete.
bool JobQueue::keptFilesOf(int key, std::vector<std::pair<string, std::vector<char>>>& files) {
    for (long long i = 0;; ++i) {
        std::vector<char> rec;
        int rc = db_->get({FILE_NS, key, i}, rec);
        if (rc < 0) return false;
        if (rc == 0) return true;
        string path;
        const char* data = nullptr;
        size_t len = 0;
        if (!splitNamed(rec.data(), rec.size(), path, data, len)) return false;
        files.emplace_back(path, std::vector<char>(data, data + len));
    }
}

void JobQueue::settleFiles(int key) {
    KeptFileSync* k;
    {
        std::lock_guard<std::mutex> g(kept_m_);
        // Only the pointer is fetched under the lock, so other users of kept_m_ need not wait
        // while settle works. If no KeptFileSync was created, there is nothing to settle.
        k = kept_.get();
    }
    if (k) k->settle(key);
}

void JobQueue::forgetFiles(int key) {
    KeptFileSync* k;
    {
        std::lock_guard<std::mutex> g(kept_m_);
        k = kept_.get();
    }
    // The key is withdrawn from KeptFileSync first, and its records are removed after that.
    if (k) k->forget(key);
    // The kept bytes go too (durable with the next sync, as the job's end).
    (void)db_->applyDeferred({{{FILE_NS, key, -1}, {}, true}});
}

// Queues the kept files of jobs still in the store and drops the records of jobs that are gone.
// Returns the number of jobs queued, or -1.
int JobQueue::resumeKeptFiles() {
    std::map<long long, bool> queued;
    bool ok = true;
    int n = db_->scan(FILE_NS, [&](const SpoolKey& k, const char*, size_t) {
        // A job may have many file records; its own record is looked up just once.
        if (queued.count(k.k1)) return 0;
        std::vector<char> probe;
        int rc = db_->get({JOB_NS, k.k1, 0}, probe);
        if (rc < 0) {
            ok = false;
            return 1;
        }
        queued.emplace(k.k1, rc == 1);
        return 0;
    });
    if (n < 0 || !ok) return -1;
    std::vector<SpoolDb::Op> drops;
    int deferred = 0;
    for (const auto& q : queued) {
        if (q.second) {
            // Queued by key alone, without paths; the callback given to KeptFileSync reads names
            // and bytes back through keptFilesOf.
            keptSync().addDeferred(static_cast<int>(q.first));
            ++deferred;
        } else {
            drops.push_back({{FILE_NS, q.first, -1}, {}, true});
        }
    }
    if (!drops.empty() && db_->apply(drops) != 0) return -1;
    return deferred;
}

int JobQueue::keepFiles(int key, const std::vector<KeptFile>& files) {
    if (key < 1) return fail("int JobQueue::keepFiles(int, files)", EINVAL);
    std::vector<SpoolDb::Op> ops;
    std::vector<string> paths;
    fileOps(key, files, ops, paths);
    if (ops.empty()) return 0;
    // The bytes go into the store before the paths are queued, so a record exists by the time
    // KeptFileSync drops it.
    if (db_->applyDeferred(ops) != 0) return -1;
    syncKeptLater(key, std::move(paths));
    return 0;
}

int JobQueue::storeArrival(Context& job, const std::vector<KeptFile>& files, bool written) {
    EncodedJob e;
    if (encodeArrival(job, e) < 0) return -1;
    return storeArrival(e, files, written);
}

// Needs the model and the job but does not touch the store, so the encoding can be done apart from
// the write. out can be reused, as its old ops are cleared; after a failure its contents must not
// be stored.
int JobQueue::encodeArrival(Context& job, EncodedJob& out) {
    const char* fn = "int JobQueue::store(Job&, int)";
    const SpoolModel* m = model();
    if (!m) return fail(fn, ENOSYS);
    out.key = m->jobKey(&job);
    out.steps = m->stepCount(&job);
    out.ops.clear();
    return jobOps(job, out.ops, fn);
}

int JobQueue::storeArrival(EncodedJob& job, const std::vector<KeptFile>& files, bool written) {
    // The ops are moved out, so an EncodedJob can be stored once only.
    std::vector<SpoolDb::Op> ops = std::move(job.ops);
    std::vector<string> paths;
    // Whatever the key held beyond the job's steps goes in the same transaction.
    ops.push_back({{JOB_NS, job.key, job.steps}, {}, true, true});
    int key = job.key;
    fileOps(key, files, ops, paths);
    if (db_->applyDeferred(ops) != 0) return -1;
    if (written) {
        // The files are already on disk and need only be synced later; the kept bytes cover them
        // until then.
        syncKeptLater(key, std::move(paths));
    } else if (!files.empty()) {
        // The files do not exist yet, so the store holds their only copy. It must be durable
        // before they are queued; if the sync fails, nothing is queued and the caller gets the
        // error.
        int rc = db_->sync();
        // Durable: the files are written later, from the store.
        if (rc == 0) keptSync().addDeferred(key);
        return rc;
    }
    return db_->sync();
}

void JobQueue::flushKeptFiles() {
    std::lock_guard<std::mutex> g(kept_m_);
    // The lock is held during the flush, so the callbacks given to KeptFileSync must not take
    // kept_m_. They use db_ and keptFilesOf, which do not.
    if (kept_) kept_->flush();
}

// Writes the kept files of stored jobs back on the calling thread and returns their number. The
// records are dropped only after every file was written and the directories were synced, so after
// a failure a new call can start over.
int JobQueue::restoreFiles() {
    const char* fn = "int JobQueue::restoreFiles()";
    std::map<long long, bool> queued;
    std::vector<string> written;
    bool ok = true;
    int n = db_->scan(FILE_NS, [&](const SpoolKey& k, const char* p, size_t len) {
        auto q = queued.find(k.k1);
        if (q == queued.end()) {
            std::vector<char> probe;
            int rc = db_->get({JOB_NS, k.k1, 0}, probe);
            if (rc < 0) {
                ok = false;
                return 1;
            }
            q = queued.emplace(k.k1, rc == 1).first;
        }
        // The job is gone, so its file is not written, but its records are dropped below with the
        // others.
        if (!q->second) return 0;
        string path;
        const char* data = nullptr;
        size_t dlen = 0;
        if (!splitNamed(p, len, path, data, dlen) || !KeptFileSync::writeBack(path, data, dlen)) {
            dprintfx(D_ALWAYS, "%s: Cannot write back the spool file %s of job queue key %lld. errno = %d\n",
                     fn, path.c_str(), k.k1, errno);
            ok = false;
            return 1;
        }
        written.push_back(path);
        return 0;
    });
    if (n < 0 || !ok || !KeptFileSync::syncDirectories(written)) return -1;
    std::vector<SpoolDb::Op> drops;
    for (const auto& q : queued) drops.push_back({{FILE_NS, q.first, -1}, {}, true});
    if (!drops.empty() && db_->apply(drops) != 0) return -1;
    if (!written.empty())
        dprintfx(D_ALWAYS, "%s: %d spool file(s) written back from %s.\n", fn,
                 static_cast<int>(written.size()), db_->path().c_str());
    return static_cast<int>(written.size());
}
