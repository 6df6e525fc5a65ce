#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/SpoolDb.h"
#include "testsupport.h"

using zv::SpoolDb;
using zv::SpoolKey;

namespace {
std::vector<char> blob(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

std::atomic<int> g_failures{0};
void countFailure(void*, const char*) { ++g_failures; }

const char* g_fail_op = nullptr;
int failNamed(const char* op) { return g_fail_op && std::strcmp(op, g_fail_op) == 0; }
}  // namespace

TEST(SpoolDb, RecordsCountersAndScanSurviveReopen) {
    zvtest::TempDir dir;
    std::string path = dir.file("job_queue");
    {
        SpoolDb db(path.c_str(), O_RDWR | O_CREAT, 0660);
        ASSERT_EQ(db.put({1, 7, 0}, "job7", 4), 0);
        ASSERT_EQ(db.put({1, 7, 1}, "step7.1", 7), 0);
        ASSERT_EQ(db.put({1, 3, 0}, "job3", 4), 0);
        ASSERT_EQ(db.put({2, 1, 0}, "other", 5), 0);
        EXPECT_EQ(db.nextCounter("cluster"), 1);
        EXPECT_EQ(db.nextCounter("cluster"), 2);
        EXPECT_EQ(db.raiseCounter("cluster", 40), 0);
    }
    SpoolDb db(path.c_str(), O_RDWR, 0660);
    std::vector<std::string> seen;
    int n = db.scan(1, [&](const SpoolKey& k, const char* p, size_t len) {
        seen.push_back(std::to_string(k.k1) + "." + std::to_string(k.k2) + "=" + std::string(p, len));
        return 0;
    });
    EXPECT_EQ(n, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"3.0=job3", "7.0=job7", "7.1=step7.1"}));
    EXPECT_EQ(db.nextCounter("cluster"), 41);
    std::vector<char> out;
    EXPECT_EQ(db.get({1, 7, 1}, out), 1);
    EXPECT_EQ(std::string(out.begin(), out.end()), "step7.1");
    EXPECT_EQ(db.removeAll(1, 7), 0);
    EXPECT_EQ(db.get({1, 7, 1}, out), 0);
    EXPECT_GE(db.compress(), 0);
    EXPECT_EQ(db.dataSize(), 4 + 5);
}

TEST(SpoolDb, ApplyIsAllOrNothing) {
    zvtest::TempDir dir;
    SpoolDb db(dir.file("q").c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_EQ(db.apply({{{1, 1, 0}, blob("a"), false}, {{1, 2, 0}, blob("b"), false}}), 0);
    EXPECT_EQ(db.scan(1, [](const SpoolKey&, const char*, size_t) { return 0; }), 2);
    ASSERT_EQ(db.apply({{{1, 1, 0}, {}, true}}), 0);
    EXPECT_EQ(db.scan(1, [](const SpoolKey&, const char*, size_t) { return 0; }), 1);
}

// A statement of a transaction that cannot be prepared fails the whole transaction:
// the operations before it are rolled back, not committed.
TEST(SpoolDb, ApplyWhoseStatementCannotBePreparedChangesNothing) {
    zvtest::TempDir dir;
    SpoolDb db(dir.file("q").c_str(), O_RDWR | O_CREAT, 0660);
    // The insert is prepared by now; the first delete is prepared within the next one.
    ASSERT_EQ(db.apply({{{1, 1, 0}, blob("a"), false}}), 0);
    SpoolDb::setFaultHook(&failNamed);
    g_fail_op = "prepare";
    EXPECT_EQ(db.apply({{{1, 2, 0}, blob("b"), false}, {{1, 1, 0}, {}, true}}), -1);
    g_fail_op = nullptr;
    SpoolDb::setFaultHook(nullptr);
    std::vector<char> out;
    EXPECT_EQ(db.get({1, 2, 0}, out), 0) << "the insert before the failed statement was committed";
    EXPECT_EQ(db.get({1, 1, 0}, out), 1);
    // The store goes on working.
    EXPECT_EQ(db.apply({{{1, 2, 0}, blob("b"), false}, {{1, 1, 0}, {}, true}}), 0);
    EXPECT_EQ(db.get({1, 2, 0}, out), 1);
    EXPECT_EQ(db.get({1, 1, 0}, out), 0);
}

TEST(SpoolDb, MissingStoreWithoutCreateAndDamagedFilesAreOpenErrors) {
    zvtest::TempDir dir;
    EXPECT_THROW(SpoolDb(dir.file("absent").c_str(), O_RDWR, 0660), zv::SpoolOpenError);

    std::string path = dir.file("job_queue");
    {
        SpoolDb db(path.c_str(), O_RDWR | O_CREAT, 0660);
        std::string big(3000, 'x');
        for (int i = 0; i < 200; ++i) ASSERT_EQ(db.put({1, i, 0}, big.data(), big.size()), 0);
        db.compress();
    }
    std::string pag = path + ".pag";
    std::string whole = zvtest::readFile(pag);
    ASSERT_GT(whole.size(), 8192u);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string damaged = whole;
    // 16 KiB around the middle: a whole page, or the end of one and the start of the next.
    ASSERT_GT(whole.size(), 65536u);
    for (size_t i = whole.size() / 2 - 8192; i < whole.size() / 2 + 8192; ++i)
        damaged[i] = static_cast<char>(0xA5);
    const Case cases[] = {
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"garbage", std::string(4096, 'g')},
        {"damaged page", damaged},
    };
    for (const auto& c : cases) {
        zvtest::writeFile(pag, c.bytes);
        ::unlink((pag + "-wal").c_str());
        ::unlink((pag + "-shm").c_str());
        bool threw = false;
        try {
            SpoolDb db(path.c_str(), O_RDWR, 0660);
            // Damage that the quick check misses must still surface as a failed scan.
            threw = db.scan(1, [](const SpoolKey&, const char*, size_t) { return 0; }) < 0;
        } catch (const zv::SpoolOpenError&) {
            threw = true;
        }
        EXPECT_TRUE(threw) << c.what;
    }
}

