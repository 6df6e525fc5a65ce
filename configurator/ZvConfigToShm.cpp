/*
 * Loads the configuration from a database, files or a configuration server and publishes it in a
 * System V shared memory segment. read() drives the main path: it locks a segment under a usable
 * key, fetches the raw data, refines it into objects and copies the encoded buffers. The flags of
 * masterConfig() choose the source, and flags_ decides whether raw buffers are also sent out. Raw
 * buffers must leave before refinement, and refinement must precede the copy. A separate path
 * finds the running master through /proc and signals it, or removes the segments when none runs.
 */
#include "ZvConfigToShm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "ConfigServerTx.h"
#include "base/dprintf.h"
#include "cmds/ConfigCmds.h"
#include "config/ZvConfigError.h"
#include "config/ZvConfigStats.h"
#include "config/ZvShmConfig.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"

namespace {
// Owns the segment while read() works, so an exception also detaches, unlocks and deletes it.
// drop() can be called early and repeatedly, because it clears seg and returns at once on null.
struct Held {
    ZvShmConfig* seg = nullptr;
    ~Held() { drop(); }
    void drop() {
        if (!seg) return;
        seg->detachShm();
        seg->unlock();
        delete seg;
        seg = nullptr;
    }
};
}  // namespace

// Works in stages around held.seg: once the up-to-date test has dropped it, a null pointer means
// there is nothing to write, and the later stages check it to decide where the run ends.
int ZvConfigToShm::read() {
    ZvMasterConfig* m = masterConfig();
    if (!m) {
        dprintfx(D_ALWAYS, "%s\n", masterError().c_str());
        zv::throwConfigError(
            string::format("%s: Unable to obtain master configuration data.\n", dprintf_command()));
    }
    key_t firstKey = firstShmKey();
    key_t key = firstKey;
    unsigned counter = 1;
    bool keyChanged = false;
    Held held;
    // The next candidate key; the counter bounds the candidates, so that a machine
    // full of foreign or broken segments cannot loop forever.
    const char* const fn = __PRETTY_FUNCTION__;  // the lambda's own would name the lambda
    auto nextKey = [&] {
        // The rejected segment is released before its key is replaced, so one segment at most is
        // held at a time.
        held.drop();
        ++counter;
        // The counter starts at 1 and is raised before this test, so the generated candidates run
        // from 2 to 254 and 255 ends the search with an error. Together with the first key, up to
        // 254 keys are tried.
        if ((counter & 0xFF) >= 255) {
            std::fputs("Reach the max retry count of generate shm key!\n", stderr);
            zv::throwConfigError(string::format("%s: Reach the max retry count of generate shm key!", fn));
        }
        key = generateShmKey(static_cast<unsigned char>(counter));
        keyChanged = true;
    };
    for (;;) {
        try {
            // Stored in held.seg before lock() and attachShm() run, so that nextKey() has an
            // object to release when either of them throws.
            held.seg = new ZvShmConfig(key, ZvShmConfig::ATTACH_CREATE, 0, 0);
            held.seg->lock();
            held.seg->attachShm();
        } catch (ZvError& e) {
            e.explain(D_ALWAYS);
            nextKey();
            continue;
        }
        if (held.seg->verifyShm()) break;
        // A foreign segment under this key: try the next candidate.
        dprintfx(D_CONFIG, "The shm under key 0x%08x is not a configuration segment; trying the next key.\n",
                 static_cast<unsigned>(key));
        nextKey();
    }

    struct ipc_perm perm;
    // Other segments of this configuration are cleared only when this one has mode 0700 exactly
    // and ZORV_CONFIG is not set. The key in use is passed as the one to keep, and a ZvError from
    // the clearing does not stop the load.
    if (held.seg->getShmPerm(perm) == 0 && (perm.mode & 0777) == 0700 &&
        !ZvMasterConfig::getenv("ZORV_CONFIG")) {
        try {
            deleteShm(key, nullptr, nullptr);
        } catch (ZvError&) {
        }
    }

    if (m->flags & ZvMasterConfig::DB_SOURCE) {
        if (!initDBConnectionPool(m->dsn, 10, 20)) std::exit(1);
    }

    // A current segment is released at once. With OPT_R or OPT_P the load still goes on, but
    // held.seg is now null, which keeps the last stage from writing.
    if (isUpToDate(held.seg)) {
        held.drop();
        if (!(flags_ & (OPT_R | OPT_P))) return 0;
    }

    try {
        if (m->flags & ZvMasterConfig::DB_SOURCE) {
            // The stale schema is remembered here and raised after the read, so an error from the
            // read itself is reported first.
            bool stale = verifyDBVersion() < 0;
            getRawConfigFromDB(nullptr);
            if (stale)
                throw ZvError(D_ALWAYS | D_NLS, 1, nullptr, 59, 19,
                              "%1$s: 2544-019 The Zorvane database schema is not current. Run the "
                              "zvdbupdate command to install the current schema.\n",
                              dprintf_command());
        } else if (m->flags & ZvMasterConfig::FILE_SOURCE) {
            getRawConfigFromFiles();
        } else if (m->flags & ZvMasterConfig::SERVER_SOURCE) {
            getRawConfigFromServer();
        } else {
            zv::throwConfigError(string::format("%s: Wrong source type.\n", __PRETTY_FUNCTION__));
        }
    } catch (...) {
        held.drop();
        throw;
    }

    if (flags_ & OPT_R) {
        // Raw buffers travel before refinement; the reader refines them itself.
        splitGlobalStrings();
        rawBuffers = prepareRawConfigBuffers();
        if (sendRaw) sendRaw(rawBuffers);
        rawBuffers.clear();
    }
    // With no segment to write, only OPT_P still needs the refined objects; a run with OPT_R alone
    // is done once its raw buffers are sent.
    if (!held.seg && !(flags_ & OPT_P)) return 0;

    refineConfigObjects();
    if (m->flags & ZvMasterConfig::DB_SOURCE) {
        process_and_check_preemption_conditions();
        process_and_check_rset_conditions();
        if (flags_ & OPT_S) {
            string local = ZvNetProcess::localHostName();
            registerHost(local.c_str(), local.c_str());
        }
    }
    if (!held.seg) return 0;

    std::unique_ptr<ZvConfigStats> stats(getConfigStats());
    // Saved only when the first key was rejected, so that the file at m->path names the key of the
    // segment that is filled here.
    if (keyChanged) saveShmKey(key, m->path);
    localChangeBits();
    copyToSharedSegment(stats.get(), held.seg);
    held.drop();
    return 0;
}

