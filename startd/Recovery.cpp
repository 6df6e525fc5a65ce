// Start-up of the step execution: the command rows of steps, the factories of the
// records this daemon decodes, and the scan of the execute directory after a
// restart (its "terminated" directory, the status files of steps that were
// running, what belongs to no step).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "CommandDriver.h"
#include "NodeStep.h"
#include "Startd.h"
#include "StarterChannel.h"
#include "base/dprintf.h"
#include "model/Model.h"
#include "model/TreePayloads.h"
#include "net/Hierarchical.h"
#include "process/StatusFile.h"

void registerJobStart(std::vector<CommandRow>& rows);
void registerStarterChannel(std::vector<CommandRow>& rows);
void registerStepStatus(std::vector<CommandRow>& rows);
JobStartOrder* allocStartdJobStartOrder(int v);

void Startd::registerStepCommands() {
    Step::_allocFcn = &StartdStep::createStartdStep;
    JobStartOrder::_allocFcn = &allocStartdJobStartOrder;
    zv::registerModelTypes();
    zv::registerTreePayloads();
    static std::vector<CommandRow> rows;
    rows.clear();
    registerJobStart(rows);
    registerStarterChannel(rows);
    registerStepStatus(rows);
    rows.push_back({CMD_HierarchicalMessageCmd, &CommandDriver<HierarchicalMessageIn>::run, SenderRule::ClusterDaemon});
    for (const CommandRow& r : rows) registerCommand(r);
}

void Startd::cleanup_execute_dir() {
    string exec = executeDirectory();
    string term = terminatedDirectory();
    // The terminated directory holds the files of ended steps until their
    // scheduler has them: root's, not writable by others.
    struct stat st {};
    if (::lstat(term.c_str(), &st) != 0) {
        if (::mkdir(term.c_str(), 0755) != 0 && errno != EEXIST)
            dprintfx(D_ALWAYS, "Cannot create %s, errno = %d.\n", term.c_str(), errno);
    } else if (!S_ISDIR(st.st_mode)) {
        ::unlink(term.c_str());
        ::mkdir(term.c_str(), 0755);
    }
    if (::chown(term.c_str(), 0, 0) != 0 || ::chmod(term.c_str(), 0755) != 0)
        dprintfx(D_ALWAYS, "Cannot set owner and mode of %s, errno = %d.\n", term.c_str(), errno);

    DIR* d = ::opendir(exec.c_str());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", exec.c_str(), errno);
        this->exit(1);
        return;
    }
    std::set<std::string> steps, others;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n == "terminated") continue;
        std::string id = StatusFile::stepIdOf(n);
        if (!id.empty() && n.find(".tmp.") == std::string::npos)
            steps.insert(id);
        else
            others.insert(n);
    }
    ::closedir(d);
    for (const std::string& n : others) {
        std::string id;
        if (n.compare(0, 10, "job_usage.") == 0) id = n.substr(10);
        else id = n;
        if (steps.count(id)) continue;
        // Belongs to no step: removed as its owner, following no link.
        string path = exec + "/" + n.c_str();
        struct stat est {};
        if (::lstat(path.c_str(), &est) != 0) continue;
        dprintfx(D_ALWAYS, "Removing %s: it belongs to no step.\n", path.c_str());
        if (S_ISDIR(est.st_mode))
            cleanup_dir(path.c_str(), est.st_uid);
        else
            cleanup_file(path.c_str(), est.st_uid);
    }
    for (const std::string& id : steps) {
        // A step that was running when the daemon stopped: its starter still runs
        // or it ended meanwhile. Without the starter it is ended from its file.
        StatusFile f(std::string(exec.c_str()), id);
        int32_t pid = 0;
        bool alive = f.restore(StartdStep::REC_STARTER_PID, pid) == 0 && pid > 0 && ::kill(pid, 0) == 0;
        dprintfx(D_ALWAYS, "Step %s found in the execute directory, starter %d %s.\n", id.c_str(), pid,
                 alive ? "running" : "gone");
        if (!alive) {
            std::string from = f.path();
            std::string to = std::string(term.c_str()) + "/job_status." + id;
            ::rename(from.c_str(), to.c_str());
            std::string u = std::string(exec.c_str()) + "/job_usage." + id;
            ::rename(u.c_str(), (std::string(term.c_str()) + "/job_usage." + id).c_str());
        }
    }
}
