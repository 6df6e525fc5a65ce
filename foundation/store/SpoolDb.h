// SpoolDb: the storage engine under the spool stores (job, reservation and
// fair-share queues). A store at path P is the database P.pag (SQLite, WAL: every
// operation that answers success is on disk) and the descriptor P.dir naming the format, written once the
// database is made. Records are opaque blobs under a key of (namespace, k1, k2), each with the CRC-32C of its
// bytes, checked whenever it is read. Thread-safe: the writing connection is guarded
// by a mutex; reads (get, scan) run on a connection of their own under another, so
// they see the last commit and never wait for one in progress. A start-up's scan may
// also read ranges of keys on several threads at once, each on a Reader of its own.
// Durability: a commit writes the log (WAL) without waiting for the disk; the log is
// synced outside the connection's mutex, one sync for every commit made by the time
// it starts, so threads that write at the same time share one wait for the disk.
// Writes that threads ask for while another thread commits wait in a queue and are
// then committed together, in one transaction (each of them alone again when that
// fails, so every writer gets its own result).
// Every writing operation answers success only once its commit is synced, except
// the deferred ones (applyDeferred), which a later sync() makes durable.
// Checkpoints (the log copied into the database) run on a thread of their own over
// a second connection, off the commit path, once the log holds a number of pages;
// only their last short step, which lets the log start over, holds the mutex. A log
// that grows past a hard bound all the same is checkpointed by the writer itself
// (waiting for a background round that holds the checkpoint). New stores get pages
// of 8 KB: a record of up to about 2 KB stays on its leaf page (on 4 KB pages anything
// past about 1 KB takes an overflow page of its own), while a commit, which logs whole
// pages, stays small.
// Failures answer -1 and call the error callback; error() tells whether the store
// still fails. A store whose descriptor is there but whose database is missing,
// empty or without its tables is a lost store, and a record whose checksum does not
// match is a damaged one: both are failures (the open throws; a read answers -1),
// logged with the store's path and, for a record, its key. Stores of format 1 (no
// checksums) open as before and are migrated: their records keep no checksum until
// rewritten. Files are opened without following symbolic links.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/zvstring.h"
#include "sync/SharedSync.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zv {

struct SpoolKey {
    int ns;
    long long k1;
    long long k2;
};

// Thrown by the constructor when the store cannot be opened or created.
class SpoolOpenError : public std::runtime_error {
public:
    explicit SpoolOpenError(const char* what) : std::runtime_error(what) {}
};

// Seam for tests: when set, answers nonzero to make the named operation fail.
typedef int (*SpoolFaultHook)(const char* operation);

class SpoolDb {
public:
    // Store format version written to the descriptor file (1: no record checksums).
    static constexpr int FORMAT_VERSION = 2;
    typedef void (*ErrorCallback)(void* arg, const char* function);

    // flags: O_RDWR | O_CREAT to create when absent; mode for new files.
    SpoolDb(const char* path, int flags, int mode, ErrorCallback cb = nullptr, void* cb_arg = nullptr);
    ~SpoolDb();
    SpoolDb(const SpoolDb&) = delete;
    SpoolDb& operator=(const SpoolDb&) = delete;

