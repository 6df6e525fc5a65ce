/*
 * Keeps an ordered list of coded, typed records in one binary file per step. Changes go through
 * update, which locks the file, decodes the whole set, edits it in memory and renames a complete
 * new file over the old one. Reads go through records under a shared lock; all and last then pick
 * by code and type, and the restore functions turn payloads back into values. One of the create
 * functions has to make the file first, because update fails when it is missing. Since each update
 * replaces the inode, a lock counts only while the path still names the locked file.
 */
#include "process/StatusFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Magic and version form the 8-byte header; decode refuses a non-empty file whose header differs.
const char kMagic[4] = {'Z', 'V', 'S', 'F'};
const uint32_t kVersion = 1;
const char kPrefix[] = "job_status.";

// Most significant byte first, so the file does not depend on the host's byte order: 0x01020304
// becomes 01 02 03 04.
void putU32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// The high half goes first, the order getU64 relies on.
void putU64(std::vector<uint8_t>& b, uint64_t v) {
    putU32(b, uint32_t(v >> 32));
    putU32(b, uint32_t(v));
}

// The caller must have made sure that four bytes are there. Each byte is widened before the shift,
// because shifting a promoted int by 24 could run into its sign bit.
uint32_t getU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t getU64(const uint8_t* p) { return (uint64_t(getU32(p)) << 32) | getU32(p + 4); }

long long micros(const struct timeval& tv) { return (long long)tv.tv_sec * 1000000LL + tv.tv_usec; }

// Reverses micros and keeps tv_usec within 0 to 999999 for negative input too: -1500000 divides
// into -1 s and -500000 us, which becomes -2 s and 500000 us.
struct timeval fromMicros(long long us) {
    struct timeval tv {};
    tv.tv_sec = us / 1000000LL;
    tv.tv_usec = us % 1000000LL;
    if (tv.tv_usec < 0) {
        tv.tv_usec += 1000000;
        tv.tv_sec -= 1;
    }
    return tv;
}

// Reads up to the end of the file and repeats a read that a signal interrupted. On false, out may
// hold part of the content.
bool readAll(int fd, std::vector<uint8_t>& out) {
    out.clear();
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.insert(out.end(), buf, buf + n);
    }
}

// write may take fewer bytes than asked, so off advances by what was taken until nothing is left.
bool writeAll(int fd, const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::write(fd, b.data() + off, b.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += size_t(n);
    }
    return true;
}

// Opens and locks the file exclusively (shared for readers), making sure the
// lock is on the file that the path names now: a writer that replaced the file
// while we waited leaves us holding the lock of an unlinked inode.
int openLocked(const std::string& path, bool write, bool create) {
    for (;;) {
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
        int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
        if (create) flags |= O_CREAT;
        int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) return -1;
        // A signal can interrupt the wait for the lock, which is then simply repeated. For other
        // errors errno is kept across close, because records tells a missing file from a failure
        // by it.
        while (::flock(fd, write ? LOCK_EX : LOCK_SH) < 0) {
            if (errno != EINTR) {
                int e = errno;
                ::close(fd);
                errno = e;
                return -1;
            }
        }
        struct stat a {
        }, b{};
        // Inode and device together identify a file. If the path still names the one locked here,
        // no replacement happened before the lock was obtained.
        if (::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
            a.st_dev == b.st_dev)
            return fd;
        // Tells a removed file from a replaced one: a removed file ends the search with ENOENT
        // unless create is set, a replaced one is opened again.
        bool gone = ::lstat(path.c_str(), &b) < 0 && errno == ENOENT;
        ::close(fd);
        if (gone && !create) {
            errno = ENOENT;
            return -1;
        }
        // Replaced while we waited: the replacer made progress, try the new file.
    }
}

// Sixteen values of 8 bytes, 128 in all: the two times in microseconds, then fourteen counters.
// usageFrom reads by position, so the order of both lists must stay the same.
std::vector<uint8_t> usageBytes(const struct rusage& r) {
    std::vector<uint8_t> b;
    putU64(b, uint64_t(micros(r.ru_utime)));
    putU64(b, uint64_t(micros(r.ru_stime)));
    const long fields[] = {r.ru_maxrss, r.ru_ixrss,    r.ru_idrss,   r.ru_isrss,   r.ru_minflt,
                           r.ru_majflt, r.ru_nswap,    r.ru_inblock, r.ru_oublock, r.ru_msgsnd,
                           r.ru_msgrcv, r.ru_nsignals, r.ru_nvcsw,   r.ru_nivcsw};
    for (long f : fields) putU64(b, uint64_t(int64_t(f)));
    return b;
}

