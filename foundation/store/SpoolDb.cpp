/*
 * Stores records keyed by (ns, k1, k2) in an SQLite database in WAL mode, beside a one-line
 * descriptor that tells a new store from a lost one. Writers queue their operations; one waiting
 * thread commits the whole queue under m_, and writers that need durability then wait, without m_,
 * for a sync of the log. Scans and single reads use other connections, so a running commit does
 * not hold them up, and a background thread copies the log into the database. Failures set
 * failing_, which error() clears once a probe write is synced. Read paths release rd_m_ before
 * they take m_ to report a failure.
 */
#include "store/SpoolDb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/dprintf.h"

namespace zv {

namespace {
// Shared by all stores of the process, and atomic because store threads read it while another
// thread may set it. Null means that no operation is made to fail.
std::atomic<SpoolFaultHook> g_fault{nullptr};
std::atomic<int> g_page_size{SpoolDb::NEW_PAGE_SIZE};

// crc: CRC-32C of data; NULL for records of format 1 stores, read without a check.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS records(ns INTEGER NOT NULL, k1 INTEGER NOT NULL, k2 INTEGER NOT NULL,"
    " data BLOB NOT NULL, crc INTEGER, PRIMARY KEY(ns, k1, k2)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);";

// 1 when the database has the table.
bool hasTable(sqlite3* db, const char* name) {
    sqlite3_stmt* s = nullptr;
    // A query that cannot be prepared counts as a missing table, so the constructor refuses the
    // store instead of going on. Finalizing the null statement left by a failed prepare does
    // nothing.
    bool found = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &s,
                                    nullptr) == SQLITE_OK;
    if (found) {
        sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
        found = sqlite3_step(s) == SQLITE_ROW;
    }
    sqlite3_finalize(s);
    return found;
}

bool hasColumn(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* s = nullptr;
    string sql = string::format("PRAGMA table_info(%s);", table);
    bool found = false;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK)
        while (!found && sqlite3_step(s) == SQLITE_ROW)
            found = std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), column) == 0;
    sqlite3_finalize(s);
    return found;
}

long long pageBytes(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    long long n = 4096;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size;", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

long long fileBytes(const string& p) {
    struct stat st;
    // A file that cannot be examined counts as empty, which lets fileSize add up a database and a
    // log that may not exist.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The descriptor: one line naming the format, written once, replaced atomically.
// CRC-32C, reflected polynomial 0x82F63B78, without the final inversion: eight
// bytes a step through eight tables, or the processor's instruction.
uint32_t crc32cTables(uint32_t c, const void* p, size_t n) {
    // Built on the first call; the initialization of a local static is thread-safe. t[0][i] is the
    // effect of one byte i: for i = 128, seven shifts bring the set bit down to 1 and the eighth
    // step gives 0x82F63B78.
    static const auto t = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t v = i;
            for (int k = 0; k < 8; ++k) v = (v & 1) ? 0x82F63B78u ^ (v >> 1) : v >> 1;
            t[0][i] = v;
        }
        // t[k][i] is the effect of byte i followed by k zero bytes, which is what lets eight bytes
        // be looked up separately and combined with xor.
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        return t;
    }();
    const auto* b = static_cast<const unsigned char*>(p);
    for (; n >= 8; n -= 8, b += 8) {
        uint64_t w;
        std::memcpy(&w, b, 8);
        // The running value is folded into the first four bytes of the word, which are its low
        // ones on a little-endian machine. The first byte uses t[7] because seven more bytes
        // follow it in the step, and the last one uses t[0].
        w ^= c;
        c = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
            t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    }
    // The remaining zero to seven bytes go one at a time: 13 bytes make one step of eight and five
    // of these.
    for (; n > 0; --n, ++b) c = t[0][(c ^ *b) & 0xFF] ^ (c >> 8);
    return c;
}

// The attribute lets this one function use the instruction whatever the build flags are, so it may
// only be called after the processor has been asked for SSE4.2, as checksum does. It must give the
// same value as crc32cTables for any input, since a stored checksum may be verified by either.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(uint32_t c, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    uint64_t c64 = c;
    for (; n >= 8; n -= 8, b += 8) {
        uint64_t w;
        std::memcpy(&w, b, 8);
        c64 = __builtin_ia32_crc32di(c64, w);
    }
    // The 64-bit form of the instruction leaves the upper half zero, so the cast loses nothing.
    c = static_cast<uint32_t>(c64);
    for (; n > 0; --n, ++b) c = __builtin_ia32_crc32qi(c, *b);
    return c;
}

// The line is synced under a temporary name before the rename, so that the final name does not
// come to stand for a partly written descriptor, which the next open would refuse. A temporary
// file left by a failed attempt is truncated by the next one.
bool writeDescriptor(const string& path, int mode) {
    string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode as given, whatever the process umask.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        ::close(fd);
        return false;
    }
    char line[64];
    int n =
        std::snprintf(line, sizeof line, "zorvane spool store format %d sqlite\n", SpoolDb::FORMAT_VERSION);
    // A short write counts as a failure too, since the rename must only publish the whole line.
    bool ok = ::write(fd, line, n) == n && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// The descriptor's format version; 0 when it cannot be read or names no known format.
int readDescriptor(const string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    // Zeroed, and read one byte short of its size, so that sscanf always finds a terminator.
    char line[128] = {};
    ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0) return 0;
    int version = 0;
    if (std::sscanf(line, "zorvane spool store format %d sqlite", &version) != 1) return 0;
    // A version above FORMAT_VERSION is answered with 0 as well, so a store in a later format is
    // refused rather than opened and altered.
    return version >= 1 && version <= SpoolDb::FORMAT_VERSION ? version : 0;
}
}  // namespace

void SpoolDb::setFaultHook(SpoolFaultHook hook) { g_fault.store(hook); }
void SpoolDb::setNewPageSize(int bytes) { g_page_size = bytes; }

bool SpoolDb::faulted(const char* op) {
    // Read once into a local, so that a hook cleared by another thread between the test and the
    // call cannot become a null call.
    SpoolFaultHook h = g_fault.load();
    return h && h(op);
}