TEST(SpoolDb, InjectedFaultCallsBackAndRecovers) {
    zvtest::TempDir dir;
    g_failures = 0;
    SpoolDb db(dir.file("q").c_str(), O_RDWR | O_CREAT, 0660, &countFailure, nullptr);
    SpoolDb::setFaultHook(&failNamed);
    g_fail_op = "put";
    EXPECT_EQ(db.put({1, 1, 0}, "x", 1), -1);
    EXPECT_EQ(g_failures.load(), 1);
    g_fail_op = "probe";
    EXPECT_TRUE(db.error());
    g_fail_op = nullptr;
    EXPECT_FALSE(db.error());
    EXPECT_EQ(db.put({1, 1, 0}, "x", 1), 0);
    SpoolDb::setFaultHook(nullptr);
}

// Every store that answered success is there after the writer is killed mid-burst.
TEST(SpoolDb, KillDuringBurstLosesNothingAcknowledged) {
    zvtest::TempDir dir;
    std::string path = dir.file("job_queue");
    std::string acks = dir.file("acks");
    { SpoolDb db(path.c_str(), O_RDWR | O_CREAT, 0660); }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SpoolDb db(path.c_str(), O_RDWR, 0660);
        int fd = ::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        for (int i = 0;; ++i) {
            std::string v = "job" + std::to_string(i);
            if (db.put({1, i, 0}, v.data(), v.size()) != 0) _exit(3);
            // The acknowledgement is written only after the store answered success.
            if (::write(fd, &i, sizeof i) != sizeof i) _exit(4);
        }
    }
    bool burst = zvtest::waitFor([&] { return zvtest::readFile(acks).size() >= 200 * sizeof(int); },
                                 std::chrono::seconds(120));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(burst) << "the writer acknowledged too few records";
    std::string a = zvtest::readFile(acks);
    int last = -1;
    std::memcpy(&last, a.data() + (a.size() / sizeof(int) - 1) * sizeof(int), sizeof(int));
    SpoolDb db(path.c_str(), O_RDWR, 0660);
    for (int i = 0; i <= last; ++i) {
        std::vector<char> out;
        ASSERT_EQ(db.get({1, i, 0}, out), 1) << "acknowledged record " << i << " lost";
    }
}