bool usageFrom(const std::vector<uint8_t>& b, struct rusage& r) {
    // Any other size is refused before a byte is read, and r is assigned only at the end, so a
    // refusal leaves it unchanged.
    if (b.size() != 16 * 8) return false;
    struct rusage o {};
    o.ru_utime = fromMicros((long long)getU64(&b[0]));
    o.ru_stime = fromMicros((long long)getU64(&b[8]));
    long* fields[] = {&o.ru_maxrss, &o.ru_ixrss,    &o.ru_idrss,   &o.ru_isrss,   &o.ru_minflt,
                      &o.ru_majflt, &o.ru_nswap,    &o.ru_inblock, &o.ru_oublock, &o.ru_msgsnd,
                      &o.ru_msgrcv, &o.ru_nsignals, &o.ru_nvcsw,   &o.ru_nivcsw};
    // Counter i lies behind the two times: i = 0 starts at byte 16, i = 13 at byte 120 and ends at
    // 128.
    for (size_t i = 0; i < 14; ++i) *fields[i] = long(int64_t(getU64(&b[16 + 8 * i])));
    r = o;
    return true;
}

// Always 8 bytes, window before key; pairFrom expects exactly this.
std::vector<uint8_t> pairBytes(const StatusFile::AdapterWindow& w) {
    std::vector<uint8_t> b;
    putU32(b, uint32_t(w.window));
    putU32(b, uint32_t(w.key));
    return b;
}

bool pairFrom(const std::vector<uint8_t>& b, StatusFile::AdapterWindow& w) {
    if (b.size() != 8) return false;
    w.window = int32_t(getU32(&b[0]));
    w.key = int32_t(getU32(&b[4]));
    return true;
}

}  // namespace

StatusFile::StatusFile(const std::string& directory, const std::string& stepId)
    : path_(directory + "/" + fileName(stepId)), stepId_(stepId) {}

// For a path already known. stepId_ is empty when the file name does not carry the prefix.
StatusFile::StatusFile(const std::string& path) : path_(path), stepId_(stepIdOf(path)) {}

// Drops the directory and the 11 characters of the prefix: "/a/job_status.12.0" gives "12.0". A
// name without the prefix, or with nothing after it, gives an empty string.
std::string StatusFile::stepIdOf(const std::string& name) {
    auto slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t n = sizeof kPrefix - 1;
    if (base.size() <= n || base.compare(0, n, kPrefix) != 0) return std::string();
    return base.substr(n);
}

// After the header each record has a 12-byte head of code, type and payload length, then the
// payload. A set with one Int32 record thus takes 8 + 12 + 4 = 24 bytes.
std::vector<uint8_t> StatusFile::encode(const std::vector<Record>& records) {
    std::vector<uint8_t> b(kMagic, kMagic + 4);
    putU32(b, kVersion);
    for (const Record& r : records) {
        putU32(b, uint32_t(r.code));
        putU32(b, r.type);
        putU32(b, uint32_t(r.payload.size()));
        b.insert(b.end(), r.payload.begin(), r.payload.end());
    }
    return b;
}

// Accepts only a file that ends exactly at the end of a record. On false, records may already hold
// the ones before the bad spot, so the result has to be checked first.
bool StatusFile::decode(const std::vector<uint8_t>& bytes, std::vector<Record>& records) {
    records.clear();
    if (bytes.empty()) return true;  // created, nothing saved yet
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 4) != 0 || getU32(&bytes[4]) != kVersion)
        return false;
    size_t off = 8;
    while (off < bytes.size()) {
        // off never passes the size, so the subtraction cannot wrap, whereas a sum of offset and
        // length might.
        if (bytes.size() - off < 12) return false;
        Record r;
        r.code = int32_t(getU32(&bytes[off]));
        r.type = getU32(&bytes[off + 4]);
        uint32_t len = getU32(&bytes[off + 8]);
        off += 12;
        // The length comes from the file, so it is compared with the bytes left before anything is
        // copied: with 10 bytes left, a length of 11 is refused.
        if (bytes.size() - off < len) return false;
        r.payload.assign(bytes.begin() + long(off), bytes.begin() + long(off + len));
        off += len;
        records.push_back(std::move(r));
    }
    return true;
}