// Decides from the two files whether the store is new, existing or lost, then opens the main,
// checkpoint and read connections in that order. The destructor does not run when a constructor
// throws, so each failure path closes by hand what is open by then. A database without a
// descriptor is accepted: that is what a creation interrupted before its last step leaves, and
// this open completes it.
SpoolDb::SpoolDb(const char* path, int flags, int mode, ErrorCallback cb, void* cb_arg)
    : path_(path), db_path_(string(path) + ".pag"), cb_(cb), cb_arg_(cb_arg) {
    string dir = path_ + ".dir";
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is refused as not being a regular file
    // instead of being followed.
    bool exists = ::lstat(db_path_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) throw SpoolOpenError("spool store database is not a regular file");
    bool described = ::lstat(dir.c_str(), &st) == 0;
    // A descriptor that is there but unreadable must stop the open; taken for a missing one, it
    // would let a lost store be made anew and empty.
    int format = described ? readDescriptor(dir) : 0;
    if (described && !format) throw SpoolOpenError("spool store descriptor is not a known format");
    // The descriptor is written once the database is made: with it, a database that
    // is missing or empty is a lost store, not a new one.
    if (format && (!exists || ::stat(db_path_.c_str(), &st) != 0 || st.st_size == 0))
        throw SpoolOpenError(
            "spool store is lost: its descriptor is there but its database is missing or empty");
    if (!exists && !(flags & O_CREAT)) throw SpoolOpenError("spool store does not exist");
    if (faulted("open")) throw SpoolOpenError("spool store cannot be opened");
    // The engine's memory statistics take one process-wide mutex on every allocation,
    // which the threads that read a store at once would contend for (reading a record
    // that spans pages allocates). Nothing here reads them; the setting only takes
    // before the engine's first use, and is refused after it.
    static const bool quiet = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)quiet;
    int oflags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                 (flags & O_CREAT ? SQLITE_OPEN_CREATE : 0);
    bool fresh = !exists;
    if (!exists) {
        // O_EXCL makes the creation fail if something has appeared under the name since the lstat
        // above, so only one process can make the store.
        int fd = ::open(db_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) throw SpoolOpenError("spool store cannot be created");
        // SQLite gives its journal files the database file's mode.
        bool moded = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
        ::close(fd);
        if (!moded) throw SpoolOpenError("spool store cannot be created");
    }
    // The engine usually hands back a connection even when opening fails, and it has to be closed
    // all the same; closing a null one does nothing.
    auto openFails = [&](const char* why) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw SpoolOpenError(why);
    };
    if (sqlite3_open_v2(db_path_.c_str(), &db_, oflags, nullptr) != SQLITE_OK)
        openFails("spool store cannot be opened");
    // Waits up to five seconds for a lock held by another connection before an operation fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    // A commit logs whole pages: small pages keep its log small. Below 8 KB a job's
    // record (1 to 2 KB) no longer fits on its leaf page and takes an overflow page of
    // its own, which a start-up reads as one more page per record.
    // (A new store only: an existing one keeps its page size.)
    if (fresh && exec(string::format("PRAGMA page_size=%d;", g_page_size.load()).c_str()) != 0)
        openFails("spool store cannot be created");
    // The header and the schema are read here; damage further in shows when its pages
    // are read (every record carries its checksum, and a start-up reads them all).
    if (exec("PRAGMA journal_mode=WAL;") != 0 || exec("PRAGMA synchronous=NORMAL;") != 0 ||
        exec("SELECT count(*) FROM sqlite_master;") != 0)
        openFails("spool store is damaged or unreadable");
    // A store made before keeps its tables: one that lost them is lost, not empty.
    if (format && !(hasTable(db_, "records") && hasTable(db_, "counters") && hasTable(db_, "meta")))
        openFails("spool store is lost: its tables are missing");
    // Each statement creates only what is missing, so this changes nothing in a complete store and
    // finishes one whose creation was interrupted.
    if (exec(kSchema) != 0) openFails("spool store is damaged or unreadable");
    // Format 1: records without checksums; the column is added, old rows keep none.
    if (!hasColumn(db_, "records", "crc") && exec("ALTER TABLE records ADD COLUMN crc INTEGER;") != 0)
        openFails("spool store cannot be migrated");
    // Comes after the column was added: if the process ends between the two steps, the old
    // descriptor stays, and the next open finds the column in place and only rewrites the
    // descriptor.
    if (format != FORMAT_VERSION && !writeDescriptor(dir, mode))
        openFails("spool store descriptor cannot be written");
    // Checkpoints are ours (checkpointLoop), not the engine's inside a commit. A log
    // that started over keeps at most the pages of one checkpoint round on the disk.
    string limit = string::format("PRAGMA journal_size_limit=%lld;",
                                  static_cast<long long>(CHECKPOINT_PAGES) * pageBytes(db_));
    if (exec("PRAGMA wal_autocheckpoint=0;") != 0 || exec(limit.c_str()) != 0)
        openFails("spool store is damaged or unreadable");
    sqlite3_wal_hook(db_, &SpoolDb::onLogCommit, this);
    // The connections are opened without the engine's own mutex, so each may serve one thread at a
    // time: db_ is used under m_, rd_db_ under rd_m_, and ckpt_db_ by the checkpoint thread alone
    // once that runs.
    if (sqlite3_open_v2(db_path_.c_str(), &ckpt_db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(ckpt_db_);
        ckpt_db_ = nullptr;
        openFails("spool store cannot be opened");
    }
    // The checkpoint connection never waits for the writers: a busy round is tried
    // again later. Its first read finds the log.
    sqlite3_wal_autocheckpoint(ckpt_db_, 0);
    if (sqlite3_exec(ckpt_db_, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(ckpt_db_);
        ckpt_db_ = nullptr;
        openFails("spool store cannot be opened");
    }
    // Reads go on while a commit runs: they see the last one.
    if (sqlite3_open_v2(db_path_.c_str(), &rd_db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(rd_db_);
        rd_db_ = nullptr;
        sqlite3_close(ckpt_db_);
        ckpt_db_ = nullptr;
        openFails("spool store cannot be opened");
    }
    sqlite3_busy_timeout(rd_db_, 5000);
    // Started last, when all that the loop uses is set up and nothing after it can throw;
    // destroying a running, unjoined thread object would end the process.
    ckpt_thread_ = std::thread([this] { checkpointLoop(); });
}

// Ends the sync thread first, since a request it still holds is synced through the open log, then
// the checkpoint thread, and only then closes connections that no other thread uses any more. Each
// stop flag is set under its thread's mutex, so that it cannot slip in unseen between that
// thread's test and its sleep.
SpoolDb::~SpoolDb() {
    if (behind_thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(behind_m_);
            behind_stop_ = true;
        }
        behind_cv_.notify_all();
        behind_thread_.join();
    }
    if (ckpt_thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(ckpt_m_);
            ckpt_stop_ = true;
        }
        ckpt_cv_.notify_all();
        ckpt_thread_.join();
    }
    // The read and checkpoint connections close first: the last connection to close is the main one.
    for (sqlite3_stmt* s : {get_, scan_, scan_last_}) sqlite3_finalize(s);
    // The statements had to be finalized before this: sqlite3_close refuses to close a connection
    // that still has any.
    if (rd_db_) sqlite3_close(rd_db_);
    if (ckpt_db_) sqlite3_close(ckpt_db_);
    for (sqlite3_stmt* s : {put_, del_, delall_, delbeyond_}) sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
    if (wal_fd_ >= 0) ::close(wal_fd_);
}

