// ZvConfig's side of the segment: keys, the up-to-date test, reading the segment and
// reading the raw buffers from the configurator's -r pipe.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigCodec.h"
#include "config/ZvConfigDB.h"
#include "config/ZvConfigError.h"
#include "config/ZvConfigFile.h"
#include "config/ZvConfigStats.h"
#include "config/ZvShmConfig.h"

// The bytes are made to be compared whole by isUpToDate(), so field order matters and both version
// numbers lead: a change of either makes older segments differ. 64-bit values go out as high and
// low halves: a length of 5000000000 becomes 1 and 705032704.
std::vector<uint8_t> ZvConfigStats::encode() const {
    zv::XdrEncoder e;
    e.putUint(VERSION);
    e.putUint(ZvShmConfig::FORMAT_VERSION);
    e.putInt(source);
    e.putString(masterPath);
    e.putInt(static_cast<int32_t>(files.size()));
    for (const auto& f : files) {
        e.putString(f.path);
        e.putInt(static_cast<int32_t>(f.length >> 32));
        e.putUint(static_cast<uint32_t>(f.length));
        e.putUint(f.crc);
    }
    e.putInt(static_cast<int32_t>(dbRows >> 32));
    e.putUint(static_cast<uint32_t>(dbRows));
    e.putUint(dbChecksum);
    return e.bytes();
}

// Reads the fields in the order encode() wrote them. Another VERSION or a negative file count
// gives 0, while the segment format number is read and not compared. After a 0 the object may be
// partly filled.
int ZvConfigStats::decode(const std::vector<uint8_t>& bytes) {
    zv::XdrDecoder d(bytes.data(), bytes.size());
    uint32_t v, fmt, lo;
    int32_t n, hi;
    if (!d.getUint(v) || v != VERSION || !d.getUint(fmt) || !d.getInt(source) ||
        !d.getString(masterPath, zv::kMaxConfigName) || !d.getInt(n) || n < 0)
        return 0;
    files.clear();
    for (int32_t i = 0; i < n; ++i) {
        Stamp s;
        if (!d.getString(s.path, zv::kMaxConfigName) || !d.getInt(hi) || !d.getUint(lo) || !d.getUint(s.crc))
            return 0;
        // The low half is unsigned, so it does not disturb the high one: -1 and 0xFFFFFFFF give
        // back -1, the mark of an unreadable file.
        s.length = (int64_t(hi) << 32) | lo;
        files.push_back(std::move(s));
    }
    if (!d.getInt(hi) || !d.getUint(lo) || !d.getUint(dbChecksum)) return 0;
    dbRows = (int64_t(hi) << 32) | lo;
    return 1;
}

// On a failed read the stamp keeps its path with length -1 and crc 0, which isUpToDate() turns
// into "not current".
ZvConfigStats::Stamp ZvConfigStats::stampFile(const char* path, bool skipKeyLine) {
    Stamp s;
    s.path = path;
    std::string text;
    string why;
    // The same bounded read as the parse: an odd or unreadable file is never current.
    if (!zv::readConfigFile(path, zv::kMaxConfigTotal, text, why)) return s;
    // A change of the saved key alone must not make the segment look stale, so that line is left
    // out. The ZorvConfigShmKeyBase line begins with the same 16 characters but is kept, hence the
    // second test on 20. Each kept line gets a newline, even a last one that had none.
    if (skipKeyLine) {
        std::string kept;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (line.compare(0, 16, "ZorvConfigShmKey") != 0 ||
                line.compare(0, 20, "ZorvConfigShmKeyBase") == 0)
                kept += line + "\n";
        text = kept;
    }
    s.length = static_cast<int64_t>(text.size());
    s.crc = zv::crc32(text.data(), text.size());
    return s;
}