// O_EXCL makes the kernel decide who creates the file: of two callers at once, one gets Ok and the
// other Exists.
int StatusFile::create() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return errno == EEXIST ? Exists : Failed;
    // Write the header so that the file is a valid empty record set. No sync: a
    // file that lost its header in a crash is empty, which reads as the same set.
    std::vector<uint8_t> header = encode({});
    bool ok = writeAll(fd, header);
    ::close(fd);
    // A partly written header would not decode, so the name is taken away again.
    if (!ok) {
        ::unlink(path_.c_str());
        return Failed;
    }
    return Ok;
}

namespace {
// Process and thread id keep writers working at the same time from sharing a temporary file. It
// lies in the same directory as path, as link and rename need a single file system.
std::string tempName(const std::string& path) {
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
}
}  // namespace

int StatusFile::create(const std::vector<Record>& records, const std::function<void()>& linked) {
    // Written whole under a temporary name, then linked to the file's name: no
    // reader sees the name without the records. One sync after the link makes the
    // content and the new name durable together (the journal commit that carries
    // the file's data carries the directory entry made for it before).
    std::string tmp = tempName(path_);
    // O_TRUNC clears what an earlier writer with the same ids may have left under this name.
    int t = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (t < 0) return Failed;
    int rc = writeAll(t, encode(records)) ? Ok : Failed;
    // link refuses an existing name, where rename would replace it, so a file already there stays
    // untouched and is reported as Exists.
    if (rc == Ok) rc = ::link(tmp.c_str(), path_.c_str()) == 0 ? Ok : errno == EEXIST ? Exists : Failed;
    ::unlink(tmp.c_str());
    // Called when the name is visible but not yet synced. A sync that fails afterwards still makes
    // the function return Failed, so the callback is no proof of success.
    if (rc == Ok && linked) linked();
    if (rc == Ok && ::fsync(t) != 0) {
        ::unlink(path_.c_str());
        rc = Failed;
    }
    ::close(t);
    return rc;
}

// lstat does not follow links, so a symbolic link does not count as the file, nor does a
// directory.
bool StatusFile::fileExists() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that is already gone counts as removed, so the call can be repeated.
int StatusFile::remove() {
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return Ok;
    return Failed;
}

// Runs edit once on the decoded records while holding the exclusive lock, so no change made by
// another writer in between is lost. A failure before the rename leaves the old file as it was.
template <class F>
int StatusFile::update(F&& edit) {
    // Only create() makes the file: a writer that comes after the file was moved
    // away (the step ended) must not leave a new one behind.
    int fd = openLocked(path_, true, false);
    if (fd < 0) return Failed;
    std::vector<uint8_t> bytes;
    std::vector<Record> recs;
    // A file that does not decode is left alone and not overwritten with a fresh set.
    if (!readAll(fd, bytes) || !decode(bytes, recs)) {
        ::close(fd);
        return Failed;
    }
    edit(recs);
    std::vector<uint8_t> out = encode(recs);
    std::string tmp = tempName(path_);
    int t = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = t >= 0;
    if (ok) {
        // Keep the owner and mode of the file being replaced.
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            if (::fchown(t, st.st_uid, st.st_gid) < 0) {
                // Not permitted for an unprivileged writer: the new file is its own.
            }
            ::fchmod(t, st.st_mode & 07777);
        }
        ok = writeAll(t, out) && ::fsync(t) == 0;
        // close stands on the left so that it runs even when the write or sync failed; its own
        // error counts as well.
        ok = (::close(t) == 0) && ok;
        // rename swaps the name in one step. Writers and readers waiting for the old inode's lock
        // notice the change in openLocked and open the new file.
        if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
        if (!ok) ::unlink(tmp.c_str());
    }
    // The new file's data is on disk before its name replaces the old one, so a
    // crash leaves either whole set. The directory is not synced: a rename lost in
    // a crash leaves the previous set, as an update that never came.
    ::close(fd);  // releases the lock of the replaced inode
    return ok ? Ok : Failed;
}