// The bound is kept above the threshold so that the background thread is called before the writers
// have to checkpoint for themselves. With pages 100 and bound 50 the values become 100 and 101.
void SpoolDb::setCheckpointPages(int pages, int bound) {
    ckpt_pages_ = pages > 0 ? pages : 1;
    bound_pages_ = bound > pages ? bound : pages + 1;
}

void SpoolDb::commitCounts(unsigned long long& transactions, unsigned long long& writes) {
    // Both counts are taken under the lock that guards their updates, so they belong together.
    // Three writes committed as one batch add 1 to the transactions and 3 to the writes.
    std::lock_guard<std::mutex> g(q_m_);
    transactions = transactions_;
    writes = writes_;
}

// Called by the engine on the committing thread (under m_) after each commit with
// the pages now in the log.
int SpoolDb::onLogCommit(void* self, sqlite3*, const char*, int pages) {
    auto* db = static_cast<SpoolDb*>(self);
    int before = db->log_pages_.exchange(pages);
    // Adds the pages this commit put in the log. Going from 10 to 14 pages adds 4; going from 14
    // to 3 means that the log started over, so all 3 are new.
    db->logged_pages_ += static_cast<unsigned long long>(pages > before ? pages - before : pages);
    if (pages >= db->ckpt_pages_.load()) db->ckpt_cv_.notify_one();
    return SQLITE_OK;
}