// Needs two passes in this order: the sweep may visit the local machine too, and would wipe its
// marks if they were set first. Machines that are not a ZvMachine are passed over by the cast, and
// an unknown local host simply gets no marks.
int ZvConfigToShm::localChangeBits() {
    static const int kLocalFields[] = {25033, 25005, 25053, 25073, 25086};
    Machine::forEachMachine([](Machine* m) {
        if (ZvMachine* zm = dynamic_cast<ZvMachine*>(m))
            for (int f : kLocalFields) zm->unmarkChanged(f);
    });
    string local = ZvNetProcess::localHostName();
    if (ZvMachine* me = dynamic_cast<ZvMachine*>(Machine::get_machine(local.c_str())))
        for (int f : kLocalFields) me->markChanged(f);
    return 0;
}

// Buffers and types pair up by index: b[0] is written as ZV_ClassType and b[5] as ZV_ClusterType.
// The order here must therefore stay in step with the order prepareShmBuffers() produces. Null
// stats are accepted and stored as an empty encoding.
int ZvConfigToShm::copyToSharedSegment(ZvConfigStats* stats, ZvShmConfig* segment) {
    Buffers b = prepareShmBuffers(CMD_ConfigShm);
    static const ZV_Type types[SHM_BUFFERS] = {ZV_ClassType,    ZV_UserType,         ZV_GroupType,
                                               ZV_MClusterType, ZV_MachineGroupType, ZV_ClusterType};
    segment->updateConfigSourceData(stats ? stats->encode() : std::vector<uint8_t>(), b);
    for (int i = 0; i < SHM_BUFFERS; ++i) segment->writeBuffer(b[i], types[i]);
    // Comes after the last writeBuffer(), so the segment is not marked complete while its buffers
    // are still being filled.
    if (segment->setShmMode(ZvShmConfig::MODE_COMPLETE) != 0)
        zv::throwConfigError(string::format("%s: cannot set the mode of the segment: %s\n",
                                            __PRETTY_FUNCTION__, std::strerror(errno)));
    return 0;
}

