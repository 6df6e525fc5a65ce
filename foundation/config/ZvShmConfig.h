// The configuration segment: one System V shared-memory segment and a one-semaphore
// set under the same key. The writer (the configurator, as root) holds the semaphore
// while it writes; readers take no lock: they copy the segment and accept the copy
// only when its generation was even and unchanged and every checksum matches.
// Layout (host byte order, see docs/configuration.md): header, directory of up to
// 16 buffers {type, offset, length, crc}, source data, buffers.
// Mode 0700: not yet completely written; 0744: complete.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "config/ZvStanza.h"

class ZvShmConfig {
public:
    enum attach_type { ATTACH_EXISTING = 0, ATTACH_CREATE = 1 };
    static constexpr uint32_t FORMAT_VERSION = 1;
    static constexpr int MAX_BUFFERS = 16;
    static constexpr int MODE_NEW = 0700;
    static constexpr int MODE_COMPLETE = 0744;

    // ATTACH_CREATE makes the segment (mode 0700) and its semaphore when absent and
    // throws ZvError* on failure; ATTACH_EXISTING only looks the segment up
    // (exists() tells whether it was found). The last two arguments are unused (0).
    ZvShmConfig(int key, attach_type how, int = 0, int = 0);
    // Detaches and gives the semaphore back when this object holds it.
    ~ZvShmConfig();
    ZvShmConfig(const ZvShmConfig&) = delete;
    ZvShmConfig& operator=(const ZvShmConfig&) = delete;

    int key() const { return key_; }
    int shmId() const { return shmid_; }
    int semId() const { return semid_; }
    bool exists() const { return shmid_ >= 0; }

    // Semaphore (writers). Throws ZvError* after 60 s or on failure.
    void lock();
    void unlock();
    bool locked() const { return locked_; }

    // Maps the segment (writers read-write, others read-only). Throws on failure.
    void attachShm();
    void detachShm();

    // Non-zero when the segment is one of this system's configuration segments.
    int verifyShm();
    // 0 when the permissions were read.
    int getShmPerm(struct ipc_perm& perm);
    int setShmMode(int mode);
    // Processes attached, -1 on failure.
    int attachCount();

    // Writing: updateConfigSourceData plans the layout for these buffers (resizing the
    // segment when needed) and writes the source data; writeBuffer then fills each slot;
    // the write is published when the last planned buffer is written. 0 or throws.
    int updateConfigSourceData(const std::vector<uint8_t>& sourceData,
                               const std::vector<std::vector<uint8_t>>& buffers);
    int writeBuffer(const std::vector<uint8_t>& buffer, ZV_Type type);

    // Reading: a consistent copy of the source data and buffers (in directory order,
    // with their types). 1 on success; 0 when the segment is absent, incomplete,
    // foreign or damaged (why says which).
    struct Snapshot {
        uint32_t generation = 0;
        std::vector<uint8_t> sourceData;
        std::vector<int> types;
        std::vector<std::vector<uint8_t>> buffers;
    };
    int read(Snapshot& out, const char** why = nullptr);
    // Generation of the mapped segment (0 when not attached).
    uint32_t generation();

private:
    struct Header;
    void create(size_t size);
    Header* header() const;

    int key_;
    int shmid_ = -1;
    int semid_ = -1;
    bool locked_ = false;
    bool writer_ = false;
    void* addr_ = nullptr;
    size_t size_ = 0;
    // planned write
    std::vector<std::vector<uint8_t>> pending_;
    std::vector<int> planned_;
    int written_ = 0;
};
