// Reader and writer of the stand-in library's checkpoint file.
#include "SnapshotFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zvckpt {

namespace {
// Lays a checkpoint out as magic, sequence, region size, three descriptor records, region and CRC,
// and takes it apart again. encodeHead fixes the order of everything before the region; encode and
// writeRegion both build on it, and decode must read the same order. writeRegion puts a file in
// place under its final name only once it is complete, while newestWhole reads the pair back
// through readFile and decode and picks the higher sequence.
void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
template <class T>
void putv(std::string& out, T v) {
    put(out, &v, sizeof v);
}

// A cursor over b: at moves only after a successful take, so it never passes b.size() and the
// subtraction in take cannot wrap.
struct Reader {
    const std::string& b;
    size_t at = 0;
    bool take(void* p, size_t n) {
        if (b.size() - at < n) return false;
        std::memcpy(p, b.data() + at, n);
        at += n;
        return true;
    }
    template <class T>
    bool get(T& v) {
        return take(&v, sizeof v);
    }
};

// Returns 0 or an errno. Short writes go round again with the rest, and a write that accepts
// nothing becomes EIO, so the loop cannot spin.
int writeAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Region bytes summed and written at a time.
constexpr size_t kPiece = 4u << 20;

// The largest region a file may carry (a damaged size must not allocate wildly).
constexpr uint64_t kMaxRegion = 1ULL << 34;
}  // namespace

namespace {
// Works on the raw, already inverted crc; crc32 does the inversion on both ends. The table is
// filled once, by the initialiser of ready.
uint32_t crc32cSoft(const unsigned char* data, size_t n, uint32_t crc) {
    static uint32_t table[256];
    static const bool ready = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// Must run only where the processor has SSE4.2, which crc32 tests first. Takes eight bytes a step
// and the rest singly: 19 bytes are two steps and three single bytes. The memcpy allows data at
// any alignment.
__attribute__((target("sse4.2"))) uint32_t crc32cHard(const unsigned char* data, size_t n, uint32_t crc) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, data, 8);
        c = __builtin_ia32_crc32di(c, v);
        data += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n--) c32 = __builtin_ia32_crc32qi(c32, *data++);
    return c32;
}
#endif
}  // namespace

// Inverting on entry undoes the inversion made on the previous exit, so a sum can be continued:
// crc32(b, m, crc32(a, n)) equals the sum of a followed directly by b. writeRegion depends on this
// for its pieces.
uint32_t crc32(const unsigned char* data, size_t n, uint32_t crc) {
    crc = ~crc;
#if defined(__x86_64__)
    static const bool hard = __builtin_cpu_supports("sse4.2");
    crc = hard ? crc32cHard(data, n, crc) : crc32cSoft(data, n, crc);
#else
    crc = crc32cSoft(data, n, crc);
#endif
    return ~crc;
}

// Each path is preceded by its length, as it has no terminator. With three empty paths the head is
// 24 + 3 * 20 = 84 bytes.
std::string encodeHead(uint64_t sequence, const SavedFd (&fds)[3], uint64_t regionSize) {
    std::string out;
    put(out, kMagic, sizeof kMagic);
    putv<uint64_t>(out, sequence);
    putv<uint64_t>(out, regionSize);
    for (const SavedFd& f : fds) {
        putv<int32_t>(out, f.fd);
        putv<int32_t>(out, f.flags);
        putv<int64_t>(out, f.offset);
        putv<uint32_t>(out, static_cast<uint32_t>(f.path.size()));
        put(out, f.path.data(), f.path.size());
    }
    return out;
}

