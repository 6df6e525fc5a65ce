// Task CPU affinity: each task instance of this machine gets a CPU set (its share of
// the CPUs the starter may use) when the machine's RSET_SUPPORT asks for resource
// sets; the list of set names is saved as records 25 and 106, each task is bound to
// its set when its pid is known, and the recorded sets are freed at clean-up. A
// checkpointed step restarted on other CPUs has the CPU data of its image rebuilt
// in the task child, as the job's owner, before the exec (adjustAffinity).
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "CpuFiles.h"
#include "JobMgr.h"
#include "Starter.h"
#include "StatusMgr.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "net/Machine.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }

// RSET_SUPPORT of the local machine: 0 affinity, 1 consumable CPUs, 2 user, 3 none.
int rsetSupport() {
    // With no starter or no configuration the answer is 3, so setupTaskProcessAttrs makes no sets.
    Starter* st = Starter::theStarter;
    ZvConfig* c = st ? st->configuration() : nullptr;
    if (!c) return 3;
    string host = st->localHostName();
    ZvStanza* own = nullptr;
    // The default stanza is passed over here because it is the fallback below. The loop does not
    // stop at a match, so the last matching stanza wins.
    for (ZvStanza* m : c->stanzas(ZV_MachineType))
        if (!m->isDefault() &&
            Machine::nameCompare(Machine::get_machine(host.c_str()), m->name().c_str()) == 0)
            own = m;
    // The value is compared in lower case. An unset or unknown word ends as 3, the same as asking
    // for none.
    string w = c->value(own ? own : c->get_stanza(string("default"), ZV_MachineType), "RSET_SUPPORT");
    w.to_lower();
    if (w == "affinity" || w == "rset_mcm_affinity") return 0;
    if (w == "consumable_cpus" || w == "rset_consumable_cpus") return 1;
    if (w == "user" || w == "rset_user_defined") return 2;
    return 3;
}

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus() {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    // On failure the list stays empty, which setupRSet takes as nothing to share out.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Mode 01777 on the work directory and what lies below it, never through a link.
int openMode(const char* path, const struct stat* st, int type, FTW*) {
    // chmod follows a symbolic link, so links are left out before it. The return value 0 keeps
    // nftw walking; another value would end the walk at this entry.
    if (type == FTW_SL || type == FTW_SLN || !st) return 0;
    if (S_ISDIR(st->st_mode) || S_ISREG(st->st_mode)) ::chmod(path, 01777);
    return 0;
}
}  // namespace

bool JobMgr::isLocalTaskInstance(const TaskInstance* ti) {
    return ti && ti->task() && ti->task()->task_type != 1 && onThisMachine(ti);
}

// Works out one instance's share from its position among the local instances, counted in node,
// task and instance order. The shares stay apart only while each call sees the same instances and
// the same allowed CPUs.
void JobMgr::setupRSet(TaskInstance* ti, string& list) {
    if (!isLocalTaskInstance(ti)) return;
    std::vector<TaskInstance*> local;
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* other : t->taskInstances())
                if (isLocalTaskInstance(other)) local.push_back(other);
    size_t k = 0;
    while (k < local.size() && local[k] != ti) ++k;
    std::vector<int> cpus = allowedCpus();
    if (cpus.empty() || local.empty()) return;
    // Instance k of n: every n-th CPU from the k-th; with fewer CPUs than
    // instances, one CPU shared in turn.
    std::vector<int> mine;
    if (cpus.size() >= local.size()) {
        // With CPUs 0 to 7 and three instances, instance 0 gets 0, 3, 6, instance 1 gets 1, 4, 7
        // and instance 2 gets 2, 5.
        for (size_t i = k; i < cpus.size(); i += local.size()) mine.push_back(cpus[i]);
    } else {
        // With CPUs 0 and 1 and three instances, the instances get 0, 1 and 0.
        mine.push_back(cpus[k % cpus.size()]);
    }
    // The key is the step id, a dot and the task id. attachRSet and cpusOf build the same text to
    // find the set, so the form must change in all three together.
    string name = step_->id() + "." + string(ti->task_id);
    cpuSets_[std::string(name.c_str())] = mine;
    // The blank is what cleanupTaskProcessAttrs splits the recorded list on.
    if (list.length()) list += " ";
    list += name;
}