// Edits the whole text in memory: one old key line is erased and the new one goes to the end. For
// lines A = 1, ZorvConfigShmKey = 5, B = 2 and key 9, the file becomes A = 1, B = 2,
// ZorvConfigShmKey = 9. An unreadable or absent file counts as empty text.
int ZvConfigToShm::saveShmKey(int key, const string& path) {
    std::string text;
    {
        std::ifstream in(path.c_str(), std::ios::binary);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            text = ss.str();
        }
    }
    size_t at = text.find("ZorvConfigShmKey =");
    if (at == std::string::npos) {
        // Any spacing, but not the key-base keyword.
        size_t from = 0;
        // 20 is the length of ZorvConfigShmKeyBase. A hit on that longer keyword is stepped over
        // by one character and the search continues, so the key-base line survives.
        while ((at = text.find("ZorvConfigShmKey", from)) != std::string::npos &&
               text.compare(at, 20, "ZorvConfigShmKeyBase") == 0)
            from = at + 1;
    }
    if (at != std::string::npos) {
        // The newline is erased with the line, hence the + 1; a key line that ends the file
        // without a newline is erased up to the end of the text.
        size_t nl = text.find('\n', at);
        text.erase(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    }
    // Without this, a file whose last line lacks a newline would get the key glued to that line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += string::format("ZorvConfigShmKey = %d\n", key).c_str();

    struct stat st;
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // The temporary file sits beside the target because rename() cannot cross file systems. Within
    // one it replaces the target in a single step, so a reader sees either the old text or the
    // new.
    string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.mutable_data());
    bool ok = fd >= 0;
    if (ok) {
        // mkstemp() creates the file with mode 0600, so the mode of the file being replaced, or
        // 0644 for a new one, is set explicitly.
        fchmod(fd, mode);
        const char* p = text.data();
        size_t n = text.size();
        // write() may take less than asked: with n at 100 and w at 60, the next turn writes the
        // remaining 40. An interrupted call is repeated, and any other failure or a zero result
        // ends the loop.
        while (ok && n) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                ok = false;
            else {
                p += w;
                n -= static_cast<size_t>(w);
            }
        }
        // The data is forced to disk before the rename, so a crash cannot leave the real name on a
        // file whose contents were never stored. close() is checked too, since it can report a
        // delayed write error.
        if (ok && fsync(fd) != 0) ok = false;
        if (::close(fd) != 0) ok = false;
        if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
        if (!ok) ::unlink(tmp.c_str());
    }
    if (!ok) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot save the segment key %d in %s: %s\n", dprintf_command(), key,
                 path.c_str(), std::strerror(e));
        return -1;
    }
    return 0;
}

// Starts from RAW_BUFFERS empty entries, has the transaction run on them and decodes the result
// with readBuffers(). The entries are emptied again after decoding, or when it raises a ZvError,
// so read() builds them anew with prepareRawConfigBuffers() if OPT_R has to send them.
int ZvConfigToShm::getRawConfigFromServer() {
    rawBuffers.assign(RAW_BUFFERS, {});
    if (getBufferFromServer() != 0)
        zv::throwConfigError(
            string::format("%s: No Zorvane daemon is available on the configuration hosts to provide "
                           "configuration data for this node.\n",
                           dprintf_command()));
    try {
        readBuffers(rawBuffers);
    } catch (ZvError& raised) {
        rawBuffers.assign(RAW_BUFFERS, {});
        // The decoding error is moved into a new ZvError and handed over with the general message,
        // so the cause is not lost.
        throw zv::configError(
            string::format("%s: Failed to read configuration data from raw configuration buffers.\n",
                           dprintf_command()),
            new ZvError(std::move(raised)));
    }
    // The two stanzas are combined bit by bit, so 0 and 1 give 1; the result is used for the log
    // line only.
    int nameServer = intValue(get_stanza("default", ZV_MachineGroupType), "NAME_SERVER") |
                     intValue(get_stanza("default", ZV_MachineType), "NAME_SERVER");
    dprintfx(D_CONFIG, "name server is configured to %d in raw buffer.\n", nameServer);
    rawBuffers.assign(RAW_BUFFERS, {});
    return 0;
}

int ZvConfigToShm::getBufferFromServer() {
    ZvMasterConfig* m = masterConfig();
    if (!m) return -1;
    // No delete follows here because sendTransactionToConfigServer() takes the transaction over.
    RawConfigOutboundConfiguratorTx* tx = new RawConfigOutboundConfiguratorTx(rawBuffers, m->servers);
    return sendTransactionToConfigServer(tx);
}

