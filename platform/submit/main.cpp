// zvsubmit [-v] [-h <host>] [-p <port>] [-V <version>] [-W <seconds>] <job command file>
// Submits the job as the calling user and prints its id; exit 0 on success, 1 when
// the scheduler did not take it (or cannot be found or reached), 2 on bad usage or a
// bad job command file, 3 when no answer came after the job's files (the job may have
// been queued). -h names the scheduler's machine (default: this machine when the
// configuration makes it a scheduler, else the first scheduler machine of the
// configuration); -p the stream port (default: SCHEDD_STREAM_PORT, 9605); -V the
// protocol version written for JobArrived (tests of old submitters). Without both -h
// and -p the configuration must be found (ZORV_CONFIG or the default master file).
//
// -W, for a job that names clusters or asks for the cluster metric: the job carries
// a port of zvsubmit's own, where the schedulers send their return data (each a
// RemoteReturnCmd 136, taken only from root on a scheduler machine of this
// cluster's configuration or the -h machine); each text is printed as it comes,
// until a final one and two seconds more, or for at most the seconds given. Then the
// exit is 0 when the final status was 0, 1 when the job did not reach its cluster,
// and 3 when no final text came in time.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Submit.h"
#include "TransAction.h"
#include "UserCommand.h"
#include "base/HostAddress.h"
#include "base/version.h"
#include "cmds/ClusterCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "frame/NetProcess.h"
#include "model/ReturnData.h"
#include "net/Auth.h"
#include "net/PeerAddress.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

int usage() {
    std::fprintf(stderr, "Usage: zvsubmit [-v] [-h host] [-p port] [-W seconds] <job command file>\n");
    return 2;
}

std::string cwd() {
    char b[4096];
    return ::getcwd(b, sizeof b) ? std::string(b) : std::string(".");
}

std::string absolute(const std::string& p, const std::string& base) {
    return p.empty() || p[0] == '/' ? p : base + "/" + p;
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the owner cannot do with the step's files, checked as the calling user (the
// step runs as that user): empty when all is well.
struct Fault {
    int line = 0;
    std::string why;
};

bool writableOutput(const char* what, const std::string& path, int line, Fault& f) {
    if (path == "/dev/null") return true;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            f = {line, std::string(what) + " file " + path + " is a directory"};
            return false;
        }
        if (::access(path.c_str(), W_OK) != 0) {
            f = {line, std::string(what) + " file " + path + " cannot be written: " + std::strerror(errno)};
            return false;
        }
        return true;
    }
    std::string d = dirOf(path);
    if (::access(d.c_str(), W_OK | X_OK) != 0) {
        f = {line, std::string(what) + " file " + path + ": its directory " + d +
                       " cannot be written: " + std::strerror(errno)};
        return false;
    }
    return true;
}

bool checkStep(const zvsubmit::StepSpec& s, Fault& f) {
    std::string here = cwd();
    std::string iwd = s.iwd.empty() ? here : absolute(s.iwd, here);
    struct stat st;
    if (::stat(iwd.c_str(), &st) != 0) {
        f = {s.iwdLine, "initial directory " + iwd + " cannot be used: " + std::strerror(errno)};
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        f = {s.iwdLine, "initial directory " + iwd + " is not a directory"};
        return false;
    }
    if (::access(iwd.c_str(), X_OK) != 0) {
        f = {s.iwdLine, "initial directory " + iwd + " cannot be searched: " + std::strerror(errno)};
        return false;
    }
    std::string exe = absolute(s.executable, here);
    if (::access(exe.c_str(), R_OK) != 0) {
        f = {s.executableLine, "executable " + s.executable + " cannot be read"};
        return false;
    }
    return writableOutput("output", absolute(s.output, iwd), s.outputLine, f) &&
           writableOutput("error", absolute(s.error, iwd), s.errorLine, f);
}

// ---- the return data of a job for another cluster

