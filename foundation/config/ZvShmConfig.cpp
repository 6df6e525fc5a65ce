/*
 * Publishes the encoded configuration in a System V shared memory segment and lets other processes
 * take checked copies of it. A writer locks the semaphore, calls updateConfigSourceData() to lay
 * out the segment and store the source data, then calls writeBuffer() once per buffer in the same
 * order; the last of these calls publishes. Readers take no lock: read() copies the data between
 * two looks at the generation word and starts over if it moved. Since read() also refuses a
 * segment whose permission bits are not MODE_COMPLETE, the mode has to be set through setShmMode()
 * before readers get anything.
 */
#include "config/ZvShmConfig.h"

#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/dprintf.h"
#include "config/ZvConfigCodec.h"
#include "config/ZvConfigError.h"

// This is the layout at the start of the segment, shared between processes, so any change to a
// field needs a new FORMAT_VERSION. Offsets count from the start of the segment.
struct ZvShmConfig::Header {
    char magic[8];        // "ZVCFGSHM"
    uint32_t version;     // FORMAT_VERSION
    uint32_t headerSize;  // sizeof(Header)
    uint64_t segmentSize;
    uint32_t generation;  // odd while a write is in progress
    uint32_t count;       // directory entries in use
    uint32_t sourceOffset;
    uint32_t sourceLength;
    uint32_t sourceCrc;
    uint32_t reserved;
    struct Entry {
        int32_t type;
        uint32_t offset;
        uint32_t length;
        uint32_t crc;
    } dir[MAX_BUFFERS];
    uint32_t headerCrc;  // CRC of the bytes before this field, generation counted as 0
};

// Orders the segment's data against its generation word for readers in other
// processes. ThreadSanitizer has no model of fences; its builds use a
// sequentially consistent access instead, which is enough inside one process.
static inline void fullFence() {
#if defined(__SANITIZE_THREAD__)
    static volatile int sink;
    __atomic_load_n(&sink, __ATOMIC_SEQ_CST);
#else
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

namespace {
constexpr char kMagic[8] = {'Z', 'V', 'C', 'F', 'G', 'S', 'H', 'M'};
constexpr size_t kMinSize = 64 * 1024;

[[noreturn]] void sysFail(const char* op, const char* call, int key) {
    // Saved first, because the calls that build the message may change errno.
    int e = errno;
    zv::throwConfigError(
        string::format("%s: Error occurs while invoking %s on key 0x%08x! errno = %d [%s].\n", op, call,
                       static_cast<unsigned>(key), e, std::strerror(e)));
}

// CRC of the first n header bytes with the generation word (at genOff) counted as 0,
// so that publishing only flips the generation.
uint32_t headerCrc(const void* h, size_t n, size_t genOff) {
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(h), static_cast<const uint8_t*>(h) + n);
    std::memset(copy.data() + genOff, 0, 4);
    return zv::crc32(copy.data(), copy.size());
}

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16 and 0 stays 0, so an empty buffer takes
// no room and shares its offset with the next one.
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }
}  // namespace

ZvShmConfig::ZvShmConfig(int key, attach_type how, int, int) : key_(key) {
    writer_ = how == ATTACH_CREATE;
    // Size 0 without IPC_CREAT only looks up an existing segment. A reader that finds none keeps a
    // negative shmid_, which the other methods report later; the constructor does not throw for
    // it.
    shmid_ = shmget(key, 0, 0);
    if (writer_) {
        if (shmid_ < 0) {
            if (errno != ENOENT) sysFail(__PRETTY_FUNCTION__, "shmget", key);
            create(kMinSize);
        }
        // IPC_EXCL tells who made the semaphore, and only its maker sets it to 1. Setting it again
        // on an existing one would release a lock that another writer holds.
        semid_ = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (semid_ >= 0) {
            if (semctl(semid_, 0, SETVAL, 1) < 0) sysFail(__PRETTY_FUNCTION__, "semctl", key);
        } else if (errno == EEXIST) {
            semid_ = semget(key, 1, 0);
            if (semid_ < 0) sysFail(__PRETTY_FUNCTION__, "semget", key);
        } else {
            sysFail(__PRETTY_FUNCTION__, "semget", key);
        }
    } else {
        semid_ = semget(key, 0, 0);
    }
}

