// Backends of the node's process tracking.
#include "process/ProcessTracking.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Only a failed open returns false, and out then keeps its old value.
bool readAll(const std::string& path, std::string& out) {
    std::ifstream f(path);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

// The text goes out in a single write, so a control file receives the command whole. Without
// O_CREAT a missing file is an error and not a new plain file. Returns the bytes written, or -1
// with errno set.
int writeText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::write(fd, text.data(), text.size());
    // close may change errno, and callers report the error of the write.
    int e = errno;
    ::close(fd);
    errno = e;
    return static_cast<int>(n);
}

// Splits a command at its commas and stops at the first thing that is no number: "4,4711,0" gives
// {4, 4711, 0}, while "4,12x,7" gives {4, 12}. The caller has to check how many values came back.
std::vector<long> numbers(const std::string& text) {
    std::vector<long> v;
    const char* p = text.c_str();
    while (*p) {
        char* end = nullptr;
        long x = std::strtol(p, &end, 10);
        if (end == p) break;
        v.push_back(x);
        p = end;
        if (*p == ',')
            ++p;
        else
            break;
    }
    return v;
}

// Tried in this order by writers and readers alike. Linux lets only a process with CAP_SYS_ADMIN
// use trusted.* attributes, so the user.* name is the fallback.
const char* const kStateAttr[] = {"trusted.zorv_state", "user.zorv_state"};
// The starter's pid on a group made before its spawn.
const char* const kStarterAttr[] = {"trusted.zorv_starter", "user.zorv_starter"};
const char kSpawnPrefix[] = "spawn.";

}  // namespace

// ---- file

bool FileTrackingBackend::loaded(string& why) {
    // The path is rebuilt through c_str() because string and std::string are different types here.
    std::ifstream f((std::string(root_.c_str()) + "/modules").c_str());
    if (!f) {
        why = "cannot read the module list";
        return false;
    }
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 7, "proctrk") == 0) return true;
    why = "proctrk is not loaded";
    return false;
}

int FileTrackingBackend::command(const string& text) {
    return writeText(cmdPath().c_str(), std::string(text.c_str()));
}

// text is assigned only after a successful read, so a failure leaves the caller's value alone.
bool FileTrackingBackend::jobList(string& text) {
    std::string t;
    if (!readAll(jobsPath().c_str(), t)) return false;
    text = string(t.c_str());
    return true;
}

// ---- cgroup

CgroupTrackingBackend::CgroupTrackingBackend(const string& machine, const string& mountinfo, int freezeWaitMs)
    : machine_(machine),
      mountinfo_(mountinfo.length() ? mountinfo : string("/proc/self/mountinfo")),
      wait_ms_(freezeWaitMs) {}

// The line is cut at " - " because the number of optional fields before it varies. For "30 23 0:26
// / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" the tail starts with the type cgroup2 and the fifth
// word of the head is the mount point. Returns an empty string when no line matches or the file
// cannot be opened.
string CgroupTrackingBackend::findMount(const string& mountinfo) {
    std::ifstream f(mountinfo.c_str());
    std::string line;
    while (std::getline(f, line)) {
        // ... <mount point> <options> [optional fields] - <fs type> <source> <super options>
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, dev, root, mount;
        head >> id >> parent >> dev >> root >> mount;
        return string(mount.c_str());
    }
    return string();
}

// Has to run before the other methods, because it sets base_, from which they build their paths.
bool CgroupTrackingBackend::loaded(string& why) {
    string mount = findMount(mountinfo_);
    if (mount.empty()) {
        why = "no cgroup2 hierarchy is mounted";
        return false;
    }
    base_ = mount + "/zorv." + machine_;
    // EEXIST is the normal case after a restart, since the group outlives the daemon.
    if (::mkdir(base_.c_str(), 0755) != 0 && errno != EEXIST) {
        why = string("cannot create ") + base_ + ": " + std::strerror(errno);
        return false;
    }
    // Spawn groups an ended daemon left empty.
    if (DIR* d = ::opendir(base_.c_str())) {
        // rmdir refuses a group that still holds processes, so each spawn group can be tried:
        // those in use stay, and the failure is ignored.
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, kSpawnPrefix, std::strlen(kSpawnPrefix)) == 0)
                ::rmdir((std::string(base_.c_str()) + "/" + e->d_name).c_str());
        ::closedir(d);
    }
    struct stat st;
    // Looked up in the node's group and not at the mount point, because the kernel does not offer
    // all of these files in the root group.
    for (const char* f : {"/cgroup.freeze", "/cgroup.kill", "/cgroup.events", "/cgroup.procs"})
        if (::stat((std::string(base_.c_str()) + f).c_str(), &st) != 0) {
            // f + 1 skips the leading slash, so the message names "cgroup.kill" and not
            // "/cgroup.kill".
            why = string("the cgroup2 hierarchy offers no ") + (f + 1);
            return false;
        }
    return true;
}

