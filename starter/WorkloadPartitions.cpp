// Leftover workload partitions of a step checkpointed through the component: when
// the cluster's CKPT_PARTITIONS text begins with "ostrelvesk", the machine's
// partitions are listed (VESK_LIST_COMMAND -c) and this job's are stopped, resumed
// and stopped, or killed by their state; a partition in state B is stopped whatever
// its job. The programs run directly as root (the child alone changes identity; the
// starter's own ids never change); their results are ignored.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "JobMgr.h"
#include "Starter.h"
#include "base/dprintf.h"
#include "model/Job.h"
#include "model/Step.h"
#include "process/Process.h"

namespace {

string setting(Starter* st, const char* key, const char* deflt) {
    string v = st ? st->configString(key) : string();
    return v.length() ? v : string(deflt);
}

// Runs argv as root and waits; its standard output when out is given.
void runAsRoot(const std::vector<string>& argv, std::string* out) {
    Process p;
    p.runAs(0, 0);
    std::vector<char*> args;
    for (const string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[3] = {-1, -1, -1};
    if (p.open(nullptr, fds, argv[0].c_str(), args.data()) < 0) return;
    ::close(fds[0]);
    ::close(fds[2]);
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fds[1], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out) out->append(buf, static_cast<size_t>(n));
    }
    ::close(fds[1]);
    p.wait();
}

}  // namespace

void JobMgr::cleanVesk() {
    Starter* st = Starter::theStarter;
    if (!setting(st, "CKPT_PARTITIONS", "").starts_with("ostrelvesk")) return;
    Step* s = step();
    if (!s) return;
    const string jobId = s->virtualInfo().kavrel_job_id.length() ? s->virtualInfo().kavrel_job_id : s->id_;
    // The listing filter and the programs see the job through the environment.
    static std::string entry;
    entry = std::string("PELK_JOBID=") + jobId.c_str();
    ::putenv(entry.data());
    const string list = setting(st, "VESK_LIST_COMMAND", "/usr/sbin/lsvesk");
    const string stop = setting(st, "VESK_STOP_COMMAND", "/usr/sbin/stopvesk");
    const string resume = setting(st, "VESK_RESUME_COMMAND", "/opt/vkt/bin/resumeveskt");
    const string kill = setting(st, "VESK_KILL_COMMAND", "/opt/vkt/bin/killvesk");
    std::string listing;
    runAsRoot({list, "-c"}, &listing);
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        const std::string name = line.substr(0, colon);
        size_t end = line.find(':', colon + 1);
        const std::string state =
            line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
        const bool ours = name.substr(0, name.find('-')) == jobId.c_str();
        const string partition = name.c_str();
        if (state == "B") {
            runAsRoot({stop, "-F", partition}, nullptr);
        } else if (!ours) {
            continue;
        } else if (state == "F") {
            runAsRoot({resume, partition}, nullptr);
            runAsRoot({stop, "-F", partition}, nullptr);
        } else if (state == "P") {
            runAsRoot({kill, partition}, nullptr);
        } else if (state == "A") {
            runAsRoot({stop, "-F", partition}, nullptr);
        }
    }
}