    // Writes (inserts or replaces) one record; 0 success, -1 failure.
    int put(const SpoolKey& key, const void* data, size_t len);
    // Several writes and removals in one transaction: all or none. A removal with
    // k2 < 0 removes every record of its namespace and k1; one marked beyond, every
    // record of its namespace and k1 whose k2 is above the key's.
    struct Op {
        SpoolKey key;
        std::vector<char> data;
        bool remove;
        bool beyond = false;
    };
    int apply(const std::vector<Op>& ops);
    // apply, committed but not waited for: visible at once, on disk after the next
    // sync() (or any other operation's sync) that ends after it.
    int applyDeferred(const std::vector<Op>& ops);
    // Every commit made so far to the disk; 0 success, -1 failure.
    int sync();
    // Asks for a sync of every commit made so far and answers at once: a thread of
    // the store's own runs it, one sync for every request made while one runs. A
    // failure is reported as any sync's.
    void syncBehind();
    // 1 found, 0 absent, -1 failure.
    int get(const SpoolKey& key, std::vector<char>& out);
    // Removes one record (0 also when absent), or all of a namespace and k1 (k2 ignored).
    int remove(const SpoolKey& key);
    int removeAll(int ns, long long k1);
    // Calls fn for each record of the namespace in key order; fn answers 0 to go on.
    // Answers the number of records, or -1 on failure.
    int scan(int ns, const std::function<int(const SpoolKey&, const char*, size_t)>& fn);
    // scan, except that a record failing its checksum does not fail the scan: its k1
    // is added to damaged (once, before fn sees a record of another k1) and the other
    // records of that k1 are skipped.
    int scanKeeping(int ns, const std::function<int(const SpoolKey&, const char*, size_t)>& fn,
                    std::vector<long long>& damaged);
    // The lowest and highest k1 of the namespace's records: 1 found, 0 none, -1 failure.
    int keyRange(int ns, long long& lo, long long& hi);
    // A read connection of its own, for one thread that scans a range of keys beside
    // others (a start-up reads the job queue on several threads). Each scan sees the
    // last commit made by the time it starts.
    class Reader {
    public:
        explicit Reader(SpoolDb& db) : db_(db) {}
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // scanKeeping over the records of ns with lo <= k1 <= hi.
        int scanKeeping(int ns, long long lo, long long hi,
                        const std::function<int(const SpoolKey&, const char*, size_t)>& fn,
                        std::vector<long long>& damaged);

    private:
        SpoolDb& db_;
        sqlite3* conn_ = nullptr;
        sqlite3_stmt* scan_ = nullptr;
        sqlite3_stmt* last_ = nullptr;
    };
    // Writes every record of (ns, k1) as it is stored (key, checksum, length, bytes) to
    // a new file and removes them from the store; 0 done, -1 failure (nothing removed).
    int setAside(int ns, long long k1, const std::string& file);
    // Next value of a named counter, starting at first; -1 on failure. Survives restarts.
    // count > 1 draws that many values at once and answers the first of them.
    long long nextCounter(const char* name, long long first = 1, long long count = 1);
    // Sets a counter so that the next value is above v (no change when already above).
    int raiseCounter(const char* name, long long v);
    // Bytes of record data, and of the database files.
    long long dataSize();
    long long fileSize();
    // Free pages as a percentage of the database's pages (0..100), or -1.
    int freePercent();
    // Compacts the files; answers the bytes reclaimed (>= 0) or -1.
    long long compress();
    // True while the store fails; probes the database when a failure was seen.
    bool error();
    const string& path() const { return path_; }

    // The log's checkpoints: the background one starts once the log holds `pages`
    // pages; a writer that finds more than `bound` pages checkpoints at once.
    static constexpr int CHECKPOINT_PAGES = 1000;
    static constexpr int LOG_BOUND_PAGES = 8000;
    void setCheckpointPages(int pages, int bound);
    // Pages in the log after the last commit; checkpoints run so far, and those that
    // the writers ran themselves (for the tests and the benchmarks).
    int logPages() const { return log_pages_.load(); }
    unsigned long long checkpoints() const { return checkpoints_.load(); }
    unsigned long long writerCheckpoints() const { return writer_checkpoints_.load(); }
    // Transactions committed, and the writes they held (writes committed together
    // count once per transaction); pages written to the log so far.
    void commitCounts(unsigned long long& transactions, unsigned long long& writes);
    unsigned long long loggedPages() const { return logged_pages_.load(); }
    // Page size of the stores made from now on (the benchmarks compare them); an
    // existing store keeps its own.
    static constexpr int NEW_PAGE_SIZE = 8192;
    static void setNewPageSize(int bytes);

    static void setFaultHook(SpoolFaultHook hook);