// Gives <base>/4711 for an ordinary starter 4711, or <base>/spawn.900.0 when born_names_ holds
// that name for it. It takes born_lock_, which is not recursive, so a caller must not hold the
// lock.
string CgroupTrackingBackend::jobDir(int starter) const {
    {
        std::lock_guard<std::mutex> g(born_lock_);
        auto it = born_names_.find(starter);
        if (it != born_names_.end()) return base_ + "/" + string(it->second.c_str());
    }
    return base_ + "/" + string(starter);
}

// Writes the wanted state, then waits until the kernel reports it, because freezing a group is not
// finished when the write returns. Returns 1 once the state is reached, or -1 with errno set,
// ETIMEDOUT after wait_ms_.
int CgroupTrackingBackend::freeze(int starter, bool on) {
    std::string dir = jobDir(starter).c_str();
    if (writeText(dir + "/cgroup.freeze", on ? "1" : "0") < 0) return -1;
    const std::string want = on ? "frozen 1" : "frozen 0";
    // cgroup.events signals a change as a priority event: wait for it, not on a timer.
    int fd = ::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // A steady clock keeps the limit right when the wall clock is changed.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_);
    char buf[256];
    for (;;) {
        // Reading at offset 0 fetches the current content each time round. The first read comes
        // before any poll, so a group already in the wanted state returns at once. One byte of buf
        // is kept for the terminator.
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) {
            buf[n] = '\0';
            if (std::strstr(buf, want.c_str())) {
                ::close(fd);
                return 1;
            }
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            errno = ETIMEDOUT;
            return -1;
        }
        // Each poll lasts at most 50 ms, so the file is read again even without an event: with
        // 4980 ms left it waits 50, with 20 ms left it waits 20.
        pollfd p{fd, POLLPRI, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
}

// Carries out the command texts on groups and answers with the text's length, as the write of the
// file backend does, so callers can treat both alike.
int CgroupTrackingBackend::command(const string& text) {
    std::vector<long> v = numbers(text.c_str());
    int len = static_cast<int>(text.length());
    // An empty base_ means that loaded() has not found a hierarchy yet.
    if (v.size() < 2 || base_.empty()) {
        errno = EINVAL;
        return -1;
    }
    int pid = static_cast<int>(v[1]);
    switch (v[0]) {
        // Registering the daemon changes nothing here; it only checks that the node's group is
        // writable.
        case 0:
            return ::access(base_.c_str(), W_OK) == 0 ? len : -1;
        case 3:
            // In this command the second number is the version and not a pid.
            if (v[1] != 1000) {
                errno = EPROTO;
                return -1;
            }
            return len;
        case 2: {
            {
                // adoptSpawnGroup left this mark. It is used up by the first registration, and the
                // block ends so that the lock is free for registerParked and jobDir.
                std::lock_guard<std::mutex> g(born_lock_);
                if (born_.erase(pid)) return len;  // already inside
            }
            if (registerParked(pid)) return len;
            std::string dir = jobDir(pid).c_str();
            // An existing group is accepted, so registering twice works. Signal 0 below only tests
            // whether the starter exists: one that has already ended gets its group without a
            // move, and the command still succeeds.
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
            // The starter itself; its later children are born inside.
            if (::kill(pid, 0) == 0 && writeText(dir + "/cgroup.procs", std::to_string(pid)) < 0) return -1;
            return len;
        }
        case 4:
        case 5:
            // The third number must be present, though its value is not used.
            if (v.size() < 3) {
                errno = EINVAL;
                return -1;
            }
            return freeze(pid, v[0] == 4) < 0 ? -1 : len;
        case 6: {
            if (v.size() < 3) {
                errno = EINVAL;
                return -1;
            }
            // The word is stored as the raw bytes of an unsigned, which is the form and size
            // jobList reads back.
            unsigned state = static_cast<unsigned>(v[2]);
            std::string dir = jobDir(pid).c_str();
            for (const char* attr : kStateAttr)
                if (::setxattr(dir.c_str(), attr, &state, sizeof state, 0) == 0) return len;
            return -1;
        }
        default:
            errno = EINVAL;
            return -1;
    }
}

// Lists the groups that still hold processes, for example "2\n4711 3\n4800 0\n". It also refills
// born_names_ from the attributes: after a restart, jobDir finds a spawn group by its starter only
// once this has run.
bool CgroupTrackingBackend::jobList(string& text) {
    DIR* d = ::opendir(base_.c_str());
    if (!d) return false;
    std::vector<TrackedJob> jobs;
    while (dirent* e = ::readdir(d)) {
        // A group named by its starter's pid, or a spawn group with the starter's
        // pid as an attribute (taken back here after a restart).
        const bool born = std::strncmp(e->d_name, kSpawnPrefix, std::strlen(kSpawnPrefix)) == 0;
        std::string dir = std::string(base_.c_str()) + "/" + e->d_name;
        long pid = 0;
        if (born) {
            int starter = 0;
            for (const char* attr : kStarterAttr)
                if (::getxattr(dir.c_str(), attr, &starter, sizeof starter) == sizeof starter) break;
            // A parked group carries no starter attribute yet, so starter stays 0 and the group is
            // left out.
            if (starter <= 0) continue;
            pid = starter;
        } else {
            char* end = nullptr;
            pid = std::strtol(e->d_name, &end, 10);
            // The whole name has to be a number. This drops ".", ".." and the group's own control
            // files.
            if (end == e->d_name || *end) continue;
        }
        std::string ev;
        // "populated 1" means that a live process is in the group or below it. An emptied group is
        // left out here but keeps its directory until endJob.
        if (!readAll(dir + "/cgroup.events", ev) || ev.find("populated 1") == std::string::npos) continue;
        if (born) {
            std::lock_guard<std::mutex> g(born_lock_);
            born_names_[static_cast<int>(pid)] = e->d_name;
        }
        TrackedJob j;
        // state stays 0 when neither attribute can be read.
        j.starter_pid = static_cast<int>(pid);
        for (const char* attr : kStateAttr)
            if (::getxattr(dir.c_str(), attr, &j.state, sizeof j.state) == sizeof j.state) break;
        jobs.push_back(j);
    }
    ::closedir(d);
    // Counted after the filtering, so the first line agrees with the lines that follow.
    std::string t = std::to_string(jobs.size()) + "\n";
    for (const TrackedJob& j : jobs)
        t += std::to_string(j.starter_pid) + " " + std::to_string(j.state) + "\n";
    text = string(t.c_str());
    return true;
}

// cgroup.procs holds one pid per line. A group that cannot be opened gives an empty list.
std::vector<int> CgroupTrackingBackend::jobProcesses(int starter) {
    std::vector<int> out;
    std::ifstream f((std::string(jobDir(starter).c_str()) + "/cgroup.procs").c_str());
    int pid;
    while (f >> pid) out.push_back(pid);
    return out;
}

// The kernel kills every process in the group and below it. The group itself stays until endJob
// removes it.
int CgroupTrackingBackend::killJob(int starter) {
    return writeText(std::string(jobDir(starter).c_str()) + "/cgroup.kill", "1") < 0 ? -1 : 0;
}

int CgroupTrackingBackend::endJob(int starter) {
    {
        // A starter that never had a registered step: its group goes once empty; what
        // it left running was never tracked and keeps the group.
        std::lock_guard<std::mutex> g(born_lock_);
        // Still in parked_ means never registered. On EBUSY the entry stays, so a later call can
        // try again; after any other result it is dropped. The answer is 0 in both cases.
        auto it = parked_.find(starter);
        if (it != parked_.end()) {
            if (::rmdir((std::string(base_.c_str()) + "/" + it->second).c_str()) == 0 || errno != EBUSY)
                parked_.erase(it);
            return 0;
        }
    }
    // Runs after the block above has released born_lock_, which jobDir takes itself. rmdir fails
    // while processes remain, and the maps are cleared only after it succeeds, so a retry still
    // finds a spawn group by its name.
    if (::rmdir(jobDir(starter).c_str()) != 0) return -1;
    std::lock_guard<std::mutex> g(born_lock_);
    born_.erase(starter);
    born_names_.erase(starter);
    return 0;
}

// Writing a pid to cgroup.procs moves that process; children it forks afterwards start in the same
// group.
int CgroupTrackingBackend::joinJob(int starter, pid_t pid) {
    return writeText(std::string(jobDir(starter).c_str()) + "/cgroup.procs", std::to_string(pid)) < 0 ? -1
                                                                                                      : 0;
}

// The first group of daemon 900 is spawn.900.0, the next spawn.900.1. The atomic counter keeps
// threads apart, and the pid keeps daemons running side by side apart. The caller owns the
// descriptor until it hands it to adoptSpawnGroup or parkSpawnGroup.
int CgroupTrackingBackend::openSpawnGroup(string& name) {
    static std::atomic<unsigned> serial{0};
    if (base_.empty()) return -1;
    std::string n = kSpawnPrefix + std::to_string(::getpid()) + "." + std::to_string(serial++);
    std::string dir = std::string(base_.c_str()) + "/" + n;
    if (::mkdir(dir.c_str(), 0755) != 0) return -1;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ::rmdir(dir.c_str());
        return -1;
    }
    name = string(n.c_str());
    return fd;
}