// payload is moved into the record inside the lambda, which therefore works only once; update
// calls it a single time.
int StatusFile::put(int code, uint32_t type, std::vector<uint8_t> payload, bool replace) {
    return update([&](std::vector<Record>& recs) {
        Record r;
        r.code = code;
        r.type = type;
        r.payload = std::move(payload);
        if (replace) {
            // The record keeps the place of the first one of its code.
            size_t at = recs.size();
            std::vector<Record> kept;
            for (size_t i = 0; i < recs.size(); ++i) {
                if (recs[i].code == code) {
                    // recs.size() stands for "not found yet", and only the first match sets the
                    // position. Replacing 7 in codes 5, 7, 9, 7 gives at = 1 and keeps 5, 9, so
                    // the result is 5, 7, 9.
                    if (at == recs.size()) at = kept.size();
                    continue;
                }
                kept.push_back(std::move(recs[i]));
            }
            // Without a match nothing was dropped, so at equals kept.size() and the record goes to
            // the end.
            if (at > kept.size()) at = kept.size();
            kept.insert(kept.begin() + long(at), std::move(r));
            recs = std::move(kept);
        } else {
            recs.push_back(std::move(r));
        }
    });
}

namespace {
// r in the place of the first record of its code; the others of the code go.
void replaceIn(std::vector<StatusFile::Record>& recs, const StatusFile::Record& r) {
    // Same outcome as put with replace, but r is copied because the caller's batch is const. With
    // codes 5, 7, 5 and a new 5 the result is 5, 7.
    bool placed = false;
    std::vector<StatusFile::Record> kept;
    for (auto& old : recs) {
        if (old.code == r.code) {
            if (!placed) kept.push_back(r);
            placed = true;
            continue;
        }
        kept.push_back(std::move(old));
    }
    if (!placed) kept.push_back(r);
    recs = std::move(kept);
}
}  // namespace

// The batch is one rewrite, so a reader sees all of it or none. When a code occurs twice in the
// batch, the later record wins.
int StatusFile::saveAll(const std::vector<Record>& batch) {
    return update([&](std::vector<Record>& recs) {
        for (const Record& r : batch) replaceIn(recs, r);
    });
}

// Changes take effect in their order, so a replacement also removes records of its code that an
// earlier change appended. An empty list returns Ok without touching the file, even a missing one.
int StatusFile::applyAll(const std::vector<Change>& changes) {
    if (changes.empty()) return Ok;
    return update([&](std::vector<Record>& recs) {
        for (const Change& c : changes) {
            if (c.replace)
                replaceIn(recs, c.record);
            else
                recs.push_back(c.record);
        }
    });
}

// Builds the record that save would store for the same value, for use in saveAll, applyAll or
// create.
StatusFile::Record StatusFile::record(int code, int32_t value) {
    Record r;
    r.code = code;
    r.type = Int32;
    putU32(r.payload, uint32_t(value));
    return r;
}

StatusFile::Record StatusFile::record(int code, int64_t value) {
    Record r;
    r.code = code;
    r.type = Int64;
    putU64(r.payload, uint64_t(value));
    return r;
}

// The characters are stored without a terminator; the record's length marks the end, so zero bytes
// inside the value survive.
StatusFile::Record StatusFile::record(int code, const std::string& value) {
    Record r;
    r.code = code;
    r.type = String;
    r.payload.assign(value.begin(), value.end());
    return r;
}

// Removes every record of the code. A code that is not there is no error, and the file is
// rewritten all the same.
int StatusFile::erase(int code) {
    return update([&](std::vector<Record>& recs) {
        std::vector<Record> kept;
        for (auto& r : recs)
            if (r.code != code) kept.push_back(std::move(r));
        recs = std::move(kept);
    });
}

int StatusFile::records(std::vector<Record>& out) const {
    out.clear();
    int fd = openLocked(path_, false, false);
    // A missing file is told apart from other failures. An empty one is Ok with no records.
    if (fd < 0) return errno == ENOENT ? NoFile : Failed;
    std::vector<uint8_t> bytes;
    bool ok = readAll(fd, bytes) && decode(bytes, out);
    ::close(fd);
    return ok ? Ok : Failed;
}

// Collects the payloads of a code in file order. One record of that code with another type fails
// the whole call, so a value is not read in the wrong form.
int StatusFile::all(int code, uint32_t type, std::vector<std::vector<uint8_t>>& payloads) const {
    payloads.clear();
    std::vector<Record> recs;
    int rc = records(recs);
    if (rc != Ok) return rc;
    for (auto& r : recs) {
        if (r.code != code) continue;
        if (r.type != type) return Failed;
        payloads.push_back(std::move(r.payload));
    }
    return payloads.empty() ? NoRecord : Ok;
}

// Takes the newest record of the code. all returns Ok only with at least one payload, so back()
// has an element.
int StatusFile::last(int code, uint32_t type, std::vector<uint8_t>& payload) const {
    std::vector<std::vector<uint8_t>> all_;
    int rc = all(code, type, all_);
    if (rc != Ok) return rc;
    payload = std::move(all_.back());
    return Ok;
}