void JobMgr::attachRSet(TaskInstance* ti) {
    // A pid of 0 would make sched_setaffinity bind the starter itself, so only a real pid goes on.
    if (!ti || ti->pid <= 0 || !step_) return;
    auto it = cpuSets_.find(std::string((step_->id() + "." + string(ti->task_id)).c_str()));
    if (it == cpuSets_.end()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : it->second) CPU_SET(c, &set);
    // Held until the method returns, since binding a process of another user needs privilege.
    RootScope root;
    if (::sched_setaffinity(ti->pid, sizeof set, &set) != 0)
        dprintfx(D_ALWAYS, "%s Cannot bind task %d (pid %d) to its CPU set %s. errno=%d [%s]\n", prefix(),
                 ti->task_id, ti->pid, it->first.c_str(), errno, std::strerror(errno));
}

// erase returns how many entries went, so a name that is not held passes without a message.
void JobMgr::freeCpuSet(const string& name) {
    if (cpuSets_.erase(std::string(name.c_str())))
        dprintfx(D_FULLDEBUG, "%s The CPU set %s is freed.\n", prefix(), name.c_str());
}

// Turns the set into flags indexed by CPU number, as long as the highest CPU needs: CPUs 1 and 4
// give five flags, with 1 and 4 true. An empty result means the instance has no set.
std::vector<bool> JobMgr::cpusOf(const TaskInstance* ti) const {
    std::vector<bool> out;
    if (!ti || !step_) return out;
    auto it = cpuSets_.find(std::string((step_->id() + "." + string(ti->task_id)).c_str()));
    if (it == cpuSets_.end()) return out;
    for (int c : it->second) {
        if (static_cast<size_t>(c) >= out.size()) out.resize(static_cast<size_t>(c) + 1, false);
        out[static_cast<size_t>(c)] = true;
    }
    return out;
}

void JobMgr::setupTaskProcessAttrs() {
    dprintfx(D_FULLDEBUG, "inside setup task process attrs.\n");
    int support = rsetSupport();
    if (support == 3 || !step_) return;
    string list;
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances()) setupRSet(ti, list);
    // With support 2 the sets are made and kept in cpuSets_, but their names are not recorded.
    if (support != 2 && list.length()) status_->recordRsets(list);
}

// Goes by the recorded names, not by cpuSets_. For "s.0 s.1" the first pass takes 0 to 3, the
// second starts at 4, finds no blank and takes the rest.
void JobMgr::cleanupTaskProcessAttrs() {
    if (!status_->rsetAllocated) return;
    const std::string names = status_->rsetName.c_str();
    size_t p = 0;
    while (p < names.size()) {
        size_t q = names.find(' ', p);
        if (q == std::string::npos) q = names.size();
        // Two blanks in a row give q equal to p, and the empty piece is skipped.
        if (q > p) freeCpuSet(string(names.substr(p, q - p).c_str()));
        p = q + 1;
    }
}