// Takes over fd and closes it whatever the outcome.
int CgroupTrackingBackend::adoptSpawnGroup(int fd, const string& name, int starter, bool born) {
    if (fd >= 0) ::close(fd);
    std::string dir = std::string(base_.c_str()) + "/" + name.c_str();
    if (starter <= 0 || !born) {
        ::rmdir(dir.c_str());
        return -1;
    }
    // The group keeps its name (the kernel renames no cgroup2 group): the starter's
    // pid goes with it, in memory and as an attribute a restart reads back.
    bool kept = false;
    // One attribute is enough, so the loop stops at the first name the kernel accepts.
    for (const char* attr : kStarterAttr)
        if (::setxattr(dir.c_str(), attr, &starter, sizeof starter, 0) == 0) {
            kept = true;
            break;
        }
    std::lock_guard<std::mutex> g(born_lock_);
    // The name lets jobDir find the group, and the entry in born_ lets the coming "2,<pid>"
    // succeed without moving the starter.
    born_names_[starter] = name.c_str();
    born_.insert(starter);
    return kept ? 0 : 1;
}

int CgroupTrackingBackend::parkSpawnGroup(int fd, const string& name, int starter, bool born) {
    if (fd >= 0) ::close(fd);
    std::string dir = std::string(base_.c_str()) + "/" + name.c_str();
    if (starter <= 0 || !born) {
        ::rmdir(dir.c_str());
        return -1;
    }
    // No attribute is written, which is what keeps the group out of jobList. jobDir does not look
    // in parked_ either, so commands do not reach it.
    std::lock_guard<std::mutex> g(born_lock_);
    parked_[starter] = name.c_str();
    return 0;
}