// Holds its own reference across deliver() and gives it up before returning, so a caller must not
// touch tx afterwards, whatever the result.
int ZvConfigToShm::sendTransactionToConfigServer(ZvConfigOutboundTx* tx) {
    static const char* const kSig = "int ZvConfigToShm::sendTransactionToConfigServer(ZvConfigOutboundTx*)";
    ZvMasterConfig* m = masterConfig();
    dprintfx(D_CONFIG, "There are %d machine(s).\n", tx->serverCount());
    // Replaces the limit of one try per server. With 2 servers, 5 attempts give the first three
    // sends and the second two; with 8 servers, the last three are not reached.
    if (flags_ & OPT_S) tx->setAttemptLimit(STRICT_ATTEMPTS);
    tx->get_ref(kSig);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kSig,
             static_cast<void*>(tx), tx->display_ref());
    // Without a master configuration the port is -1, which deliver() turns into
    // DEFAULT_SERVICE_PORT.
    int delivered = tx->serverCount() > 0 ? tx->deliver(m ? m->servicePort : -1) : 0;
    // The new count is worked out as one less and logged before the release, because tx may no
    // longer exist after it.
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", kSig,
             static_cast<void*>(tx), tx->display_ref() - 1);
    tx->rel_ref(kSig);
    if (!delivered) {
        dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n", kSig);
        return -1;
    }
    return 0;
}

int ZvConfigToShm::deregisterLocalHost() {
    ZvMasterConfig* m = masterConfig();
    if (!m) return 0;
    // Only a host that holds a configuration segment is registered.
    ZvConfig probe;
    // The segment serves as evidence only: it must be found and readFromShm() must return 1. It is
    // released before the database or a server is contacted.
    ZvShmConfig* seg = probe.getShm(D_CONFIG);
    if (!seg) return 0;
    int ok = probe.readFromShm(seg);
    probe.releaseShm(seg);
    if (ok != 1) return 0;
    if (m->flags & ZvMasterConfig::DB_SOURCE) {
        if (!hasDBConnectionPool() && !initDBConnectionPool(m->dsn, 1, 2)) std::exit(1);
        string local = ZvNetProcess::localHostName();
        dprintfx(D_CONFIG, "Deregistering host %s\n", local.c_str());
        deregisterHost(local.c_str());
        return 0;
    }
    if (m->flags & ZvMasterConfig::SERVER_SOURCE) {
        dprintfx(D_CONFIG, "Sending deregister transaction to config host\n");
        DeregisterHostTx* tx = new DeregisterHostTx(m->servers);
        tx->get_ref(__PRETTY_FUNCTION__);
        if (tx->serverCount() > 0) tx->deliver(m->servicePort);
        tx->rel_ref(__PRETTY_FUNCTION__);
        dprintfx(D_CONFIG, "Deregister transaction rc=%d\n", 1);
    }
    return 0;
}