// Returns 0 when done or when nothing needs doing, CPUFILE_MALFORMED for bad file contents and 1
// for other failures. initTask ends the task only on CPUFILE_MALFORMED.
int JobMgr::adjustAffinity() {
    StepVars* sv = step_ ? step_->stepVars() : nullptr;
    if (!sv || !(sv->flags & StepVars::SV_KAVREL_CKPT) || !(sv->flags & StepVars::SV_RESTART_FROM_CKPT) ||
        !status_->rsetAllocated)
        return 0;
    const char* who = starterName_.c_str();
    // An absolute ckpt_file stands alone; otherwise it is taken below ckpt_dir.
    string base = sv->rare().ckpt_file.length() && sv->rare().ckpt_file.c_str()[0] == '/'
                      ? sv->rare().ckpt_file
                      : sv->rare().ckpt_dir + "/" + sv->rare().ckpt_file;
    // The map file carries the lowest task id of this machine, so all its task children open the
    // same one: ids 4, 5 and 6 give .task_map.4.
    int lowest = INT_MAX;
    for (Node* n : step_->nodes()) {
        dprintfx(D_FULLDEBUG, "The name of this machine is %s\n", localMachine().c_str());
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances())
                if (isLocalTaskInstance(ti) && ti->task_id < lowest) lowest = ti->task_id;
    }
    string map = base + "/.task_map." + string(lowest == INT_MAX ? -1 : lowest);
    dprintfx(D_CKPT, "The task map file is %s\n", map.c_str());
    int image = 0;
    std::vector<int> taskIds, imageIds;
    int rc = Read_TaskMapFile(map.c_str(), image, taskIds, imageIds, who);
    if (rc != 0) return rc == CPUFILE_MALFORMED ? CPUFILE_MALFORMED : 1;
    // The number read from the map file picks both this work directory and the image directory
    // under ckpt_current.
    string work = base + "/." + string(image);
    struct stat st;
    if (::mkdir(work.c_str(), 01777) != 0 && errno != EEXIST) {
        // checked below
    }
    // The directory may already be there from another task child, so this check decides, not the
    // result of mkdir. lstat does not follow a link, so a link to a directory is refused.
    if (::lstat(work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        dprintfx(D_ALWAYS, "Error when creating directory %s\n", work.c_str());
        return 1;
    }
    ::nftw(work.c_str(), openMode, 16, FTW_PHYS);
    // Every task child of the machine rebuilds the same file: one at a time.
    int lock = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0) (void)::flock(lock, LOCK_EX);
    // Closing the descriptor drops the lock on each way out, so it is held from here until the
    // finished file is written.
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) ::close(fd);
        }
    } unlock{lock};
    string cpuFile = work + "/cpu_data";
    ::unlink(cpuFile.c_str());
    string tool = Starter::theStarter ? Starter::theStarter->configStringOrDefault("CKPT_EXTRACTCPU")
                                      : string("/opt/vkt/bin/extractcpu");
    string image_dir = base + "/ckpt_current/" + string(image);
    dprintfx(D_CKPT, "Calling %s\n", (tool + " -d " + image_dir + " -x " + cpuFile).c_str());
    pid_t c = ::fork();
    // A failed exec ends as status 127, which the check below takes like a failure of the tool.
    if (c == 0) {
        ::execl(tool.c_str(), tool.c_str(), "-d", image_dir.c_str(), "-x", cpuFile.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int ws = 0;
    while (c > 0 && ::waitpid(c, &ws, 0) < 0 && errno == EINTR) {
    }
    if (c < 0 || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
        dprintfx(D_ALWAYS, "Can not extractcpu from the ckpt data file\n");
        return 1;
    }
    std::vector<int> ids, words;
    std::vector<string> masks;
    rc = Read_CpuFile(cpuFile.c_str(), ids, words, masks, who);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s The CPU set file %s cannot be read.\n", prefix(), cpuFile.c_str());
        return rc == CPUFILE_MALFORMED ? CPUFILE_MALFORMED : 1;
    }
    // The file was removed and extracted afresh above, which also drops what another task child
    // wrote. Each child must therefore treat all local instances, not just its own.
    for (Node* n : step_->nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances())
                if (isLocalTaskInstance(ti))
                    TwistCpuForSingleTask(ti->task_id, cpusOf(ti), taskIds, imageIds, ids, words, masks);
    if (Write_CpuFile(cpuFile.c_str(), ids, words, masks, who) != 0) return 1;
    ::chmod(cpuFile.c_str(), 01777);
    return 0;
}
