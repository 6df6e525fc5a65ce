// The terminated directory scanned after a restart and every hour: each ended step
// whose status file is old enough is reported again to its scheduler; what belongs
// to no ended step goes.
#include "TerminatedScan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "NodeFrame.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "process/StatusFile.h"

int TerminatedScan::terminatedScanMs() {
    // ZV_TERMINATED_SCAN_MS: a shorter scan interval for tests.
    if (const char* e = std::getenv("ZV_TERMINATED_SCAN_MS")) {
        int ms = std::atoi(e);
        if (ms > 0) return ms;
    }
    return 3600000;
}

void TerminatedScan::terminatedScan() {
    if (frame_.shuttingDown()) return;
    check_terminated_dir(60);
    steps_.starter_table.verifySteps();
}

void TerminatedScan::check_terminated_dir(int minutes) {
    string term = frame_.terminatedDirectory();
    DIR* d = ::opendir(term.c_str());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", term.c_str(), errno);
        frame_.exit(1);
        return;
    }
    long long now = static_cast<long long>(::time(nullptr));
    long long age = static_cast<long long>(minutes) * 60;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
        string path = term + "/" + n.c_str();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        std::string id = StatusFile::stepIdOf(n);
        if (!id.empty() && n.find(".tmp.") == std::string::npos && S_ISREG(st.st_mode)) {
            // Younger files wait for a later scan.
            if (now - static_cast<long long>(st.st_mtime) >= age)
                steps_.reconstruct_terminated_step(path, 0, string(""));
            continue;
        }
        if (n.compare(0, 10, "job_usage.") == 0) {
            struct stat sst {};
            string status = term + "/job_status." + n.substr(10).c_str();
            if (::lstat(status.c_str(), &sst) == 0) continue;
        }
        steps_.cleanup_file(path.c_str(), st.st_uid);
    }
}