ZvShmConfig::~ZvShmConfig() {
    detachShm();
    if (locked_) unlock();
}

void ZvShmConfig::create(size_t size) {
    shmid_ = shmget(key_, size, IPC_CREAT | IPC_EXCL | MODE_NEW);
    if (shmid_ < 0) sysFail(__PRETTY_FUNCTION__, "shmget", key_);
}

void ZvShmConfig::lock() {
    if (locked_) return;
    if (semid_ < 0)
        zv::throwConfigError(string::format("%s: no semaphore for key 0x%08x.\n", __PRETTY_FUNCTION__, key_));
    // With SEM_UNDO the kernel gives the unit back if the process dies while holding the lock, so
    // later writers are not shut out.
    struct sembuf op = {0, -1, SEM_UNDO};
    struct timespec limit = {60, 0};
    // A signal restarts the wait with the full 60 seconds, as limit is not reduced. Running out of
    // time raises the error with EAGAIN.
    while (semtimedop(semid_, &op, 1, &limit) < 0) {
        if (errno == EINTR) continue;
        sysFail(__PRETTY_FUNCTION__, "semop", key_);
    }
    locked_ = true;
}

void ZvShmConfig::unlock() {
    if (!locked_) return;
    struct sembuf op = {0, 1, SEM_UNDO};
    semop(semid_, &op, 1);
    locked_ = false;
}

void ZvShmConfig::attachShm() {
    if (addr_) return;
    if (shmid_ < 0) {
        // No system call has failed here, so errno is set by hand for sysFail() to report.
        errno = ENOENT;
        sysFail(__PRETTY_FUNCTION__, "shmat", key_);
    }
    struct shmid_ds ds;
    if (shmctl(shmid_, IPC_STAT, &ds) < 0) sysFail(__PRETTY_FUNCTION__, "shmctl", key_);
    void* p = shmat(shmid_, nullptr, writer_ ? 0 : SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) sysFail(__PRETTY_FUNCTION__, "shmat", key_);
    addr_ = p;
    size_ = ds.shm_segsz;
}

void ZvShmConfig::detachShm() {
    if (!addr_) return;
    shmdt(addr_);
    addr_ = nullptr;
    size_ = 0;
}

ZvShmConfig::Header* ZvShmConfig::header() const { return static_cast<Header*>(addr_); }

// Checks identity only (magic, version and sizes), not the checksums or the generation; read()
// does that. Returns 1 or 0, and leaves the segment attached only if it was so before.
int ZvShmConfig::verifyShm() {
    bool mine = false;
    if (!addr_) {
        if (shmid_ < 0) return 0;
        try {
            attachShm();
        } catch (ZvError&) {
            return 0;
        }
        mine = true;
    }
    int ok = 0;
    if (size_ >= sizeof(Header)) {
        const Header* h = header();
        ok = std::memcmp(h->magic, kMagic, sizeof kMagic) == 0 && h->version == FORMAT_VERSION &&
             h->headerSize == sizeof(Header) && h->segmentSize == size_;
    }
    // A segment made by a writer and not yet written carries only zeros; it is ours
    // when the writer's semaphore stands beside it.
    if (!ok && (writer_ || semid_ >= 0) && size_ >= sizeof(Header)) {
        static const Header zero{};
        ok = std::memcmp(header(), &zero, sizeof(Header)) == 0;
    }
    if (mine) detachShm();
    return ok;
}

int ZvShmConfig::getShmPerm(struct ipc_perm& perm) {
    struct shmid_ds ds;
    if (shmid_ < 0 || shmctl(shmid_, IPC_STAT, &ds) < 0) return -1;
    perm = ds.shm_perm;
    return 0;
}

int ZvShmConfig::setShmMode(int mode) {
    struct shmid_ds ds;
    if (shmid_ < 0 || shmctl(shmid_, IPC_STAT, &ds) < 0) return -1;
    // Replaces the nine permission bits and keeps the others. IPC_SET also takes owner and group
    // from ds, which is why IPC_STAT has to fill it first.
    ds.shm_perm.mode = static_cast<unsigned short>((ds.shm_perm.mode & ~0777) | (mode & 0777));
    return shmctl(shmid_, IPC_SET, &ds) < 0 ? -1 : 0;
}

