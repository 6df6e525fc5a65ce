// JobQueue: the spool store of jobs and their steps, over SpoolDb. A job is kept
// as one record under its job queue key (its XDR form, route word 0x26000000,
// steps included as they were when the job was stored) plus one record per step
// (key, position + 1) that update(Step&) rewrites alone. A scan rebuilds each job
// from its record and puts the newer step records in place of its steps.
// Every operation is one transaction: what answered success is on disk.
// Failures answer a negative value (errno set) and call the error callback with
// the failing function's name. Thread-safe.
//
// The queue reaches the model objects through SpoolModel (job key, steps, the
// job of a step); the model installs it once (JobQueue::setModel). Objects are
// rebuilt by their factories (Context::allocate_context by sub-type).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RouteWord.h"
#include "base/zvstring.h"
#include "route/Context.h"
#include "store/SpoolDb.h"

class ZvError;
class KeptFileSync;

// What the spool stores need of the model objects.
struct SpoolModel {
    // The job queue key of a job (>= 1).
    int (*jobKey)(Context* job);
    int (*stepCount)(Context* job);
    // The step at position i (from 0) of a job, or null.
    Context* (*stepAt)(Context* job, int i);
    // The job a step belongs to, or null.
    Context* (*stepJob)(Context* step);
    // Position of the step in its job's step list, from 0; -1 when not in one.
    int (*stepIndex)(Context* step);
    // Puts step at position i of job in place of the step there (which the job
    // releases); the job takes the step over. 0 success.
    int (*replaceStep)(Context* job, int i, Context* step);
    // Identity of a reservation (its id text).
    string (*reservationId)(Context* reservation);
};

// The job queue, and the base of the reservation and fair-share queues (which
// the compression timer handles as job queues): the engine, its error callback
// and the common calls.
class JobQueue {
public:
    typedef void (*ErrorCallback)(void* arg, const char* function);
    // Route word of spool records: sender scheduler, receiver spool.
    static constexpr uint32_t SPOOL_ROUTE = ZV_ROUTE_SPOOL_RECORD;

    virtual ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Next number of the store's counter (survives restarts); -1 on failure.
    int getCluster();
    // count consecutive numbers in one commit: the first of them, or -1 on failure.
    int getClusters(int count);
    // Bytes of record data / of the store's files.
    long long dataSize();
    long long fileSize();
    // Compacts the store when its free space is at least threshold percent of the
    // file: 1 the store is in good shape (nothing to compact), 0 it was compacted,
    // -1 the store fails.
    int compress(int threshold);
    // True while the store still fails (probes it).
    bool error();
    const string& path() const;

    static void setModel(const SpoolModel* model);
    static const SpoolModel* model();

    // XDR form of an object under the spool route word, and back (null on failure).
    static int encodeObject(Context* obj, std::vector<char>& out);
    static Context* decodeObject(const char* data, size_t len);

    // ---- jobs
    // Record namespace of jobs and steps in the engine.
    static constexpr int JOB_NS = 1;
    // Text of the last failure to create a store.
    static string lastError();

    // Throws ZvError when the store cannot be opened or created.
    JobQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg, int queue_type);

    int queue_type() const { return queue_type_; }

    // Stores a job with all its steps in one transaction, replacing whatever its
    // key held. sync is accepted for the callers' sake: every store is durable.
    // 0 success, -1 failure.
    // (The reservation queue stores, updates, removes and scans reservations.)
    virtual int store(Context& job, int sync = 1);
    // Stores several jobs (as store does each) in one transaction; -1 failure.
    int storeAll(const std::vector<Context*>& jobs);
    // store, committed but not waited for: on the disk after the next sync().
    int storeDeferred(Context& job);
    // Every commit made so far to the disk (one sync shared by the threads that ask
    // at the same time); 0 success, -1 failure.
    int sync();
    // A sync started without waiting for it (SpoolDb::syncBehind).
    void syncBehind();
    // Rewrites a job (with its steps) or one step's record; -1 failure.
    virtual int update(Context& job_or_step);
    // update, committed but not waited for: on the disk after the next sync().
    int updateDeferred(Context& job_or_step);
    // Removes a job and its steps; -1 failure.
    virtual int terminate(Context& job);
    // terminate, committed but not waited for: on the disk after the next sync().
    int terminateDeferred(Context& job);
    // Frees a job queue key: every record under it is removed. -1 failure.
    int clearJobQueueKey(int key);
    // The job stored under key (new object, the caller releases it), or null when
    // absent or on failure (errno then set).
    Context* fetch(int key);
    // Calls fn once per stored job, in key order, with a new job the callee takes
    // over. Answers the number of jobs or -1 on failure. A job with a record that
    // fails its checksum, or whose records do not make a job (a record that does not
    // decode, step records without their job record), is moved aside (into the
    // directory "damaged" beside the store, one file per job, named in the log and in
    // setAside()) and the scan goes on; one that cannot be moved fails the scan.
    virtual int scan(const std::function<int(Context*)>& fn);
    // The files the scans moved damaged jobs to.
    const std::vector<std::string>& setAside() const { return aside_; }

    // ---- spool files of a job, kept in the store until they are on the disk
    // A job's spool files reach the disk with the job queue's next sync: their bytes
    // are kept under the job's key, the files themselves are synced later in the
    // background, many at a time, and then their bytes are dropped. A start-up
    // writes back what is still kept (restoreFiles).
    static constexpr int FILE_NS = 4;
    struct KeptFile {
        string path;
        std::vector<char> data;
    };
    // Keeps the bytes of the job's files, already written under their final paths
    // (deferred: durable with the next sync()). -1 failure.
    int keepFiles(int key, const std::vector<KeptFile>& files);
    // An arriving job: the job with its steps and the bytes of its files (kept as
    // keepFiles keeps them) in one commit, made together with the other writers'
    // and synced before the answer; 0 on the disk, -1 failure. Files not `written`
    // yet are written to their paths later, from the store, by one background thread
    // once the arrivals pause for a moment (KeptFileSync::kQuiet; a burst of arrivals
    // does not share the directory and the disk with their files), and synced and
    // dropped as the others: readers of the files settleFiles(key) first, which
    // writes them at once if they are not yet.
    int storeArrival(Context& job, const std::vector<KeptFile>& files, bool written = true);
    // The same in two parts, so that the caller can hold the job's lock over its
    // encoding only: encodeArrival makes the job's records (no store access), and
    // storeArrival(encoded, ...) commits them as above. -1 failure.
    struct EncodedJob {
        int key = -1;
        int steps = 0;
        std::vector<zv::SpoolDb::Op> ops;
    };
    int encodeArrival(Context& job, EncodedJob& out);
    int storeArrival(EncodedJob& job, const std::vector<KeptFile>& files, bool written = true);
    // Puts the files of the job queue key handed over unwritten in place (writes them
    // now if they are still only in the store) and waits for a write of them under way.
    void settleFiles(int key);
    // The job of the key ends: its files still only in the store are never written
    // and their kept bytes are dropped (deferred: durable with the next sync); waits
    // for a write of them under way.
    void forgetFiles(int key);
    // At start-up: the kept files of queued jobs are written later, as an arrival's
    // (settleFiles writes them at once); the kept bytes of keys without a job are
    // dropped. The number of jobs whose files are deferred, or -1.
    int resumeKeptFiles();
    // Writes every kept file of a job still in the queue back to its path (through
    // "<path>.tmp", synced with its directory) and drops all kept bytes: the number
    // of files written, or -1 on failure (the kept bytes then stay).
    int restoreFiles();
    // Waits until the files kept so far are synced and their bytes dropped.
    void flushKeptFiles();