// Walks the system's shared memory slots and picks those whose key is ours and whose contents pass
// verifyShm(). A segment that cannot be checked or locked is logged and left in place, and the
// walk goes on. If the slots cannot be listed, 0 is returned with the counters at zero.
int ZvConfigToShm::deleteShm(key_t keep, int* semaphores, int* segments) {
    if (semaphores) *semaphores = 0;
    if (segments) *segments = 0;
    // Our keys: the candidate keys of this configuration and its first key.
    std::set<key_t> ours;
    for (unsigned n = 1; n <= 254; ++n) ours.insert(generateShmKey(static_cast<unsigned char>(n)));
    ours.insert(firstShmKey());

    struct shm_info info;
    // SHM_INFO is specific to Linux and returns the highest slot index in use. SHM_STAT in the
    // loop takes such an index, not a segment id, and returns the id that the later calls need.
    int maxIndex = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    if (maxIndex < 0) {
        dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", __PRETTY_FUNCTION__,
                 errno, std::strerror(errno));
        return 0;
    }
    for (int idx = 0; idx <= maxIndex; ++idx) {
        struct shmid_ds ds;
        int shmid = shmctl(idx, SHM_STAT, &ds);
        if (shmid < 0) continue;
        key_t key = ds.shm_perm.__key;
        // Key 0 is IPC_PRIVATE, which cannot be looked up by key. As such segments are skipped
        // anyway, keep = 0 is free to mean that no segment is spared.
        if (key == 0 || key == static_cast<key_t>(0xffffffff) || key == keep || !ours.count(key)) continue;
        int semid = semget(key, 0, 0);
        // A missing semaphore set is no obstacle: the segment is then handled without locking.
        // Other errors leave the segment alone.
        if (semid < 0 && errno != ENOENT && errno != EINVAL) {
            dprintfx(D_CONFIG, "%s: Error occurs while invoking semget! errno = %d [%s].\n",
                     __PRETTY_FUNCTION__, errno, std::strerror(errno));
            continue;
        }
        dprintfx(D_CONFIG, "key: 0x%08x, sem_id = %d, shm_id = %d\n", static_cast<unsigned>(key), semid,
                 shmid);
        std::unique_ptr<ZvShmConfig> seg(new ZvShmConfig(key, ZvShmConfig::ATTACH_EXISTING, 0, 0));
        if (!seg->exists() || !seg->verifyShm()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to ZV, ignor it.\n", shmid,
                     static_cast<unsigned>(key));
            continue;
        }
        if (semid >= 0) {
            try {
                seg->lock();
            } catch (ZvError& e) {
                e.explain(D_CONFIG);
                continue;
            }
        }
        // Checked again because the segment may have changed while this process waited for the
        // lock.
        if (!seg->verifyShm()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to ZV, ignor it.\n", shmid,
                     static_cast<unsigned>(key));
            continue;
        }
        seg->setShmMode(ZvShmConfig::MODE_NEW);
        if (seg->attachCount() > 0) {
            dprintfx(D_CONFIG, "Waiting for the shm %d(0x%08x)...\n", shmid, static_cast<unsigned>(key));
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Attached processes get up to 5 seconds to detach, polled every 20 ms, so about 250
            // looks at most. Removal goes ahead even if some remain: IPC_RMID only marks the
            // segment, and the kernel frees it after the last detach.
            while (seg->attachCount() > 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (seg->attachCount() > 0)
                dprintfx(D_CONFIG,
                         "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n",
                         shmid, static_cast<unsigned>(key));
        }
        if (shmctl(shmid, IPC_RMID, nullptr) == 0) {
            if (segments) ++*segments;
        } else {
            dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n",
                     __PRETTY_FUNCTION__, errno, std::strerror(errno));
        }
        if (semid >= 0 && semctl(semid, 0, IPC_RMID) < 0) {
            dprintfx(D_CONFIG, "%s: Error occurs while invoking semctl! errno = %d [%s].\n",
                     __PRETTY_FUNCTION__, errno, std::strerror(errno));
        } else if (semaphores) {
            ++*semaphores;
        }
    }
    return 0;
}

namespace {

// Real and effective user id of a process, from /proc/PID/status; false when unknown.
bool processUids(long pid, uid_t& real, uid_t& effective) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long r = 0, e = 0;
        // The blank in the format also matches the tab that /proc writes after the label. The
        // first two numbers on that line are the real and the effective id.
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &r, &e) == 2) {
            real = static_cast<uid_t>(r);
            effective = static_cast<uid_t>(e);
            return true;
        }
    }
    return false;
}

}  // namespace