// The listening socket of the return data (its port in port); -1 when none.
int listenForReturns(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Prints the texts that come until a final one (and two seconds more), for at most
// seconds: 0 final status 0, 1 a failure, 3 nothing final in time.
int awaitReturns(int lfd, int seconds, const std::vector<std::string>& schedulers) {
    time_t until = ::time(nullptr) + seconds;
    bool final = false;
    int code = 3;
    while (::time(nullptr) < until) {
        zv::PeerIdentity who;
        int fd = zv::acceptAuthenticated(lfd, 500, who);
        if (fd < 0) continue;
        bool scheduler = false;
        for (const std::string& h : schedulers) scheduler = scheduler || zvcmd::sameHost(who.addr, h);
        if (who.uid != 0 || !scheduler) {
            std::fprintf(stderr,
                         "zvsubmit: return data from %s (uid %d) are ignored: only a scheduler sends them.\n",
                         who.addrText().c_str(), static_cast<int>(who.uid));
            ::close(fd);
            continue;
        }
        ReturnDataPtr d = zvcmd::readReturnData(fd);
        if (!d) continue;
        std::string text = d->messages.c_str();
        if (!text.empty()) std::printf("%s%s", text.c_str(), text.back() == '\n' ? "" : "\n");
        std::fflush(stdout);
        if (d->flags == 1) {
            if (!final || d->rc < 0) code = d->rc < 0 ? 1 : 0;
            if (!final) until = ::time(nullptr) + 2;
            final = true;
        }
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host;
    int port = 0, version = 0, waitSeconds = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!std::strcmp(argv[i], "-v")) {
            std::fputs(zv_version_text(argv[0]).c_str(), stdout);
            return 0;
        }
        if (i + 1 < argc && !std::strcmp(argv[i], "-h"))
            host = argv[++i];
        else if (i + 1 < argc && !std::strcmp(argv[i], "-p"))
            port = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "-V"))
            version = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "-W"))
            waitSeconds = std::atoi(argv[++i]);
        else
            return usage();
    }
    if (i + 1 != argc) return usage();
    zvsubmit::JobSpec spec;
    std::string error;
    if (!zvsubmit::parseFile(argv[i], spec, error)) {
        std::fprintf(stderr, "zvsubmit: %s\n", error.c_str());
        return 2;
    }
    for (const zvsubmit::StepSpec& s : spec.steps) {
        Fault f;
        if (!checkStep(s, f)) {
            std::fprintf(stderr, "zvsubmit: %s:%d: %s\n", argv[i], f.line, f.why.c_str());
            return 2;
        }
    }
    if (waitSeconds < 0) return usage();
    const bool elsewhere = !spec.clusters.empty() || spec.clusterMetric;
    // The machines whose return data are taken: the scheduler named, and every
    // scheduler machine of the configuration.
    std::vector<std::string> schedulers;
    if (!host.empty()) schedulers.push_back(host);
    std::unique_ptr<ZvConfig> cfg;
    if (host.empty() || port <= 0 || (waitSeconds > 0 && elsewhere)) {
        std::string why;
        cfg = zvcmd::readConfiguration(why);
        if (!cfg && (host.empty() || port <= 0)) {
            std::fprintf(stderr, "%s\n", zvcmd::noConfiguration("zvsubmit", why).c_str());
            return 1;
        }
    }
    if (cfg) {
        if (port <= 0) port = cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT");
        if (host.empty()) host = zvcmd::schedulerHost(*cfg);
        if (host.empty()) {
            std::fprintf(stderr, "zvsubmit: the configuration names no scheduler machine (SCHEDD_HOST)\n");
            return 1;
        }
        for (ZvStanza* m : cfg->stanzas(ZV_MachineType))
            if (m->name() != "default" && cfg->boolValue(m, "SCHEDD_HOST"))
                schedulers.push_back(m->name().c_str());
        schedulers.push_back(host);
    }
    if (port <= 0) port = 9605;
    zvsubmit::SubmitOptions o;
    o.host = host;
    o.port = port;
    o.jcfPath = argv[i];
    o.protocolVersion = version;
    int lfd = -1;
    if (waitSeconds > 0 && elsewhere) {
        lfd = listenForReturns(o.returnPort);
        if (lfd < 0) {
            std::fprintf(stderr, "zvsubmit: cannot listen for the return data: %s\n", std::strerror(errno));
            return 1;
        }
    }
    zvsubmit::SubmitResult r = zvsubmit::submit(spec, o);
    if (r.mayBeQueued) {
        std::fprintf(stderr, "zvsubmit: job %s: %s\n", r.jobId.c_str(), r.message.c_str());
        return 3;
    }
    if (!r.ok) {
        if (r.jobId.empty())
            std::fprintf(stderr, "zvsubmit: job not submitted: %s\n", r.message.c_str());
        else
            std::fprintf(stderr, "zvsubmit: job %s not submitted: %s\n", r.jobId.c_str(), r.message.c_str());
        return 1;
    }
    std::printf("zvsubmit: The job \"%s\" has been submitted.\n", r.jobId.c_str());
    if (lfd < 0) return 0;
    std::fflush(stdout);
    int code = awaitReturns(lfd, waitSeconds, schedulers);
    ::close(lfd);
    if (code == 3) std::fprintf(stderr, "zvsubmit: no final return data within %d seconds.\n", waitSeconds);
    return code;
}