int ZvShmConfig::attachCount() {
    struct shmid_ds ds;
    if (shmid_ < 0 || shmctl(shmid_, IPC_STAT, &ds) < 0) return -1;
    return static_cast<int>(ds.shm_nattch);
}

int ZvShmConfig::updateConfigSourceData(const std::vector<uint8_t>& sourceData,
                                        const std::vector<std::vector<uint8_t>>& buffers) {
    if (!writer_ || !locked_)
        zv::throwConfigError(string::format("%s: segment not locked for writing.\n", __PRETTY_FUNCTION__));
    if (buffers.size() > MAX_BUFFERS)
        zv::throwConfigError(string::format("%s: too many buffers.\n", __PRETTY_FUNCTION__));
    size_t need = align8(sizeof(Header)) + align8(sourceData.size());
    for (const auto& b : buffers) need += align8(b.size());
    // Offsets and lengths are stored in 32 bits, so a larger total could not be described by the
    // header.
    if (need > 0xFFFFFFF0u)
        zv::throwConfigError(string::format("%s: configuration too large.\n", __PRETTY_FUNCTION__));
    attachShm();
    if (need > size_) {
        // Replace the segment by a larger one under the same key. Readers still mapping
        // the old one keep a consistent copy until they detach.
        int oldId = shmid_;
        detachShm();
        // Removal frees the key at once, so create() can use it again with IPC_EXCL, while the
        // memory lives on until the last reader detaches. The new segment starts with MODE_NEW and
        // generation 0.
        if (shmctl(oldId, IPC_RMID, nullptr) < 0) sysFail(__PRETTY_FUNCTION__, "shmctl", key_);
        create(std::max(need * 2, kMinSize));
        attachShm();
    }
    Header* h = header();
    uint32_t gen = __atomic_load_n(&h->generation, __ATOMIC_ACQUIRE);
    // An odd generation keeps readers out before any byte changes. Using "| 1" rather than "+ 1"
    // copes with an interrupted write: 4 becomes 5, a leftover 5 stays 5, and both are published
    // as 6.
    __atomic_store_n(&h->generation, gen | 1u, __ATOMIC_RELEASE);
    fullFence();

    std::memcpy(h->magic, kMagic, sizeof kMagic);
    h->version = FORMAT_VERSION;
    h->headerSize = sizeof(Header);
    h->segmentSize = size_;
    h->count = 0;
    size_t off = align8(sizeof(Header));
    h->sourceOffset = static_cast<uint32_t>(off);
    h->sourceLength = static_cast<uint32_t>(sourceData.size());
    h->sourceCrc = zv::crc32(sourceData.data(), sourceData.size());
    if (!sourceData.empty())
        std::memcpy(static_cast<char*>(addr_) + off, sourceData.data(), sourceData.size());
    off += align8(sourceData.size());
    planned_.clear();
    for (size_t i = 0; i < buffers.size(); ++i) {
        // Only the place is reserved here. writeBuffer() fills in type, data and checksum, and
        // planned_ keeps the sizes it must match.
        h->dir[i].type = -1;
        h->dir[i].offset = static_cast<uint32_t>(off);
        h->dir[i].length = static_cast<uint32_t>(buffers[i].size());
        h->dir[i].crc = 0;
        planned_.push_back(static_cast<int>(buffers[i].size()));
        off += align8(buffers[i].size());
    }
    written_ = 0;
    return 0;
}

int ZvShmConfig::writeBuffer(const std::vector<uint8_t>& buffer, ZV_Type type) {
    // A buffer of another size would run into its neighbour or leave the entry's length wrong, so
    // sizes must arrive exactly as planned. For planned sizes 100 and 40, a first call with 40
    // bytes throws.
    if (!addr_ || written_ >= static_cast<int>(planned_.size()) ||
        planned_[written_] != static_cast<int>(buffer.size()))
        zv::throwConfigError(string::format("%s: buffer %d does not match the planned layout.\n",
                                            __PRETTY_FUNCTION__, written_));
    Header* h = header();
    Header::Entry& e = h->dir[written_];
    if (!buffer.empty()) std::memcpy(static_cast<char*>(addr_) + e.offset, buffer.data(), buffer.size());
    e.type = type;
    e.crc = zv::crc32(buffer.data(), buffer.size());
    ++written_;
    if (written_ == static_cast<int>(planned_.size())) {
        // Set before the checksum is taken, since the header checksum covers count.
        h->count = static_cast<uint32_t>(written_);
        h->headerCrc = headerCrc(h, offsetof(Header, headerCrc), offsetof(Header, generation));
        // Makes data and checksums visible before the even generation that tells readers they may
        // use them.
        fullFence();
        uint32_t gen = __atomic_load_n(&h->generation, __ATOMIC_ACQUIRE);
        __atomic_store_n(&h->generation, gen + 1, __ATOMIC_RELEASE);  // odd -> even: published
    }
    return 0;
}