// The caller owns the result; null means there is no master configuration. A database source takes
// precedence over a configuration file, and a missing connection or failed query leaves dbRows at
// -1.
ZvConfigStats* ZvConfig::getConfigStats() {
    ZvMasterConfig* m = masterConfig();
    if (!m) return nullptr;
    auto* st = new ZvConfigStats;
    st->source =
        m->flags & (ZvMasterConfig::DB_SOURCE | ZvMasterConfig::FILE_SOURCE | ZvMasterConfig::SERVER_SOURCE);
    st->masterPath = m->path;
    st->files.push_back(ZvConfigStats::stampFile(m->path, true));
    if (m->flags & ZvMasterConfig::DB_SOURCE) {
        std::vector<std::vector<string>> rows;
        if (db_ &&
            db_->query("SELECT seq, stanza_type, stanza_name, keyword, value FROM zv_config ORDER BY seq",
                       rows)) {
            uint32_t c = 0;
            for (const auto& r : rows)
                for (const auto& f : r) {
                    // The terminating zero is counted in, so that "ab","c" and "a","bc" give
                    // different checksums; passing c back in chains the fields into one value.
                    c = zv::crc32(f.c_str(), f.size() + 1, c);
                }
            st->dbChecksum = c;
            st->dbRows = static_cast<int64_t>(rows.size());
        }
    } else if (m->flags & ZvMasterConfig::FILE_SOURCE) {
        st->files.push_back(ZvConfigStats::stampFile(m->configFile, false));
    }
    return st;
}

int ZvConfig::isUpToDate(ZvShmConfig* segment) {
    if (!segment) return 0;
    ZvMasterConfig* m = masterConfig();
    // Configuration servers give no statistics here: always fetch.
    if (!m || (m->flags & ZvMasterConfig::SERVER_SOURCE)) return 0;
    ZvShmConfig::Snapshot snap;
    if (!segment->read(snap)) return 0;
    std::unique_ptr<ZvConfigStats> now(getConfigStats());
    if (!now) return 0;
    // This test must come before the comparison: two stamps of the same unreadable file are equal
    // and would otherwise pass as current.
    for (const auto& f : now->files)
        if (f.length < 0) return 0;  // an unreadable source is never current
    if ((m->flags & ZvMasterConfig::DB_SOURCE) && now->dbRows < 0) return 0;
    return snap.sourceData == now->encode() ? 1 : 0;
}

// The low byte of the key is the index n, held within 1 to 254, and the rest comes from the base.
// A shmKeyBase of 0x12345678 with n = 1 gives 0x12345601, so the low byte of a configured base has
// no effect.
key_t ZvConfig::generateShmKey(unsigned char n) {
    unsigned base;
    ZvMasterConfig* m = masterConfig();
    if (m && m->shmKeyBase) {
        base = m->shmKeyBase;
    } else {
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        string seed = string(host) + "\n" + (m ? m->path : ZvMasterConfig::defaultPath());
        // FNV-1a over host name and master path, so the same host and path give the same key in
        // every process. Low hash bits 0xBEEF give the base 0x5ABEEF00. The cast to unsigned char
        // keeps bytes above 127 from being sign-extended.
        uint32_t h = 2166136261u;
        for (int i = 0; i < seed.length(); ++i) h = (h ^ static_cast<unsigned char>(seed[i])) * 16777619u;
        base = 0x5A000000u | ((h & 0xFFFFu) << 8);
    }
    unsigned idx = n == 0 ? 1u : (n == 255 ? 254u : n);
    return static_cast<key_t>((base & 0xFFFFFF00u) | idx);
}

// With SAVED_KEY set, a non-zero saved key wins, then ZORV_SHM_KEY; text without a leading number
// reads as 0 and falls through to the generated key.
key_t ZvConfig::firstShmKey() {
    ZvMasterConfig* m = masterConfig();
    if (m && (m->flags & ZvMasterConfig::SAVED_KEY)) {
        if (m->shmKey != 0) return m->shmKey;
        if (const char* env = ZvMasterConfig::getenv("ZORV_SHM_KEY")) {
            // Decimal, as the key line of the master file: "010" is 10, not 8.
            long k = std::strtol(env, nullptr, 10);
            if (k != 0) return static_cast<key_t>(k);
        }
    }
    return generateShmKey(1);
}

// A segment that is returned must go back through releaseShm(). Zero debugFlags logs under
// D_CONFIG.
ZvShmConfig* ZvConfig::getShm(uint64_t debugFlags) {
    key_t key = firstShmKey();
    auto* s = new ZvShmConfig(key, ZvShmConfig::ATTACH_EXISTING, 0, 0);
    if (!s->exists()) {
        dprintfx(debugFlags ? debugFlags : D_CONFIG, "No configuration segment under key 0x%08x.\n",
                 static_cast<unsigned>(key));
        delete s;
        return nullptr;
    }
    return s;
}

