/*
 * Gets a configuration from the shared segment and falls back to running the configurator program
 * when the segment gives none. load() tries fromSegment(), then runs the program and tries again,
 * and last has ZvConfig read the raw buffers itself. reload() never starts the program: it
 * compares the segment with the configuration in hand and reads it only when they differ. On
 * failure a method that returns a configuration gives null and puts the reason in why.
 */
#include "config/ZvConfigReader.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/dprintf.h"
#include "config/ZvShmConfig.h"

namespace {
// Runs the configurator without options (build or refresh the segment); its exit status.
int runPlain(const string& path) {
    // The child has stdin and stdout on /dev/null and keeps the caller's stderr. An exec that
    // fails ends in _exit(127), so the caller's exit handlers and buffered output do not run
    // twice.
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        execv(path.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    // A signal handler may interrupt the wait; without the retry the child would stay a zombie and
    // its status would be lost.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

// The master configuration comes first because the segment key is derived from it.
std::unique_ptr<ZvConfig> ZvConfigReader::fromSegment(string& why) {
    auto cfg = std::make_unique<ZvConfig>();
    if (!cfg->masterConfig()) {
        why = cfg->masterError();
        return nullptr;
    }
    ZvShmConfig* seg = cfg->getShm(D_CONFIG);
    if (!seg) {
        why = string::format("no configuration segment under key 0x%08x",
                             static_cast<unsigned>(cfg->firstShmKey()));
        return nullptr;
    }
    int ok = cfg->readFromShm(seg);
    // Released before ok is tested, so that success and failure both give the segment back.
    cfg->releaseShm(seg);
    if (!ok) {
        why = string::format("the configuration segment under key 0x%08x is not complete or is damaged",
                             static_cast<unsigned>(cfg->firstShmKey()));
        return nullptr;
    }
    return cfg;
}

namespace {
// An explicit argument wins, then a non-empty ZV_CONF_PATH of the current cluster, then the
// built-in path.
string configuratorProgram(const char* configurator) {
    string path = configurator ? string(configurator) : string(ZV_CONFIGURATOR_PATH);
    if (!configurator && ZvConfig::this_cluster)
        if (const ZvSetting* s = ZvConfig::this_cluster->find("ZV_CONF_PATH"))
            if (!s->value.empty()) path = s->value;
    return path;
}
}  // namespace

int ZvConfigReader::refreshSegment(const char* configurator) {
    return runPlain(configuratorProgram(configurator));
}

std::unique_ptr<ZvConfig> ZvConfigReader::load(string& why, const char* configurator) {
    string path = configuratorProgram(configurator);
    if (auto cfg = fromSegment(why)) return cfg;
    dprintfx(D_CONFIG, "%s: %s; running %s.\n", __PRETTY_FUNCTION__, why.c_str(), path.c_str());
    int rc = runPlain(path);
    // A second failure replaces why, so the final message tells the state after the run; with a
    // non-zero status the first reason stays.
    if (rc == 0)
        if (auto cfg = fromSegment(why)) return cfg;
    auto cfg = std::make_unique<ZvConfig>();
    cfg->configuratorPath = path;
    string rawWhy;
    if (cfg->runConfigurator(rawWhy) == 0) return cfg;
    why = string::format("%s (configurator status %d); %s", why.c_str(), rc, rawWhy.c_str());
    return nullptr;
}

std::unique_ptr<ZvConfig> ZvConfigReader::reload(const ZvConfig& current, string& why) {
    // An empty why together with null means "unchanged", so text left by an earlier call must go.
    why.clear();
    auto probe = std::make_unique<ZvConfig>();
    if (!probe->masterConfig()) {
        why = probe->masterError();
        return nullptr;
    }
    ZvShmConfig* seg = probe->getShm(D_CONFIG);
    if (!seg) {
        why = string("no configuration segment");
        return nullptr;
    }
    ZvShmConfig::Snapshot snap;
    const char* reason = nullptr;
    bool same = false;
    // The id is compared as well as the generation, because a replaced segment may carry the same
    // number. A failed read leaves same false and readFromShm() tries once more.
    if (seg->read(snap, &reason))
        same = seg->shmId() == current.shmId && snap.generation == current.shmGeneration &&
               snap.sourceData == current.sourceData();
    if (same) {
        probe->releaseShm(seg);
        return nullptr;
    }
    int ok = probe->readFromShm(seg);
    probe->releaseShm(seg);
    if (!ok) {
        why = string(reason ? reason : "the configuration segment cannot be read");
        return nullptr;
    }
    return probe;
}