uint32_t ZvShmConfig::generation() {
    // 0 also stands for "not attached" and for a segment never written.
    if (!addr_ || size_ < sizeof(Header)) return 0;
    return __atomic_load_n(&header()->generation, __ATOMIC_ACQUIRE);
}

int ZvShmConfig::read(Snapshot& out, const char** why) {
    const char* dummy;
    if (!why) why = &dummy;
    if (shmid_ < 0) {
        *why = "no configuration segment";
        return 0;
    }
    struct ipc_perm perm;
    if (getShmPerm(perm) != 0) {
        *why = "the configuration segment cannot be inspected";
        return 0;
    }
    if ((perm.mode & 0777) != MODE_COMPLETE) {
        *why = "the configuration segment is not completely written";
        return 0;
    }
    bool mine = !addr_;
    if (mine) {
        try {
            attachShm();
        } catch (ZvError&) {
            *why = "the configuration segment cannot be attached";
            return 0;
        }
    }
    int result = 0;
    *why = "the configuration segment is not a configuration segment";
    // Sleeps of 5 ms over at most 200 attempts limit the wait for a writer to about a second.
    for (int attempt = 0; attempt < 200 && size_ >= sizeof(Header); ++attempt) {
        const Header* live = header();
        uint32_t g1 = __atomic_load_n(&live->generation, __ATOMIC_ACQUIRE);
        if (g1 & 1u) {
            *why = "the configuration segment is being written";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        Header h;
        // All checks use this private copy, because the live header may change between a check and
        // its use.
        std::memcpy(&h, live, sizeof h);
        bool foreign = std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != FORMAT_VERSION ||
                       h.headerSize != sizeof(Header);
        bool ok = !foreign && h.segmentSize == size_ && h.count <= MAX_BUFFERS &&
                  headerCrc(&h, offsetof(Header, headerCrc), offsetof(Header, generation)) == h.headerCrc;
        // Compares by subtraction because off + len could wrap in 32 bits: 0xFFFFFFF0 + 0x20 gives
        // 0x10, which would seem to fit.
        auto inside = [&](uint32_t off, uint32_t len) { return off <= size_ && len <= size_ - off; };
        Snapshot s;
        if (ok && inside(h.sourceOffset, h.sourceLength)) {
            const uint8_t* base = static_cast<const uint8_t*>(addr_);
            s.sourceData.assign(base + h.sourceOffset, base + h.sourceOffset + h.sourceLength);
            ok = zv::crc32(s.sourceData.data(), s.sourceData.size()) == h.sourceCrc;
            for (uint32_t i = 0; ok && i < h.count; ++i) {
                const auto& e = h.dir[i];
                ok = inside(e.offset, e.length);
                if (!ok) break;
                s.types.push_back(e.type);
                s.buffers.emplace_back(base + e.offset, base + e.offset + e.length);
                ok = zv::crc32(s.buffers.back().data(), e.length) == e.crc;
            }
        } else {
            ok = false;
        }
        fullFence();
        uint32_t g2 = __atomic_load_n(&live->generation, __ATOMIC_ACQUIRE);
        if (g1 != g2) continue;  // rewritten while copying: try again
        // Judged only after the generation proved unchanged, so a copy mixed from two writes is
        // retried and not reported as a checksum failure.
        if (!ok) {
            *why = foreign ? "the segment is not a configuration segment of this format"
                           : "the configuration segment fails its checksums";
            break;
        }
        s.generation = g1;
        // out is touched only here, so a failed read leaves the caller's snapshot as it was.
        out = std::move(s);
        result = 1;
        break;
    }
    if (mine) detachShm();
    return result;
}