protected:
    // The other queues: queue type 0.
    JobQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg);
    // Reports a failure that happened above the engine. Damaged records (EILSEQ)
    // are spool failures and call the error callback; a bad argument or an object
    // that does not encode only answers -1.
    int fail(const char* function, int err);

    // Named records: a record is kept under (ns, hash of its name, n) where n
    // counts the names of that hash from 0 without gaps; each record starts with
    // its name, so lookups compare names. 1 found (payload and slot filled),
    // 0 absent (slot = first free n), -1 failure.
    static long long nameHash(const string& name);
    static std::vector<char> namedRecord(const string& name, const std::vector<char>& payload);
    int namedFind(int ns, const string& name, std::vector<char>* payload, long long& slot,
                  const char* function);
    int namedPut(int ns, const string& name, const std::vector<char>& payload, const char* function);
    int namedRemove(int ns, const string& name, const char* function);
    // Calls fn(name, payload) for every named record of ns; count or -1.
    int namedScan(int ns, const std::function<int(const string&, const char*, size_t)>& fn,
                  const char* function);

    Context* rebuild(long long key, const std::pair<long long, std::vector<char>>* recs, size_t n);
    int storeOps(Context& job, std::vector<zv::SpoolDb::Op>& ops);
    // The kept-file records of a job's files; their paths in paths.
    static void fileOps(int key, const std::vector<KeptFile>& files, std::vector<zv::SpoolDb::Op>& ops,
                        std::vector<string>& paths);
    // The kept files of a key from the store (none: nothing kept); false on failure.
    bool keptFilesOf(int key, std::vector<std::pair<string, std::vector<char>>>& files);
    // Hands the files of a committed keep to the background sync.
    void syncKeptLater(int key, std::vector<string> paths);
    KeptFileSync& keptSync();
    int jobOps(Context& job, std::vector<zv::SpoolDb::Op>& ops, const char* function);
    // The key of a job to remove; -1 (failure reported) when it has none.
    int terminateKey(Context& job);
    // The records update rewrites: a job with its steps, or one step.
    int updateOps(Context& job_or_step, std::vector<zv::SpoolDb::Op>& ops);
    std::unique_ptr<zv::SpoolDb> db_;
    ErrorCallback cb_;
    void* cb_arg_;
    int queue_type_;
    std::vector<std::string> aside_;
    // Serialises the find-then-write of named records.
    std::recursive_mutex named_m_;
    // The background sync of kept files (started by the first keepFiles).
    std::mutex kept_m_;
    std::unique_ptr<KeptFileSync> kept_;
};

class ReservationQueue : public JobQueue {
public:
    static constexpr int RES_NS = 2;
    ReservationQueue(const char* path, int flags, int mode, ErrorCallback cb, void* arg);

    // Stores (or replaces) a reservation under its id; -1 failure.
    int store(Context& reservation, int sync = 1) override;
    int update(Context& reservation) override { return store(reservation); }
    // Removes the reservation; -1 failure.
    int terminate(Context& reservation) override;
    // The reservation with this id (new object), or null.
    Context* fetch(const string& id);
    // Raises the counter so that getCluster answers above number.
    int raiseCluster(int number);
    int scan(const std::function<int(Context*)>& fn) override;
};