pid_t ZvConfigToShm::findMaster(const string& bin) {
    // The master is the process whose executable is exactly <BIN>/Zorv_master and that
    // runs as root: a copy that some user started is not signalled.
    string want = bin + "/Zorv_master";
    char real[PATH_MAX];
    // /proc/PID/exe shows a resolved path, so a BIN reached through a symbolic link must be
    // resolved as well or it would not match. If realpath() fails, the path is compared as
    // configured.
    if (realpath(want.c_str(), real)) want = real;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only entries that are numbers throughout: 123 passes, self converts to 0, and 12x
        // stops at the x.
        if (pid <= 0 || *end) continue;
        char link[64], exe[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
        // readlink() adds no terminating null, so one byte of the buffer is kept back for it.
        ssize_t n = readlink(link, exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        static const char kDeleted[] = " (deleted)";
        size_t len = static_cast<size_t>(n);
        // Linux appends this suffix once the file of a running program has been unlinked, for
        // example when it was replaced by a newer one. Cutting the 10 characters lets a master
        // that still runs from the old file be found.
        if (len > sizeof kDeleted - 1 && std::strcmp(exe + len - (sizeof kDeleted - 1), kDeleted) == 0)
            exe[len - (sizeof kDeleted - 1)] = '\0';
        if (want != exe) continue;
        uid_t ruid = 1, euid = 1;
        if (!processUids(pid, ruid, euid) || ruid != 0 || euid != 0) {
            dprintfx(D_CONFIG, "Process %ld runs %s but not as root; it is not the master.\n", pid,
                     want.c_str());
            continue;
        }
        found = static_cast<pid_t>(pid);
        break;
    }
    closedir(d);
    return found;
}

// Repeats the loading part of read() without touching a segment, because BIN is taken from the
// cluster after refinement. A database that cannot be opened is reported through why, where read()
// would end the process, so that updateShm() can say that nothing was signalled or removed.
int ZvConfigToShm::masterProgramDirectory(string& bin, string& why) {
    ZvMasterConfig* m = masterConfig();
    if (!m) {
        why = masterError();
        return 0;
    }
    try {
        if (m->flags & ZvMasterConfig::DB_SOURCE) {
            if (!initDBConnectionPool(m->dsn, 10, 20)) {
                why = string::format("the configuration database %s cannot be opened", m->dsn.c_str());
                return 0;
            }
            getRawConfigFromDB(nullptr);
        } else if (m->flags & ZvMasterConfig::FILE_SOURCE) {
            getRawConfigFromFiles();
        } else if (m->flags & ZvMasterConfig::SERVER_SOURCE) {
            getRawConfigFromServer();
        } else {
            why = "the master configuration names no configuration source";
            return 0;
        }
        refineConfigObjects();
    } catch (ZvError& e) {
        // Trailing newlines are cut below because updateShm() places this text in the middle of a
        // sentence.
        why = e.explain();
        while (why.length() && why[why.length() - 1] == '\n') why = string(why.c_str(), why.length() - 1);
        return 0;
    }
    bin = value(cluster(), "BIN");
    if (bin.empty()) {
        why = "the configuration gives no BIN directory";
        return 0;
    }
    return 1;
}

int ZvConfigToShm::updateShm() {
    // Where the master runs from comes from the configuration, whatever its source. When
    // that cannot be read, nothing is signalled and, above all, nothing is removed: the
    // master may well be running on these segments.
    string bin, why;
    if (!masterProgramDirectory(bin, why))
        zv::throwConfigError(string::format(
            "%s: Cannot find Zorv_master: %s. No signal was sent and no shared memory was removed.\n",
            dprintf_command(), why.c_str()));
    pid_t pid = findMaster(bin);
    if (pid < 1) {
        dprintfx(D_CONFIG, "Deleting shared memory\n");
        deleteShm(0, nullptr, nullptr);
        return 0;
    }
    // For the duration, messages go to standard output.
    Printer* previous = Printer::getDefPrinter();
    // This printer lives on the stack, so it must be flushed and the previous one put back before
    // the method returns.
    Printer out(new PrinterToStdout, D_DEFAULT_FLAGS);
    Printer::setDefPrinter(&out);
    int rc = 0;
    switch (action_) {
        case ACTION_RECYCLE:
            dprintfx(D_ALWAYS, "Sending SIGINT(recycle) to Zorv_master(%d) and other daemons\n", pid);
            if ((rc = kill(pid, SIGINT)) != 0)
                dprintfx(D_ALWAYS, "SIGINT to Zorv_master pid %d failed. errno=%d\n", pid, errno);
            break;
        case ACTION_RECONFIG:
            dprintfx(D_ALWAYS, "Sending SIGHUP(reconfig) to Zorv_master(%d)\n", pid);
            if ((rc = kill(pid, SIGHUP)) != 0)
                dprintfx(D_ALWAYS, "SIGHUP to Zorv_master pid %d failed. errno=%d\n", pid, errno);
            break;
        case ACTION_STOP:
            dprintfx(D_ALWAYS, "Sending SIGTERM(shutdown) to Zorv_master(%d)\n", pid);
            if ((rc = kill(pid, SIGTERM)) != 0)
                dprintfx(D_ALWAYS, "SIGTERM to Zorv_master pid %d failed. errno=%d\n", pid, errno);
            break;
        // ACTION_NONE ends up here: no signal is sent and 0 is returned.
        default:
            break;
    }
    out.flushPrint();
    Printer::setDefPrinter(previous);
    return rc;
}