void ZvConfig::releaseShm(ZvShmConfig* segment) { delete segment; }

int ZvConfig::readFromShm(ZvShmConfig* segment) {
    if (!segment) return 0;
    ZvShmConfig::Snapshot snap;
    const char* why = nullptr;
    if (!segment->read(snap, &why)) {
        dprintfx(D_CONFIG, "%s: key 0x%08x: %s.\n", __PRETTY_FUNCTION__,
                 static_cast<unsigned>(segment->key()), why);
        return 0;
    }
    // readBuffers() gets the buffers by position, so they are sorted into this order whatever
    // their order in the segment; one missing type fails the read.
    static const int order[SHM_BUFFERS] = {ZV_ClassType,    ZV_UserType,         ZV_GroupType,
                                           ZV_MClusterType, ZV_MachineGroupType, ZV_ClusterType};
    Buffers b(SHM_BUFFERS);
    for (int pos = 0; pos < SHM_BUFFERS; ++pos) {
        size_t i = 0;
        while (i < snap.types.size() && snap.types[i] != order[pos]) ++i;
        if (i == snap.types.size()) {
            dprintfx(D_CONFIG, "%s: the segment holds no %s buffer.\n", __PRETTY_FUNCTION__,
                     type_to_string(static_cast<ZV_Type>(order[pos])));
            return 0;
        }
        b[pos] = std::move(snap.buffers[i]);
    }
    try {
        readBuffers(b);
    } catch (ZvError& e) {
        dprintfx(D_ALWAYS, "%s: %s", __PRETTY_FUNCTION__, e.explain().c_str());
        // Stanzas read before the exception are dropped, so no half-filled configuration remains.
        clearStanzas();
        return 0;
    }
    // Set only after the buffers were read, since reload() takes these three values as the
    // identity of what this object holds.
    sourceData_ = std::move(snap.sourceData);
    shmGeneration = snap.generation;
    shmId = segment->shmId();
    return 1;
}

// The child writes two records to the pipe: a count that must equal RAW_BUFFERS, then one record
// with that many byte strings.
int ZvConfig::runConfigurator(string& why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        why = string::format("pipe: %s", std::strerror(errno));
        return -1;
    }
    string path = configuratorPath;
    pid_t pid = fork();
    if (pid < 0) {
        why = string::format("fork: %s", std::strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so the new program keeps only descriptor 1 of the
        // pipe.
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-r"), nullptr};
        execv(path.c_str(), argv);
        _exit(127);
    }
    ::close(fds[1]);
    std::vector<uint8_t> rec;
    Buffers buffers;
    int ok = 0;
    // The parent has closed its write end by now; otherwise a child that dies early would leave
    // this read waiting for ever.
    if (zv::readRecord(fds[0], rec, 64)) {
        zv::XdrDecoder d(rec.data(), rec.size());
        int32_t count;
        if (d.getInt(count) && count == RAW_BUFFERS && zv::readRecord(fds[0], rec)) {
            zv::XdrDecoder body(rec.data(), rec.size());
            buffers.resize(RAW_BUFFERS);
            ok = 1;
            for (auto& b : buffers)
                if (!body.getBytes(b)) ok = 0;
        } else {
            why = string("the configurator sent a bad count of raw buffers");
        }
    }
    ::close(fds[0]);
    // The read end is closed before the wait, so a child still writing gets an error instead of
    // blocking on a full pipe.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ok) {
        if (why.empty())
            why = string::format("%s -r ended with status %d without sending the raw buffers", path.c_str(),
                                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return -1;
    }
    try {
        readBuffers(buffers);
        // Global settings come back from the cluster buffer; containers 6 and 7 hold them too.
        refineConfigObjects();
    } catch (ZvError& e) {
        why = string::format("%s: Failed to read configuration data from raw configuration buffers.\n%s",
                             dprintf_command(), e.explain().c_str());
        clearStanzas();
        return -1;
    }
    return 0;
}
