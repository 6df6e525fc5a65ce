// The terminated directory scanned after a restart and every hour: each ended step
// whose status file is old enough is reported again to its scheduler; what belongs
// to no ended step goes. And Ping (75): a running step's starter found after a
// restart is asked whether it is still there before the step is taken back from it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "Commands.h"
#include "NodeStep.h"
#include "Startd.h"
#include "StarterChannel.h"
#include "base/dprintf.h"
#include "net/Framing.h"
#include "process/StatusFile.h"
#include "stream/ZvStream.h"

int Startd::terminatedScanMs() {
    // ZV_TERMINATED_SCAN_MS: a shorter scan interval for tests.
    if (const char* e = std::getenv("ZV_TERMINATED_SCAN_MS")) {
        int ms = std::atoi(e);
        if (ms > 0) return ms;
    }
    return 3600000;
}

void Startd::terminatedScan() {
    if (shuttingDown()) return;
    check_terminated_dir(60);
    starter_table.verifySteps();
}

void Startd::check_terminated_dir(int minutes) {
    string term = terminatedDirectory();
    DIR* d = ::opendir(term.c_str());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", term.c_str(), errno);
        this->exit(1);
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
            if (now - static_cast<long long>(st.st_mtime) >= age) reconstruct_terminated_step(path, 0, string(""));
            continue;
        }
        if (n.compare(0, 10, "job_usage.") == 0) {
            struct stat sst {};
            string status = term + "/job_status." + n.substr(10).c_str();
            if (::lstat(status.c_str(), &sst) == 0) continue;
        }
        cleanup_file(path.c_str(), st.st_uid);
    }
}

// ---- Ping (75)

int Startd::runOnStarterSocket(int starterPid, OutboundTransAction& t, int timeoutMs) {
    string path = commDirectory() + "/." + string(starterPid) + "_startd_sun";
    return zv::runOnOwnConnection(t, path.c_str(), -1, timeoutMs);
}

int Startd::pingStarter(int starterPid) {
    if (starterPid <= 0) return 0;
    class PingOutboundTransaction : public OutboundTransAction {
    public:
        PingOutboundTransaction() : OutboundTransAction(CMD_Ping, ZV_STREAM_SOCKET) {
            senderType = ZV_ROUTE_STARTD;
            receiverType = ZV_ROUTE_STARTER;
        }
        void do_command() override {
            result = 0;
            if (!stream->endofrecord(TRUE)) return;
            stream->decode();
            answer = -1;
            if (!stream->skiprecord() || !stream->route(answer)) return;
            result = 1;
        }
        int answer = -1;
    } t;
    int ok = runOnStarterSocket(starterPid, t, 5000);
    dprintfx(D_JOB, "Ping to starter %d: %s.\n", starterPid, ok && t.answer == 1 ? "answered" : "no answer");
    return ok && t.answer == 1 ? 1 : 0;
}