// The first half of a late adoption was parkSpawnGroup; this does the rest. It takes born_lock_
// itself, so the caller must have released it.
bool CgroupTrackingBackend::registerParked(int starter) {
    std::string name;
    {
        std::lock_guard<std::mutex> g(born_lock_);
        auto it = parked_.find(starter);
        if (it == parked_.end()) return false;
        // Copied before the erase destroys the entry. Both maps change under one lock, so no
        // thread sees the starter in neither of them.
        name = it->second;
        parked_.erase(it);
        born_names_[starter] = name;
    }
    // The pid on the group, for the job list after a restart (as adoptSpawnGroup).
    std::string dir = std::string(base_.c_str()) + "/" + name;
    // A failed attribute does not fail the registration, since born_names_ already leads to the
    // group.
    for (const char* attr : kStarterAttr)
        if (::setxattr(dir.c_str(), attr, &starter, sizeof starter, 0) == 0) break;
    return true;
}

// Any kind other than "file" selects the cgroup backend. root matters only to the file backend and
// machine only to the cgroup one.
std::unique_ptr<ProcessTrackingBackend> makeTrackingBackend(const string& kind, const string& root,
                                                            const string& machine) {
    if (kind == "file") return std::make_unique<FileTrackingBackend>(root.length() ? root : string("/proc"));
    return std::make_unique<CgroupTrackingBackend>(machine);
}