// Replaces all records of the code. The value must be restored with the same width, because Int32
// and Int64 are different types to all.
int StatusFile::save(int code, int32_t value) {
    std::vector<uint8_t> b;
    putU32(b, uint32_t(value));
    return put(code, Int32, std::move(b), true);
}

int StatusFile::save(int code, int64_t value) {
    std::vector<uint8_t> b;
    putU64(b, uint64_t(value));
    return put(code, Int64, std::move(b), true);
}

int StatusFile::save(int code, const std::string& value) {
    return put(code, String, std::vector<uint8_t>(value.begin(), value.end()), true);
}

int StatusFile::save(int code, const struct rusage& value) {
    return put(code, Usage, usageBytes(value), true);
}

int StatusFile::save(int code, const AdapterWindow& value) {
    return put(code, IntPair, pairBytes(value), true);
}

// Stored with the type Bytes, so restoreBytes reads it and the string restore fails on it.
int StatusFile::saveBytes(int code, const std::vector<uint8_t>& value) {
    return put(code, Bytes, value, true);
}

// Earlier records of the code stay. Restoring a single string gives the last one, restoring a
// vector gives them all in order.
int StatusFile::append(int code, const std::string& value) {
    return put(code, String, std::vector<uint8_t>(value.begin(), value.end()), false);
}

// One update for the whole list spares a rewrite and sync per entry. An empty list returns Ok
// without opening the file.
int StatusFile::appendAll(const std::vector<std::pair<int, std::string>>& records) {
    if (records.empty()) return Ok;
    return update([&](std::vector<Record>& recs) {
        for (const auto& [code, value] : records) {
            Record r;
            r.code = code;
            r.type = String;
            r.payload.assign(value.begin(), value.end());
            recs.push_back(std::move(r));
        }
    });
}

int StatusFile::append(int code, const AdapterWindow& value) {
    return put(code, IntPair, pairBytes(value), false);
}

int StatusFile::restore(int code, int32_t& value) const {
    std::vector<uint8_t> b;
    int rc = last(code, Int32, b);
    if (rc != Ok) return rc;
    // The type alone does not fix the length, so it is checked before getU32 reads four bytes.
    // value changes only on Ok.
    if (b.size() != 4) return Failed;
    value = int32_t(getU32(b.data()));
    return Ok;
}

int StatusFile::restore(int code, int64_t& value) const {
    std::vector<uint8_t> b;
    int rc = last(code, Int64, b);
    if (rc != Ok) return rc;
    if (b.size() != 8) return Failed;
    value = int64_t(getU64(b.data()));
    return Ok;
}

int StatusFile::restore(int code, std::string& value) const {
    std::vector<uint8_t> b;
    int rc = last(code, String, b);
    if (rc != Ok) return rc;
    value.assign(b.begin(), b.end());
    return Ok;
}

int StatusFile::restore(int code, struct rusage& value) const {
    std::vector<uint8_t> b;
    int rc = last(code, Usage, b);
    if (rc != Ok) return rc;
    return usageFrom(b, value) ? Ok : Failed;
}

int StatusFile::restore(int code, AdapterWindow& value) const {
    std::vector<uint8_t> b;
    int rc = last(code, IntPair, b);
    if (rc != Ok) return rc;
    return pairFrom(b, value) ? Ok : Failed;
}

// Any length is accepted, and value is left alone unless the result is Ok.
int StatusFile::restoreBytes(int code, std::vector<uint8_t>& value) const { return last(code, Bytes, value); }

int StatusFile::restore(int code, std::vector<std::string>& values) const {
    std::vector<std::vector<uint8_t>> bs;
    int rc = all(code, String, bs);
    if (rc != Ok) return rc;
    // Cleared only after the read succeeded, so NoRecord or a failure keeps the caller's list.
    values.clear();
    for (auto& b : bs) values.emplace_back(b.begin(), b.end());
    return Ok;
}

int StatusFile::restore(int code, std::vector<AdapterWindow>& values) const {
    std::vector<std::vector<uint8_t>> bs;
    int rc = all(code, IntPair, bs);
    if (rc != Ok) return rc;
    // Collected apart from values, so one pair of the wrong size fails the call without leaving
    // half a list behind.
    std::vector<AdapterWindow> out;
    for (auto& b : bs) {
        AdapterWindow w;
        if (!pairFrom(b, w)) return Failed;
        out.push_back(w);
    }
    values = std::move(out);
    return Ok;
}