    // CRC-32C (Castagnoli) of a record's bytes, as stored beside it.
    static uint32_t checksum(const void* p, size_t n);
    // The same without the processor's instruction (what checksum uses without it).
    static uint32_t checksumPortable(const void* p, size_t n);

private:
    int fail(const char* function);
    // A failure of the read connection (its message taken under rd_m_), reported as
    // fail() does; called without rd_m_.
    int readFail(const char* function, const string& message);
    // A record read back whose checksum does not match: logged with its key, -1.
    int damaged(const char* function, const SpoolKey& key, uint32_t found, uint32_t expected);
    int scanRecords(int ns, const std::function<int(const SpoolKey&, const char*, size_t)>& fn,
                    std::vector<long long>* bad);
    // The rows (k1, k2, data, crc) of a bound scan statement on conn, checked and given
    // to fn; g (when given) is the connection's lock, released before a failure is
    // reported. last, bound to the same records, answers the greatest key (k1, k2)
    // among them: a scan that ends before it (a damaged page whose cells read as keys
    // past the range ends it without an error of the engine) fails. The number of
    // records or -1.
    int stepRecords(sqlite3* conn, sqlite3_stmt* s, sqlite3_stmt* last, int ns,
                    const std::function<int(const SpoolKey&, const char*, size_t)>& fn,
                    std::vector<long long>* bad, std::unique_lock<std::recursive_mutex>* g);
    bool faulted(const char* op);
    int exec(const char* sql);
    int begin();
    int commit();
    void rollback();
    // Under m_: counts a commit; answers its number for durable().
    uint64_t committed();
    // Waits until commit number seq is on the disk (one log sync for all waiting).
    int durable(uint64_t seq);
    // A write waiting in the commit queue.
    struct Write {
        const std::vector<Op>* ops;
        const char* fault;     // the fault seam's operation name
        const char* function;  // for the failure's log line
        int rc = 0;
        uint64_t seq = 0;
        bool done = false;
    };
    // Commits ops (alone, or together with the writes queued meanwhile); 0 and the
    // commit's number in seq, or -1.
    int write(const std::vector<Op>& ops, const char* fault, const char* function, uint64_t& seq);
    // Under m_: commits a batch in one transaction, each alone when that fails.
    void commitBatch(const std::vector<Write*>& batch);
    // Under m_, inside a transaction: the statements of one write; false on failure.
    bool runOps(const std::vector<Op>& ops);
    sqlite3_stmt* prepare(sqlite3_stmt*& cache, const char* sql, sqlite3* on = nullptr);
    // The checkpoint thread, and a checkpoint on the main connection (under m_).
    void checkpointLoop();
    void checkpointLocked(const char* why, bool wait);
    static int onLogCommit(void* self, sqlite3* db, const char* name, int pages);

    string path_;
    string db_path_;
    ErrorCallback cb_;
    void* cb_arg_;
    sqlite3* db_ = nullptr;
    std::recursive_mutex m_;
    std::atomic<bool> failing_{false};
    // The engine's error of a failed write, taken before its rollback (which would
    // replace it with its own), for fail() to report; cleared by begin().
    std::string cause_;
    int cause_errno_ = 0;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* del_ = nullptr;
    sqlite3_stmt* delall_ = nullptr;
    sqlite3_stmt* delbeyond_ = nullptr;
    // The read connection and its statements (under rd_m_; no thread that holds m_
    // waits for rd_m_).
    sqlite3* rd_db_ = nullptr;
    std::recursive_mutex rd_m_;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* scan_ = nullptr;
    sqlite3_stmt* scan_last_ = nullptr;
    // The log's descriptor (opened by the first sync) and the sync shared by the
    // writers committed by the time it starts.
    bool syncLog();
    // Before a log sync: waits (a moment at most) for the writes already in the
    // commit queue, so that the sync covers them rather than the next one.
    void gatherWrites();
    int wal_fd_ = -1;
    SharedSync log_sync_{[this] { return syncLog(); }, [this] { gatherWrites(); }};

    // The commit queue; writes queued and answered so far.
    std::mutex q_m_;
    std::condition_variable q_cv_;
    std::vector<Write*> queued_;
    bool committing_ = false;
    unsigned long long transactions_ = 0, writes_ = 0;
    unsigned long long writes_queued_ = 0, writes_answered_ = 0;

    // The thread of syncBehind, started by its first request.
    void syncBehindLoop();
    std::thread behind_thread_;
    std::mutex behind_m_;
    std::condition_variable behind_cv_;
    bool behind_wanted_ = false, behind_stop_ = false;

    // Checkpoints: the second connection, its thread and what wakes it.
    sqlite3* ckpt_db_ = nullptr;
    std::thread ckpt_thread_;
    std::mutex ckpt_m_;
    std::condition_variable ckpt_cv_;
    bool ckpt_stop_ = false;
    std::atomic<int> log_pages_{0};
    std::atomic<unsigned long long> logged_pages_{0};
    std::atomic<int> ckpt_pages_{CHECKPOINT_PAGES}, bound_pages_{LOG_BOUND_PAGES};
    std::atomic<unsigned long long> checkpoints_{0}, writer_checkpoints_{0};
};

}  // namespace zv