// Called with m_ held, so no commit of this store runs meanwhile. The passive mode copies what it
// can without waiting for readers. The page count is set to zero only when everything in the log
// was copied; while a reader still needs an older state, part of the log stays and so does the
// count.
void SpoolDb::checkpointLocked(const char* why, bool wait) {
    int log = 0, copied = 0;
    int rc;
    // A writer over the bound waits for a background round that holds the checkpoint
    // (a second at most): the writers are held back here until the log can start over.
    for (int tries = 0;; ++tries) {
        rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (rc != SQLITE_BUSY || !wait || tries >= 1000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rc != SQLITE_OK)
        dprintfx(D_JOBQUEUE, "%s: checkpoint of %s (%s) not done: %s\n", "SpoolDb::checkpoint", path_.c_str(),
                 why, sqlite3_errstr(rc));
    else if (log == copied)
        log_pages_ = 0;
}

// Rounds of two steps: the bulk of the log is copied into the database on the
// second connection while the writers go on; then, holding the mutex (no writer
// between), the few pages committed meanwhile are copied, so that the next commit
// starts the log over.
void SpoolDb::checkpointLoop() {
    std::unique_lock<std::mutex> l(ckpt_m_);
    for (;;) {
        ckpt_cv_.wait(l, [&] { return ckpt_stop_ || log_pages_.load() >= ckpt_pages_.load(); });
        if (ckpt_stop_) return;
        // Released for the round, so that the loop never holds ckpt_m_ while it waits for m_, and
        // the destructor can set its flag during a long copy.
        l.unlock();
        int log = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(ckpt_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (rc == SQLITE_OK) {
            // Keeps new commits out while the rest is copied. Without it, a steady writer could
            // add pages after each copy and the log would never be fully copied and start over.
            std::lock_guard<std::recursive_mutex> g(m_);
            checkpointLocked("background", false);
        } else {
            dprintfx(D_JOBQUEUE, "%s: checkpoint of %s not done: %s\n", "SpoolDb::checkpointLoop",
                     path_.c_str(), sqlite3_errstr(rc));
        }
        ++checkpoints_;
        // The pause that follows is 1 ms after a round that ran and 50 ms after one that failed.
        // Its condition tests only the stop flag, so the notifications sent by commits do not
        // shorten it, while closing the store ends it at once.
        l.lock();
        // A round that could not end the log waits a little before the next.
        if (log_pages_.load() >= ckpt_pages_.load())
            ckpt_cv_.wait_for(l, std::chrono::milliseconds(rc == SQLITE_OK ? 1 : 50),
                              [&] { return ckpt_stop_; });
    }
}

// Gives the sequence number that durable() is later asked for. It is called right after a
// successful commit with m_ still held, so that the number is taken in commit order.
uint64_t SpoolDb::committed() { return log_sync_.wrote(); }

// With synchronous=NORMAL in WAL mode the engine does not sync the log at each commit, so this
// fdatasync is what makes committed writes survive a power failure.
bool SpoolDb::syncLog() {
    // The log is checkpointed into the database (synced then) but never removed
    // while the store is open, so its descriptor stays the log's.
    if (wal_fd_ < 0) wal_fd_ = ::open((db_path_ + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return wal_fd_ >= 0 && ::fdatasync(wal_fd_) == 0;
}

void SpoolDb::gatherWrites() {
    // A commit takes well under this; a writer that cannot get a CPU meanwhile waits
    // for the next sync rather than holding this one up.
    constexpr auto kGatherLimit = std::chrono::milliseconds(2);
    std::unique_lock<std::mutex> l(q_m_);
    // Only the writes queued by now are waited for. With 10 queued and 7 answered, the wait ends
    // at 10 answered even if 15 are queued by then, so a stream of new writers cannot prolong it.
    const unsigned long long want = writes_queued_;
    if (writes_answered_ >= want) return;
    q_cv_.wait_for(l, kGatherLimit, [&] { return writes_answered_ >= want; });
}

int SpoolDb::durable(uint64_t seq) {
    // Not under m_: a writer's commit does not wait for another's sync.
    if (log_sync_.durable(seq) == 0) return 0;
    std::lock_guard<std::recursive_mutex> g(m_);
    return fail("SpoolDb::sync");
}

int SpoolDb::sync() {
    if (faulted("sync")) {
        std::lock_guard<std::recursive_mutex> g(m_);
        return fail("SpoolDb::sync");
    }
    return durable(log_sync_.written());
}

// Asks for a sync without waiting for it; the thread is started by the first request. The request
// is a flag, not a count, so several made before the thread wakes are met by one sync.
void SpoolDb::syncBehind() {
    {
        std::lock_guard<std::mutex> g(behind_m_);
        behind_wanted_ = true;
        if (!behind_thread_.joinable()) behind_thread_ = std::thread([this] { syncBehindLoop(); });
    }
    behind_cv_.notify_all();
}

// A request still wanted when the store closes is synced before the thread ends.
void SpoolDb::syncBehindLoop() {
    std::unique_lock<std::mutex> l(behind_m_);
    for (;;) {
        behind_cv_.wait(l, [this] { return behind_wanted_ || behind_stop_; });
        if (!behind_wanted_) return;
        // Cleared before the sync, not after: a request that arrives during the sync may concern a
        // later commit, and it then stays set for another pass.
        behind_wanted_ = false;
        l.unlock();
        (void)sync();
        l.lock();
    }
}

// Logs the failure and returns -1, but leaves failing_ and the callback alone; the caller decides
// whether to go on to fail().
int SpoolDb::exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        dprintfx(D_JOBQUEUE, "%s: %s: %s\n", path_.c_str(), sql, err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

// Returns the cached statement, reset and with no bindings, preparing it on the first use. A
// failed prepare leaves the cache null, so the next call tries again. The caller holds the mutex
// of the connection, because the cached statement is shared by all its users.
sqlite3_stmt* SpoolDb::prepare(sqlite3_stmt*& cache, const char* sql, sqlite3* on) {
    if (!cache &&
        (faulted("prepare") || sqlite3_prepare_v2(on ? on : db_, sql, -1, &cache, nullptr) != SQLITE_OK)) {
        cache = nullptr;
        return nullptr;
    }
    sqlite3_reset(cache);
    sqlite3_clear_bindings(cache);
    return cache;
}

int SpoolDb::fail(const char* function) {
    failing_ = true;
    // Taken before logging and the callback, either of which may change errno. The reason reported
    // is the one saved by rollback() if there is one, then the system's error when the engine
    // reports none, as after a failed log sync, and otherwise the engine's message.
    int e = cause_errno_ ? cause_errno_ : errno;
    std::string why = !cause_.empty()                          ? cause_
                      : !db_                                   ? std::string("not open")
                      : sqlite3_errcode(db_) == SQLITE_OK && e ? std::string(std::strerror(e))
                                                               : std::string(sqlite3_errmsg(db_));
    if (cause_errno_) why += std::string(" (") + std::strerror(cause_errno_) + ")";
    cause_.clear();
    cause_errno_ = 0;
    dprintfx(D_ALWAYS | D_JOBQUEUE, "%s: spool store %s failed: %s\n", function, path_.c_str(), why.c_str());
    if (cb_) cb_(cb_arg_, function);
    errno = e ? e : EIO;
    return -1;
}

// Takes the text as an argument because the failure happened on a read connection: the caller
// copies its message while that connection is still its own, and the main connection's message
// would tell of something else.
int SpoolDb::readFail(const char* function, const string& message) {
    std::lock_guard<std::recursive_mutex> g(m_);
    failing_ = true;
    int e = errno;
    dprintfx(D_ALWAYS | D_JOBQUEUE, "%s: spool store %s failed: %s\n", function, path_.c_str(),
             message.c_str());
    if (cb_) cb_(cb_arg_, function);
    errno = e ? e : EIO;
    return -1;
}

int SpoolDb::damaged(const char* function, const SpoolKey& key, uint32_t found, uint32_t expected) {
    std::lock_guard<std::recursive_mutex> g(m_);
    failing_ = true;
    dprintfx(D_ALWAYS | D_JOBQUEUE,
             "%s: spool store %s is damaged: record %d.%lld.%lld has checksum %08x, stored with %08x.\n",
             function, path_.c_str(), key.ns, key.k1, key.k2, found, expected);
    if (cb_) cb_(cb_arg_, function);
    // Distinguishes a record whose bytes do not match from the other failures, which keep the
    // system's errno or give EIO.
    errno = EILSEQ;
    return -1;
}

// Standard CRC-32C: starts from all ones and inverts the result. The nine characters 123456789
// give e3069283, and empty data gives 0, which is a real checksum and not the NULL that marks a
// record without one.
uint32_t SpoolDb::checksum(const void* p, size_t n) {
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    return ~(hardware ? crc32cHardware(~0u, p, n) : crc32cTables(~0u, p, n));
}

uint32_t SpoolDb::checksumPortable(const void* p, size_t n) { return ~crc32cTables(~0u, p, n); }

// Forgets the cause of an earlier failure, so that fail() cannot report it for this transaction.
// IMMEDIATE takes the write lock at the start, so a wait for another writer happens here and not
// halfway through the operations.
int SpoolDb::begin() {
    cause_.clear();
    cause_errno_ = 0;
    return exec("BEGIN IMMEDIATE;");
}
int SpoolDb::commit() { return exec("COMMIT;"); }
void SpoolDb::rollback() {
    // Saved first because the ROLLBACK below replaces the connection's error. The result of the
    // ROLLBACK is ignored: the engine may have ended the transaction itself, or none may have
    // begun.
    if (cause_.empty() && sqlite3_errcode(db_) != SQLITE_OK) {
        cause_ = sqlite3_errmsg(db_);
        cause_errno_ = sqlite3_system_errno(db_);
    }
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
}

int SpoolDb::put(const SpoolKey& key, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    std::vector<Op> ops{{key, std::vector<char>(p, p + len), false}};
    uint64_t seq = 0;
    if (write(ops, "put", "SpoolDb::put", seq) != 0) return -1;
    return durable(seq);
}

int SpoolDb::apply(const std::vector<Op>& ops) {
    uint64_t seq = 0;
    if (write(ops, "apply", "SpoolDb::apply", seq) != 0) return -1;
    return durable(seq);
}

// Returns once the operations are committed and visible to readers, dropping the sequence number.
// They may be lost in a power failure until a later sync, by sync(), syncBehind() or another
// write, covers them.
int SpoolDb::applyDeferred(const std::vector<Op>& ops) {
    uint64_t seq = 0;
    return write(ops, "apply", "SpoolDb::apply", seq);
}

int SpoolDb::remove(const SpoolKey& key) {
    // Records have no negative k2: nothing to remove (an op with one removes the whole k1).
    std::vector<Op> ops;
    if (key.k2 >= 0) ops.push_back({key, {}, true});
    uint64_t seq = 0;
    if (write(ops, "remove", "SpoolDb::remove", seq) != 0) return -1;
    return durable(seq);
}

int SpoolDb::removeAll(int ns, long long k1) {
    // The k2 of -1 makes runOps delete every record under k1.
    std::vector<Op> ops{{{ns, k1, -1}, {}, true}};
    uint64_t seq = 0;
    if (write(ops, "remove", "SpoolDb::removeAll", seq) != 0) return -1;
    return durable(seq);
}

// Groups concurrent writes into one transaction. While one thread commits, others queue up; when
// it ends, the first to get the lock takes them all, so B, C and D arriving during A's commit
// share the next one. The queue holds pointers to objects on the writers' stacks, which stay valid
// because no writer leaves before its done flag is set.
int SpoolDb::write(const std::vector<Op>& ops, const char* fault, const char* function, uint64_t& seq) {
    Write w{&ops, fault, function};
    std::unique_lock<std::mutex> l(q_m_);
    queued_.push_back(&w);
    ++writes_queued_;
    while (!w.done) {
        if (committing_) {
            q_cv_.wait(l);
            continue;
        }
        // No commit running: this thread commits everything queued so far.
        committing_ = true;
        // This thread's own write is in the queue here: a batch taken by another thread has all
        // its writes marked done before committing_ is cleared.
        std::vector<Write*> batch;
        batch.swap(queued_);
        l.unlock();
        {
            std::lock_guard<std::recursive_mutex> g(m_);
            commitBatch(batch);
        }
        l.lock();
        // Set under q_m_ after rc and seq were filled in, so a writer that sees done also sees its
        // results.
        for (Write* b : batch) b->done = true;
        writes_answered_ += batch.size();
        committing_ = false;
        q_cv_.notify_all();
    }
    seq = w.seq;
    return w.rc;
}

// Tries all the writes in one transaction and, if that fails, each one alone, so that a bad write
// fails by itself. With three writes of which the second is bad, the first try is rolled back,
// then the first and third commit separately. A write that was alone from the start is not tried
// twice. Queue order is kept either way, so the later of two puts to one key wins.
void SpoolDb::commitBatch(const std::vector<Write*>& batch) {
    std::vector<Write*> live;
    for (Write* w : batch) {
        if (faulted(w->fault))
            w->rc = fail(w->function);
        else
            live.push_back(w);
    }
    auto together = [&](const std::vector<Write*>& ws) {
        if (begin() != 0) return false;
        for (Write* w : ws)
            if (!runOps(*w->ops)) {
                rollback();
                return false;
            }
        if (commit() != 0) {
            rollback();
            return false;
        }
        return true;
    };
    bool ok = !live.empty() && together(live);
    if (ok || live.size() == 1) {
        uint64_t seq = ok ? committed() : 0;
        for (Write* w : live) {
            w->rc = ok ? 0 : fail(w->function);
            w->seq = seq;
        }
        if (ok) {
            std::lock_guard<std::mutex> g(q_m_);
            ++transactions_;
            writes_ += live.size();
        }
    } else {
        for (Write* w : live) {
            bool alone = together({w});
            w->rc = alone ? 0 : fail(w->function);
            w->seq = alone ? committed() : 0;
            if (alone) {
                std::lock_guard<std::mutex> g(q_m_);
                ++transactions_;
                ++writes_;
            }
        }
    }
    // The background checkpoints fell behind: the log is kept within its bound here.
    if (log_pages_.load() > bound_pages_.load()) {
        ++writer_checkpoints_;
        checkpointLocked("log past its bound", true);
    }
}

// Runs inside a transaction opened by the caller and stops at the first failure; the caller must
// then roll back, because the operations before it have already been applied.
bool SpoolDb::runOps(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
        sqlite3_stmt* s;
        if (op.remove) {
            // A negative k2 takes precedence over beyond. With k1 = 7 and k2 = 3, beyond deletes
            // 7.4 and up and keeps 7.0 to 7.3; without it only 7.3 goes.
            bool all = op.key.k2 < 0;
            s = all         ? prepare(delall_, "DELETE FROM records WHERE ns=? AND k1=?")
                : op.beyond ? prepare(delbeyond_, "DELETE FROM records WHERE ns=? AND k1=? AND k2>?")
                            : prepare(del_, "DELETE FROM records WHERE ns=? AND k1=? AND k2=?");
            if (!s) return false;
            sqlite3_bind_int(s, 1, op.key.ns);
            sqlite3_bind_int64(s, 2, op.key.k1);
            if (!all) sqlite3_bind_int64(s, 3, op.key.k2);
        } else {
            s = prepare(put_, "INSERT OR REPLACE INTO records(ns,k1,k2,data,crc) VALUES(?,?,?,?,?)");
            if (!s) return false;
            sqlite3_bind_int(s, 1, op.key.ns);
            sqlite3_bind_int64(s, 2, op.key.k1);
            sqlite3_bind_int64(s, 3, op.key.k2);
            // An empty vector may have a null data pointer, which would be bound as NULL and break
            // the NOT NULL rule; the literal binds a blob of length zero. SQLITE_STATIC makes no
            // copy, which is enough because the operations outlive the step.
            sqlite3_bind_blob(s, 4, op.data.empty() ? "" : op.data.data(), static_cast<int>(op.data.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(s, 5, checksum(op.data.data(), op.data.size()));
        }
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        // A delete that matches no record also ends with SQLITE_DONE, so removing what is not
        // there succeeds.
        if (rc != SQLITE_DONE) return false;
    }
    return true;
}

// Returns 1 when the record was found, 0 when there is none and -1 on failure. When the checksum
// does not match, out already holds the bytes read, so the caller must go by the result.
int SpoolDb::get(const SpoolKey& key, std::vector<char>& out) {
    if (faulted("get")) {
        std::lock_guard<std::recursive_mutex> g(m_);
        return fail("SpoolDb::get");
    }
    uint32_t found = 0, expected = 0;
    int rc;
    bool checked = false;
    string message;
    {
        std::lock_guard<std::recursive_mutex> g(rd_m_);
        sqlite3_stmt* s = prepare(get_, "SELECT data, crc FROM records WHERE ns=? AND k1=? AND k2=?", rd_db_);
        if (!s) {
            message = sqlite3_errmsg(rd_db_);
            rc = SQLITE_ERROR;
        } else {
            sqlite3_bind_int(s, 1, key.ns);
            sqlite3_bind_int64(s, 2, key.k1);
            sqlite3_bind_int64(s, 3, key.k2);
            rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                const char* p = static_cast<const char*>(sqlite3_column_blob(s, 0));
                int n = sqlite3_column_bytes(s, 0);
                // Copied while the statement is still on its row, since the engine's pointer ends
                // with the reset. The checksum is then computed on the copy after rd_m_ is
                // released, so other readers do not wait for it.
                out.assign(p, p + n);
                checked = sqlite3_column_type(s, 1) != SQLITE_NULL;
                expected = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
            } else if (rc != SQLITE_DONE) {
                message = sqlite3_errmsg(rd_db_);
            }
            // Also ends the read transaction; left open, it would hold the log back from starting
            // over after a checkpoint.
            sqlite3_reset(s);
        }
    }
    if (rc == SQLITE_ROW) {
        found = checksum(out.data(), out.size());
        if (checked && found != expected) return damaged("SpoolDb::get", key, found, expected);
        return 1;
    }
    return rc == SQLITE_DONE ? 0 : readFail("SpoolDb::get", message);
}

int SpoolDb::scan(int ns, const std::function<int(const SpoolKey&, const char*, size_t)>& fn) {
    return scanRecords(ns, fn, nullptr);
}

int SpoolDb::scanKeeping(int ns, const std::function<int(const SpoolKey&, const char*, size_t)>& fn,
                         std::vector<long long>& damaged) {
    return scanRecords(ns, fn, &damaged);
}

int SpoolDb::scanRecords(int ns, const std::function<int(const SpoolKey&, const char*, size_t)>& fn,
                         std::vector<long long>* bad) {
    if (faulted("scan")) {
        std::lock_guard<std::recursive_mutex> g(m_);
        return fail("SpoolDb::scan");
    }
    // Held while fn runs. The mutex is recursive, so fn may call get() on this thread, but it must
    // not start another scan() or scanKeeping() of the same store, which would reset the shared
    // statement in mid-scan.
    std::unique_lock<std::recursive_mutex> g(rd_m_);
    sqlite3_stmt* s =
        prepare(scan_, "SELECT k1, k2, data, crc FROM records WHERE ns=? ORDER BY k1, k2", rd_db_);
    sqlite3_stmt* last =
        s ? prepare(scan_last_, "SELECT k1, k2 FROM records WHERE ns=? ORDER BY k1 DESC, k2 DESC LIMIT 1",
                    rd_db_)
          : nullptr;
    if (!s || !last) {
        string message = sqlite3_errmsg(rd_db_);
        g.unlock();
        return readFail("SpoolDb::scan", message);
    }
    sqlite3_bind_int(s, 1, ns);
    sqlite3_bind_int(last, 1, ns);
    return stepRecords(rd_db_, s, last, ns, fn, bad, &g);
}

// Returns the number of records given to fn, including one at which fn stopped the scan by
// returning non-zero. With bad set, a damaged record is logged and its k1 noted; without it, the
// first damaged record ends the scan with -1.
int SpoolDb::stepRecords(sqlite3* conn, sqlite3_stmt* s, sqlite3_stmt* last, int ns,
                         const std::function<int(const SpoolKey&, const char*, size_t)>& fn,
                         std::vector<long long>* bad, std::unique_lock<std::recursive_mutex>* g) {
    int count = 0;
    int rc;
    bool stopped = false, seen = false;
    SpoolKey k{ns, 0, 0};
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        k = {ns, sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
        seen = true;
        // The rest of a damaged k1 is skipped; rows come in k1 order, so comparing with the last
        // entry is enough. If 7.1 is damaged, fn has already been given 7.0 but gets neither 7.1
        // nor 7.2, so the caller must discard what it collected for each k1 in the list.
        if (bad && !bad->empty() && bad->back() == k.k1) continue;
        // For an empty record the engine gives a null pointer, which goes to fn with a length of
        // 0.
        const char* p = static_cast<const char*>(sqlite3_column_blob(s, 2));
        size_t n = static_cast<size_t>(sqlite3_column_bytes(s, 2));
        if (sqlite3_column_type(s, 3) != SQLITE_NULL) {
            uint32_t expected = static_cast<uint32_t>(sqlite3_column_int64(s, 3));
            uint32_t found = checksum(p, n);
            if (found != expected && bad) {
                dprintfx(D_ALWAYS | D_JOBQUEUE,
                         "%s: spool store %s: record %d.%lld.%lld has checksum %08x, stored with %08x.\n",
                         "SpoolDb::scan", path_.c_str(), k.ns, k.k1, k.k2, found, expected);
                bad->push_back(k.k1);
                continue;
            }
            if (found != expected) {
                sqlite3_reset(s);
                if (g) g->unlock();
                return damaged("SpoolDb::scan", k, found, expected);
            }
        }
        ++count;
        if (fn(k, p, n) != 0) {
            stopped = true;
            break;
        }
    }
    // SQLITE_ROW at this point means that fn ended the scan, which is not a failure. The message
    // is copied before the reset and before the lock is released.
    string message = rc != SQLITE_ROW && rc != SQLITE_DONE ? string(sqlite3_errmsg(conn)) : string();
    sqlite3_reset(s);
    if (rc == SQLITE_DONE && !stopped) {
        // The records end where the greatest key of the range lies, or the scan was cut short.
        int lrc = sqlite3_step(last);
        if (lrc == SQLITE_ROW) {
            SpoolKey end{ns, sqlite3_column_int64(last, 0), sqlite3_column_int64(last, 1)};
            if (!seen || end.k1 > k.k1 || (end.k1 == k.k1 && end.k2 > k.k2)) {
                rc = SQLITE_CORRUPT;
                message =
                    string::format("%s (the scan of records ended at %d.%lld.%lld, before %d.%lld.%lld)",
                                   sqlite3_errstr(SQLITE_CORRUPT), ns, seen ? k.k1 : 0LL, seen ? k.k2 : 0LL,
                                   ns, end.k1, end.k2);
            }
        } else if (lrc != SQLITE_DONE) {
            rc = lrc;
            message = sqlite3_errmsg(conn);
        }
        sqlite3_reset(last);
    }
    if (g) g->unlock();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return readFail("SpoolDb::scan", message);
    return count;
}

// Returns 1 and sets lo and hi to the smallest and greatest k1, 0 when the namespace has no
// records, and -1 on failure; lo and hi are changed only when 1 is returned. With k1 values 3, 5
// and 9 it gives 3 and 9.
int SpoolDb::keyRange(int ns, long long& lo, long long& hi) {
    if (faulted("scan")) {
        std::lock_guard<std::recursive_mutex> g(m_);
        return fail("SpoolDb::keyRange");
    }
    std::unique_lock<std::recursive_mutex> g(rd_m_);
    // Each end alone: both in one statement would read the whole table.
    long long ends[2] = {0, 0};
    int rc = SQLITE_OK;
    bool found = true;
    for (int i = 0; i < 2 && found && rc == SQLITE_OK; ++i) {
        sqlite3_stmt* s = nullptr;
        rc = sqlite3_prepare_v2(rd_db_,
                                i == 0 ? "SELECT k1 FROM records WHERE ns=? ORDER BY k1 LIMIT 1"
                                       : "SELECT k1 FROM records WHERE ns=? ORDER BY k1 DESC LIMIT 1",
                                -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_int(s, 1, ns);
            rc = sqlite3_step(s);
            found = rc == SQLITE_ROW;
            if (found) ends[i] = sqlite3_column_int64(s, 0);
            // Both outcomes of a completed step become SQLITE_OK so that the loop can go on;
            // whether there was a row is kept in found, which skips the second query when the
            // first finds nothing.
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(s);
    }
    string message = rc != SQLITE_OK ? string(sqlite3_errmsg(rd_db_)) : string();
    g.unlock();
    if (rc != SQLITE_OK) return readFail("SpoolDb::keyRange", message);
    if (!found) return 0;
    lo = ends[0];
    hi = ends[1];
    return 1;
}

SpoolDb::Reader::~Reader() {
    sqlite3_finalize(scan_);
    sqlite3_finalize(last_);
    if (conn_) sqlite3_close(conn_);
}

// Scans the k1 range from lo to hi, both included, on a connection of its own that is opened at
// the first call and kept. It takes no rd_m_, so several readers can scan at once, each used by
// one thread at a time. Neighbouring ranges must not share an end: 1 to 50 and 51 to 100, or the
// records of the shared k1 come twice.
int SpoolDb::Reader::scanKeeping(int ns, long long lo, long long hi,
                                 const std::function<int(const SpoolKey&, const char*, size_t)>& fn,
                                 std::vector<long long>& damaged) {
    if (db_.faulted("scan")) {
        std::lock_guard<std::recursive_mutex> g(db_.m_);
        return db_.fail("SpoolDb::scan");
    }
    if (!conn_) {
        if (sqlite3_open_v2(db_.db_path_.c_str(), &conn_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                            nullptr) != SQLITE_OK) {
            string message = conn_ ? string(sqlite3_errmsg(conn_)) : string("out of memory");
            sqlite3_close(conn_);
            conn_ = nullptr;
            return db_.readFail("SpoolDb::scan", message);
        }
        sqlite3_busy_timeout(conn_, 5000);
        // A scan in key order reads each page once: a few pages of cache suffice.
        sqlite3_exec(conn_, "PRAGMA cache_size=32;", nullptr, nullptr, nullptr);
    }
    if (!scan_ && sqlite3_prepare_v2(conn_,
                                     "SELECT k1, k2, data, crc FROM records WHERE ns=? AND k1>=? AND k1<=?"
                                     " ORDER BY k1, k2",
                                     -1, &scan_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(scan_);
        scan_ = nullptr;
        return db_.readFail("SpoolDb::scan", string(sqlite3_errmsg(conn_)));
    }
    if (!last_ && sqlite3_prepare_v2(conn_,
                                     "SELECT k1, k2 FROM records WHERE ns=? AND k1>=? AND k1<=?"
                                     " ORDER BY k1 DESC, k2 DESC LIMIT 1",
                                     -1, &last_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(last_);
        last_ = nullptr;
        return db_.readFail("SpoolDb::scan", string(sqlite3_errmsg(conn_)));
    }
    // Values can only be bound to a statement that is reset, and stepRecords leaves both of them
    // so for the next range.
    for (sqlite3_stmt* st : {scan_, last_}) {
        sqlite3_bind_int(st, 1, ns);
        sqlite3_bind_int64(st, 2, lo);
        sqlite3_bind_int64(st, 3, hi);
    }
    return db_.stepRecords(conn_, scan_, last_, ns, fn, &damaged, nullptr);
}

// Copies the records of one k1 into a new file, without checking their checksums, and then removes
// them from the store. The file is written and synced before the removal, so a failure on the way
// leaves the records where they were.
int SpoolDb::setAside(int ns, long long k1, const std::string& file) {
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> g(m_);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT k2, data, crc FROM records WHERE ns=? AND k1=? ORDER BY k2", -1,
                               &s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            return fail("SpoolDb::setAside");
        }
        sqlite3_bind_int(s, 1, ns);
        sqlite3_bind_int64(s, 2, k1);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const char* p = static_cast<const char*>(sqlite3_column_blob(s, 1));
            int n = sqlite3_column_bytes(s, 1);
            // The length stands before the raw bytes because these may contain newlines of their
            // own. A record without a checksum is shown with crc 00000000.
            text +=
                string::format("record %d.%lld.%lld crc %08llx bytes %d\n", ns, k1,
                               static_cast<long long>(sqlite3_column_int64(s, 0)),
                               static_cast<unsigned long long>(sqlite3_column_int64(s, 2)) & 0xffffffffULL, n)
                    .c_str();
            if (n > 0) text.append(p, static_cast<size_t>(n));
            text += "\n";
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return fail("SpoolDb::setAside");
    }
    // O_EXCL refuses a name that is already taken, so records set aside earlier are not
    // overwritten.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    bool written = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(file.c_str());
        return -1;
    }
    // Called with m_ released: write() may wait for a batch that another thread is committing, and
    // that thread needs m_ to finish.
    return removeAll(ns, k1);
}

// Reserves count consecutive numbers and returns the first; the table holds the next free one. For
// an unused counter with first 1 and count 10 it returns 1 and stores 11, and the next call
// returns 11 whatever its first is. The transaction runs wholly under m_, so it cannot mix with a
// batch on the same connection.
long long SpoolDb::nextCounter(const char* name, long long first, long long count) {
    if (count < 1) return fail("SpoolDb::nextCounter");
    std::unique_lock<std::recursive_mutex> g(m_);
    if (faulted("counter") || begin() != 0) return fail("SpoolDb::nextCounter");
    sqlite3_stmt* s = nullptr;
    long long value = first;
    bool ok =
        sqlite3_prepare_v2(db_, "SELECT value FROM counters WHERE name=?", -1, &s, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            value = sqlite3_column_int64(s, 0);
        else
            ok = rc == SQLITE_DONE;
    }
    sqlite3_finalize(s);
    s = nullptr;
    if (ok)
        ok = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO counters(name,value) VALUES(?,?)", -1, &s,
                                nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 2, value + count);
        ok = sqlite3_step(s) == SQLITE_DONE;
    }
    sqlite3_finalize(s);
    if (!ok || commit() != 0) {
        rollback();
        return fail("SpoolDb::nextCounter");
    }
    uint64_t seq = committed();
    // Released so that others can commit during the sync. The number is handed out only once it is
    // synced, so a crash cannot lead to its being given twice; if the sync fails, the range is
    // simply skipped.
    g.unlock();
    return durable(seq) == 0 ? value : -1;
}

// Makes sure that the next number given out is above v, and never lowers the counter. With 11
// stored, v = 5 leaves 11 and v = 20 stores 21. It is a single statement, which the engine commits
// by itself.
int SpoolDb::raiseCounter(const char* name, long long v) {
    std::unique_lock<std::recursive_mutex> g(m_);
    sqlite3_stmt* s = nullptr;
    bool ok =
        sqlite3_prepare_v2(db_,
                           "INSERT INTO counters(name,value) VALUES(?1,?2) ON CONFLICT(name) DO UPDATE SET "
                           "value=max(value,?2)",
                           -1, &s, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 2, v + 1);
        ok = sqlite3_step(s) == SQLITE_DONE;
    }
    sqlite3_finalize(s);
    if (!ok) return fail("SpoolDb::raiseCounter");
    uint64_t seq = committed();
    g.unlock();
    return durable(seq);
}

// Counts the bytes of the records' data alone, without keys or page overhead; -1 when the query
// fails, which does not mark the store as failing.
long long SpoolDb::dataSize() {
    std::lock_guard<std::recursive_mutex> g(m_);
    sqlite3_stmt* s = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db_, "SELECT coalesce(sum(length(data)),0) FROM records", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

long long SpoolDb::fileSize() { return fileBytes(db_path_) + fileBytes(db_path_ + "-wal"); }

int SpoolDb::freePercent() {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (faulted("compress")) return fail("SpoolDb::freePercent");
    // Start at -1 so that a query that gave no answer can be told from a count of zero.
    long long pages = -1, free_pages = -1;
    for (auto [sql, out] : {std::pair<const char*, long long*>{"PRAGMA page_count;", &pages},
                            std::pair<const char*, long long*>{"PRAGMA freelist_count;", &free_pages}}) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            *out = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    if (pages < 0 || free_pages < 0) return fail("SpoolDb::freePercent");
    // Rounded down: 25 free pages of 1000 give 2.
    return pages == 0 ? 0 : static_cast<int>(free_pages * 100 / pages);
}

// Rewrites the database without its free pages and returns the bytes gained, log included, or 0 if
// it did not shrink. In WAL mode VACUUM writes the new pages to the log, so the second checkpoint
// is what brings them into the database file, shortens it and empties the log. Writers wait on m_
// throughout.
long long SpoolDb::compress() {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (faulted("compress")) return fail("SpoolDb::compress");
    long long before = fileSize();
    if (exec("PRAGMA wal_checkpoint(TRUNCATE);") != 0 || exec("VACUUM;") != 0 ||
        exec("PRAGMA wal_checkpoint(TRUNCATE);") != 0)
        return fail("SpoolDb::compress");
    long long after = fileSize();
    return before > after ? before - after : 0;
}

bool SpoolDb::error() {
    // A sound store answers without waiting for a commit in progress.
    if (!failing_.load()) return false;
    std::unique_lock<std::recursive_mutex> g(m_);
    // Tested again because another thread may have completed the probe while this one waited for
    // m_.
    if (!failing_) return false;
    if (faulted("probe")) return true;
    // A write probe: the store answers again when a transaction reaches the disk.
    if (begin() == 0 && exec("INSERT OR REPLACE INTO meta(name,value) VALUES('probe','1');") == 0 &&
        commit() == 0) {
        // The commit alone proves little, as it may not have reached the disk, so the flag stays
        // set until the sync succeeds. The lock is released for that wait, as for any other write.
        uint64_t seq = committed();
        g.unlock();
        if (durable(seq) != 0) return true;
        g.lock();
        failing_ = false;
        return false;
    }
    // Leaves no half-made probe transaction open, which would make the next BEGIN fail.
    rollback();
    return true;
}

}  // namespace zv