// Writers on many threads, their commits made together and the log checkpointed
// behind them (often: a small checkpoint size), are killed mid-burst: every record
// whose write answered success is there, whole, and the log never grew past its bound.
// ZV_TEST_LABEL_CONCURRENCY
TEST(SpoolDb, ConcurrentWritersBehindCheckpointsLoseNothingAcknowledged) {
    zvtest::TempDir dir;
    std::string path = dir.file("job_queue");
    std::string acks = dir.file("acks");
    constexpr int kThreads = 8, kPages = 16, kBound = 64;
    auto record = [](int k) {
        return std::string(3000, static_cast<char>('a' + k % 26)) + std::to_string(k);
    };
    { SpoolDb db(path.c_str(), O_RDWR | O_CREAT, 0660); }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SpoolDb db(path.c_str(), O_RDWR, 0660);
        db.setCheckpointPages(kPages, kBound);
        int fd = ::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::atomic<int> next{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&] {
                for (;;) {
                    int k = next++;
                    std::string v = record(k);
                    int rc = k % 3 == 0
                                 ? db.apply({{{1, k, 0}, blob(v), false}, {{1, k, 1}, blob("s"), false}})
                                 : db.put({1, k, 0}, v.data(), v.size());
                    if (rc != 0) _exit(3);
                    // The acknowledgement is written only after the write answered success.
                    if (::write(fd, &k, sizeof k) != sizeof k) _exit(4);
                }
            });
        for (auto& t : ts) t.join();
        _exit(0);
    }
    long long biggest = 0;
    // The writer is killed whatever the wait gave, so a slow machine fails the test
    // instead of leaving the writer running.
    bool burst = zvtest::waitFor(
        [&] {
            struct stat st {};
            if (::stat((path + ".pag-wal").c_str(), &st) == 0)
                biggest = std::max<long long>(biggest, st.st_size);
            return zvtest::readFile(acks).size() >= 3000 * sizeof(int);
        },
        std::chrono::seconds(120));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(burst) << "the writers acknowledged too few records";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    std::string a = zvtest::readFile(acks);
    std::vector<int> acked(a.size() / sizeof(int));
    std::memcpy(acked.data(), a.data(), acked.size() * sizeof(int));
    // A log that starts over keeps its size; its pages are bounded (plus the commits
    // of one batch past the bound).
    EXPECT_LT(biggest, 2LL * kBound * SpoolDb::NEW_PAGE_SIZE + 32768) << "the log grew past its bound";
    SpoolDb db(path.c_str(), O_RDWR, 0660);
    for (int k : acked) {
        std::vector<char> out;
        ASSERT_EQ(db.get({1, k, 0}, out), 1) << "acknowledged record " << k << " lost";
        ASSERT_EQ(std::string(out.begin(), out.end()), record(k)) << "record " << k;
        if (k % 3 == 0) {
            ASSERT_EQ(db.get({1, k, 1}, out), 1) << "second record of " << k << " lost";
        }
    }
}

namespace {
int pageSize(const std::string& file) {
    sqlite3* db = nullptr;
    int size = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA page_size;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            size = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return size;
}
}  // namespace

// New stores get small pages (a commit logs whole pages); a store made with other
// pages opens and works as it is.
TEST(SpoolDb, NewStoresUseSmallPagesAndOlderStoresKeepTheirs) {
    zvtest::TempDir dir;
    std::string fresh = dir.file("fresh");
    {
        SpoolDb db(fresh.c_str(), O_RDWR | O_CREAT, 0660);
        ASSERT_EQ(db.put({1, 1, 0}, "a", 1), 0);
    }
    EXPECT_EQ(pageSize(fresh + ".pag"), SpoolDb::NEW_PAGE_SIZE);

    std::string old = dir.file("old");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((old + ".pag").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size=16384; CREATE TABLE t(x); DROP TABLE t;", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    {
        SpoolDb db(old.c_str(), O_RDWR, 0660);
        ASSERT_EQ(db.put({1, 2, 0}, "bc", 2), 0);
        std::vector<char> out;
        ASSERT_EQ(db.get({1, 2, 0}, out), 1);
        EXPECT_EQ(std::string(out.begin(), out.end()), "bc");
    }
    EXPECT_EQ(pageSize(old + ".pag"), 16384);
}