std::string encode(const Snapshot& s) {
    std::string out = encodeHead(s.sequence, s.fds, s.region.size());
    put(out, s.region.data(), s.region.size());
    putv<uint32_t>(out, crc32(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
    return out;
}

// Checks the CRC before it uses any length from the descriptor records. On false, s may already be
// partly filled, so callers must not use it.
bool decode(const std::string& bytes, Snapshot& s, std::string& why) {
    Reader r{bytes};
    char magic[sizeof kMagic];
    uint64_t size = 0;
    if (!r.take(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0 || !r.get(s.sequence) ||
        !r.get(size)) {
        why = "short header";
        return false;
    }
    if (bytes.size() < sizeof(uint32_t) ||
        crc32(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() - sizeof(uint32_t)) != [&] {
            uint32_t c;
            std::memcpy(&c, bytes.data() + bytes.size() - sizeof c, sizeof c);
            return c;
        }()) {
        why = "bad CRC";
        return false;
    }
    // The first checkpoint of a fresh task gets sequence 1, because zv_ckpt_point adds one to a
    // count that starts at 0.
    if (s.sequence == 0) {
        why = "wrong sequence 0";
        return false;
    }
    for (SavedFd& f : s.fds) {
        uint32_t len = 0;
        if (!r.get(f.fd) || !r.get(f.flags) || !r.get(f.offset) || !r.get(len) || len > 4096 ||
            bytes.size() - r.at < len) {
            why = "short descriptor record";
            return false;
        }
        f.path.assign(bytes.data() + r.at, len);
        r.at += len;
    }
    // The size limit comes first, so the addition cannot overflow. The match must be exact: after
    // an 84-byte head, a region of 100 bytes needs a file of 188, and extra bytes are refused too.
    if (size > kMaxRegion || bytes.size() - r.at != size + sizeof(uint32_t)) {
        why = "region size does not match the file";
        return false;
    }
    s.region.assign(bytes.begin() + static_cast<long>(r.at), bytes.begin() + static_cast<long>(r.at + size));
    return true;
}

int writeFile(const std::string& path, const Snapshot& s) {
    return writeRegion(path, s.sequence, s.fds, s.region.data(), s.region.size());
}

// All writing goes to the temporary name, so until the rename a file already at path stays as it
// was. Returns 0 or the first errno met.
int writeRegion(const std::string& path, uint64_t sequence, const SavedFd (&fds)[3], const void* region,
                size_t size) {
    std::string tmp = path + ".tmp";
    // A leftover of an interrupted write (the directory is the owner's, mode 0700).
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    std::string head = encodeHead(sequence, fds, size);
    const auto* bytes = static_cast<const unsigned char*>(region);
    uint32_t crc = crc32(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    int e = writeAll(fd, head.data(), head.size());
    // The region goes in pieces that fit the cache: each is summed and written while
    // its bytes are still there, and its write-back starts at once, so the final
    // fsync only waits for the tail.
    off_t written = static_cast<off_t>(head.size());
    // A region of 10 MiB goes out as 4, 4 and 2 MiB; an empty one skips the loop and the CRC
    // covers the head alone.
    for (size_t at = 0; !e && at < size;) {
        size_t n = std::min(kPiece, size - at);
        crc = crc32(bytes + at, n, crc);
        e = writeAll(fd, reinterpret_cast<const char*>(bytes + at), n);
        // The result is ignored because this only starts the write-back early; the fsync below is
        // the call that decides.
        if (!e) ::sync_file_range(fd, written, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
        written += static_cast<off_t>(n);
        at += n;
    }
    if (!e) e = writeAll(fd, reinterpret_cast<const char*>(&crc), sizeof crc);
    // Must come before the rename, or a crash could leave the final name on a file whose data
    // never reached the disk.
    if (!e && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && !e) e = errno;
    if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e) {
        ::unlink(tmp.c_str());
        return e;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Syncing the directory makes the rename itself last. A failure here is not reported, as the
    // new file is already in place.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return 0;
}

bool readFile(const std::string& path, Snapshot& s, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) bytes.append(buf, static_cast<size_t>(n));
    // The loop ends with n at 0 for end of file or below 0 for an error; errno is saved before
    // close can change it.
    int e = n < 0 ? errno : 0;
    ::close(fd);
    if (e) {
        why = std::strerror(e);
        return false;
    }
    return decode(bytes, s, why);
}

std::string fileName(const std::string& base, int index) { return base + "/ckpt_" + std::to_string(index); }

// Leaves out untouched unless it returns 0 or 1. For example, with sequences 7 and 8 both whole
// the file with 8 wins; if that one is damaged, 7 is taken and a note names the other.
int newestWhole(const std::string& base, size_t want, Snapshot& out, std::string& notes) {
    Snapshot got[2];
    bool ok[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        std::string f = fileName(base, i), why;
        struct stat st;
        // A file that is not there is normal, for instance after the first checkpoint, and adds no
        // note.
        if (::lstat(f.c_str(), &st) != 0) continue;
        ok[i] = readFile(f, got[i], why);
        if (ok[i] && got[i].region.size() != want) {
            ok[i] = false;
            why = "region of " + std::to_string(got[i].region.size()) + " bytes, " + std::to_string(want) +
                  " expected";
        }
        if (!ok[i]) notes += "checkpoint file " + f + " is not usable: " + why + "\n";
    }
    // Equal sequences give no way to tell which state is newer, so neither file is used.
    if (ok[0] && ok[1] && got[0].sequence == got[1].sequence) {
        notes += "checkpoint files " + fileName(base, 0) + " and " + fileName(base, 1) +
                 " have the same sequence " + std::to_string(got[0].sequence) + "\n";
        return -1;
    }
    int pick = -1;
    if (ok[0] && ok[1])
        pick = got[1].sequence > got[0].sequence ? 1 : 0;
    else if (ok[0] || ok[1])
        pick = ok[0] ? 0 : 1;
    if (pick >= 0) out = std::move(got[pick]);
    return pick;
}

}  // namespace zvckpt