// A store's files get the mode asked for, whatever the umask, and the umask stays.
TEST(SpoolDb, FilesTakeTheirModeWithoutTheProcessUmask) {
    zvtest::TempDir dir;
    mode_t old = ::umask(077);
    {
        SpoolDb db(dir.file("q").c_str(), O_RDWR | O_CREAT, 0660);
        EXPECT_EQ(db.put({1, 1, 0}, "x", 1), 0);
    }
    EXPECT_EQ(::umask(old), 077);
    for (const char* f : {"q.pag", "q.dir"}) {
        struct stat st;
        ASSERT_EQ(::stat(dir.file(f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << f;
    }
}

namespace {
std::string g_failed;
void noteFailure(void*, const char* function) { g_failed = function; }

// Offset of the first occurrence of what in the file, npos when absent.
size_t findIn(const std::string& file, const std::string& what) { return zvtest::readFile(file).find(what); }

void patchByte(const std::string& file, size_t at, char c) {
    std::string bytes = zvtest::readFile(file);
    bytes[at] = c;
    zvtest::writeFile(file, bytes);
}
}  // namespace

// A store made before, whose database went missing, empty or lost its tables, is a
// lost store and not a new one; a record whose bytes changed is a damaged record.
TEST(SpoolDb, LostStoresAndDamagedRecordsAreTold) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> harm;
        const char* says;  // in the open error; null: opens, the record read fails
    } cases[] = {
        {"database of 0 bytes", [](const std::string& p) { ::truncate((p + ".pag").c_str(), 0); }, "is lost"},
        {"database removed", [](const std::string& p) { ::unlink((p + ".pag").c_str()); }, "is lost"},
        {"table dropped",
         [](const std::string& p) {
             sqlite3* db = nullptr;
             sqlite3_open((p + ".pag").c_str(), &db);
             sqlite3_exec(db, "DROP TABLE records;", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "tables are missing"},
        {"database behind a symbolic link",
         [](const std::string& p) {
             ::rename((p + ".pag").c_str(), (p + ".real").c_str());
             ::symlink((p + ".real").c_str(), (p + ".pag").c_str());
         },
         "not a regular file"},
        {"flipped byte in a record",
         [](const std::string& p) {
             size_t at = findIn(p + ".pag",
                                "loca"
                                "lhost.33");
             ASSERT_NE(at, std::string::npos);
             patchByte(p + ".pag", at + 4, '\xff');
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::TempDir dir;
        std::string path = dir.file("job_queue");
        {
            SpoolDb db(path.c_str(), O_RDWR | O_CREAT, 0660);
            std::string rec = "localhost.33 and the rest of the job";
            ASSERT_EQ(db.put({1, 33, 0}, rec.data(), rec.size()), 0);
            ASSERT_GE(db.compress(), 0);  // into the database file itself
        }
        c.harm(path);
        if (c.says) {
            try {
                SpoolDb db(path.c_str(), O_RDWR | O_CREAT, 0660);
                ADD_FAILURE() << "opened";
            } catch (const zv::SpoolOpenError& e) {
                EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            }
            continue;
        }
        g_failed.clear();
        SpoolDb db(path.c_str(), O_RDWR, 0660, &noteFailure, nullptr);
        std::vector<char> out;
        EXPECT_EQ(db.get({1, 33, 0}, out), -1);
        EXPECT_EQ(g_failed, "SpoolDb::get");
        EXPECT_EQ(db.scan(1, [](const SpoolKey&, const char*, size_t) { return 0; }), -1);
        EXPECT_EQ(g_failed, "SpoolDb::scan");
    }
}

// A leaf page whose cells were overwritten reads, to the engine, as keys past the
// range: its scan ends there without an error. Every scan of the store (whole, keeping
// damaged records, a reader's range) that ends before its greatest key fails instead
// of answering the records before the damage as all there is; a range before the
// damage still reads whole.
TEST(SpoolDb, ScanCutShortByADamagedPageFails) {
    for (int page : {4096, SpoolDb::NEW_PAGE_SIZE}) {
        SCOPED_TRACE(page);
        zvtest::TempDir dir;
        std::string path = dir.file("job_queue");
        SpoolDb::setNewPageSize(page);
        {
            SpoolDb db(path.c_str(), O_RDWR | O_CREAT, 0660);
            for (int k = 1; k <= 400; ++k) {
                std::string rec = "record-" + std::to_string(k) + "-" + std::string(300, 'r');
                ASSERT_EQ(db.put({1, k, 0}, rec.data(), rec.size()), 0);
            }
            ASSERT_GE(db.compress(), 0);  // into the database file itself
        }
        SpoolDb::setNewPageSize(SpoolDb::NEW_PAGE_SIZE);
        std::string pag = path + ".pag";
        std::string bytes = zvtest::readFile(pag);
        size_t at = bytes.find("record-200-");
        ASSERT_NE(at, std::string::npos);
        // From that record to the end of its page; the page's header stays.
        size_t end = (at / static_cast<size_t>(page) + 1) * static_cast<size_t>(page);
        for (size_t i = at; i < end; ++i) bytes[i] = 0x5A;
        zvtest::writeFile(pag, bytes);

        g_failed.clear();
        SpoolDb db(path.c_str(), O_RDWR, 0660, &noteFailure, nullptr);
        int seen = 0;
        auto count = [&](const SpoolKey&, const char*, size_t) {
            ++seen;
            return 0;
        };
        std::vector<long long> damaged;
        SpoolDb::Reader r(db);
        struct Scan {
            const char* what;
            std::function<int()> run;
        } scans[] = {
            {"scan", [&] { return db.scan(1, count); }},
            {"scanKeeping", [&] { return db.scanKeeping(1, count, damaged); }},
            {"reader", [&] { return r.scanKeeping(1, 1, 400, count, damaged); }},
            {"reader's range past the damage", [&] { return r.scanKeeping(1, 150, 1000, count, damaged); }},
        };
        for (const Scan& sc : scans) {
            seen = 0;
            g_failed.clear();
            EXPECT_EQ(sc.run(), -1) << sc.what << " answered after " << seen << " records";
            EXPECT_LT(seen, 400) << sc.what;
            EXPECT_EQ(g_failed, "SpoolDb::scan") << sc.what;
        }
        seen = 0;
        EXPECT_EQ(r.scanKeeping(1, 1, 100, count, damaged), 100);
        EXPECT_EQ(seen, 100);
        // A scan that the caller stops is not cut short.
        EXPECT_EQ(db.scan(1, [](const SpoolKey&, const char*, size_t) { return 1; }), 1);
    }
}

// A store of format 1 (no checksums) opens, reads its records as before and becomes
// format 2; what it writes from then on is checked.
TEST(SpoolDb, FormatOneStoresOpenAndMigrate) {
    zvtest::TempDir dir;
    std::string path = dir.file("q");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((path + ".pag").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(db,
                         "CREATE TABLE records(ns INTEGER NOT NULL, k1 INTEGER NOT NULL, k2 INTEGER NOT NULL,"
                         " data BLOB NOT NULL, PRIMARY KEY(ns, k1, k2)) WITHOUT ROWID;"
                         "CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                         "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO records VALUES(1, 7, 0, x'6f6c64');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
        zvtest::writeFile(path + ".dir", "zorvane spool store format 1 sqlite\n");
    }
    {
        SpoolDb db(path.c_str(), O_RDWR, 0660);
        std::vector<char> out;
        ASSERT_EQ(db.get({1, 7, 0}, out), 1);
        EXPECT_EQ(std::string(out.begin(), out.end()), "old");
        ASSERT_EQ(db.put({1, 8, 0}, "newer", 5), 0);
        ASSERT_GE(db.compress(), 0);
    }
    EXPECT_EQ(zvtest::readFile(path + ".dir"), "zorvane spool store format 2 sqlite\n");
    size_t at = findIn(path + ".pag", "newer");
    ASSERT_NE(at, std::string::npos);
    patchByte(path + ".pag", at, 'N');
    SpoolDb db(path.c_str(), O_RDWR, 0660);
    std::vector<char> out;
    EXPECT_EQ(db.get({1, 7, 0}, out), 1);
    EXPECT_EQ(db.get({1, 8, 0}, out), -1);
}

// The record checksum is CRC-32C whatever the length and alignment of the bytes, by
// the processor's instruction and without it.
TEST(SpoolDb, ChecksumIsCrc32cAtEveryLengthAndAlignment) {
    auto bitwise = [](const unsigned char* p, size_t n) {
        uint32_t c = ~0u;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    EXPECT_EQ(SpoolDb::checksum("123456789", 9), 0xE3069283u);
    EXPECT_EQ(SpoolDb::checksumPortable("123456789", 9), 0xE3069283u);
    std::vector<unsigned char> bytes(80);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    for (size_t at = 0; at < 8; ++at)
        for (size_t n = 0; at + n <= bytes.size(); ++n) {
            uint32_t want = bitwise(bytes.data() + at, n);
            ASSERT_EQ(SpoolDb::checksum(bytes.data() + at, n), want) << at << " " << n;
            ASSERT_EQ(SpoolDb::checksumPortable(bytes.data() + at, n), want) << at << " " << n;
        }
}

namespace {
// Holds a commit inside its transaction (the fault seam runs under the commit's
// lock) until released.
std::atomic<bool> g_commit_held{false}, g_commit_release{false};
int holdCommit(const char* op) {
    if (std::strcmp(op, "put") != 0) return 0;
    g_commit_held = true;
    while (!g_commit_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
}  // namespace

// Reads and the error query answer while another thread's commit is in progress; the
// commit is then made as usual.
TEST(SpoolDb, ReadsAndErrorQueriesDoNotWaitForACommit) {
    zvtest::TempDir dir;
    SpoolDb db(dir.file("q").c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_EQ(db.put({1, 1, 0}, "one", 3), 0);
    g_commit_held = false;
    g_commit_release = false;
    SpoolDb::setFaultHook(&holdCommit);
    std::thread writer([&] { EXPECT_EQ(db.put({1, 2, 0}, "two", 3), 0); });
    while (!g_commit_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto reads = std::async(std::launch::async, [&] {
        std::vector<char> out;
        std::string got = db.get({1, 1, 0}, out) == 1 ? std::string(out.begin(), out.end()) : "?";
        got += db.get({1, 2, 0}, out) == 0 ? " absent" : " present";
        got += " " + std::to_string(db.scan(1, [](const SpoolKey&, const char*, size_t) { return 0; }));
        got += db.error() ? " failing" : " sound";
        return got;
    });
    bool answered = reads.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    g_commit_release = true;
    writer.join();
    SpoolDb::setFaultHook(nullptr);
    ASSERT_TRUE(answered) << "the reads waited for the commit";
    EXPECT_EQ(reads.get(), "one absent 1 sound");
    std::vector<char> out;
    EXPECT_EQ(db.get({1, 2, 0}, out), 1);
}

namespace {
// The fault seam as a window on the syncs: which threads ran one, and a sync that
// waits for the test's release; fails them while g_sync_fail is set.
std::mutex g_sync_m;
std::vector<std::thread::id> g_sync_threads;
std::atomic<bool> g_sync_hold{false}, g_sync_fail{false};
int watchSync(const char* op) {
    if (std::strcmp(op, "sync") != 0) return 0;
    {
        std::lock_guard<std::mutex> g(g_sync_m);
        g_sync_threads.push_back(std::this_thread::get_id());
    }
    while (g_sync_hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_sync_fail ? 1 : 0;
}
size_t syncsSeen() {
    std::lock_guard<std::mutex> g(g_sync_m);
    return g_sync_threads.size();
}
}  // namespace

// syncBehind answers while its sync is still on its way, which a thread of the store
// runs; a failing one is reported through the error callback as any sync's; a request
// still wanted when the store closes is synced before it closes.
TEST(SpoolDb, SyncBehindAnswersAtOnceAndSyncsOnAThreadOfItsOwn) {
    zvtest::TempDir dir;
    g_failures = 0;
    g_sync_threads.clear();
    g_sync_fail = false;
    SpoolDb::setFaultHook(&watchSync);
    {
        SpoolDb db(dir.file("q").c_str(), O_RDWR | O_CREAT, 0660, &countFailure, nullptr);
        ASSERT_EQ(db.applyDeferred({{{1, 1, 0}, blob("one"), false}}), 0);
        g_sync_hold = true;
        auto asked = std::async(std::launch::async, [&] { db.syncBehind(); });
        bool answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(zvtest::waitFor([] { return syncsSeen() == 1; }, std::chrono::seconds(10)));
        g_sync_hold = false;
        ASSERT_TRUE(answered) << "syncBehind waited for its sync";
        {
            std::lock_guard<std::mutex> g(g_sync_m);
            EXPECT_NE(g_sync_threads[0], std::this_thread::get_id());
        }
        // A failing sync behind is told as a spool error.
        g_sync_fail = true;
        db.syncBehind();
        EXPECT_TRUE(zvtest::waitFor([] { return g_failures.load() >= 1; }, std::chrono::seconds(10)));
        g_sync_fail = false;
        // The last request, made just before the store closes.
        g_sync_threads.clear();
        ASSERT_EQ(db.applyDeferred({{{1, 2, 0}, blob("two"), false}}), 0);
        db.syncBehind();
    }
    EXPECT_GE(syncsSeen(), 1u) << "the store closed without the sync asked for";
    SpoolDb::setFaultHook(nullptr);
    SpoolDb db(dir.file("q").c_str(), O_RDWR, 0660);
    std::vector<char> out;
    EXPECT_EQ(db.get({1, 2, 0}, out), 1);
}
