// zvsubmit [-v] [-h <host>] [-p <port>] [-V <version>] <job command file>
// Submits the job as the calling user and prints its id; exit 0 on success, 1 when
// the scheduler did not take it (or cannot be found or reached), 2 on bad usage or a
// bad job command file, 3 when no answer came after the job's files (the job may have
// been queued). -h names the scheduler's machine (default: this machine when the
// configuration makes it a scheduler, else the first scheduler machine of the
// configuration); -p the stream port (default: SCHEDD_STREAM_PORT, 9605); -V the
// protocol version written for JobArrived (tests of old submitters). Without both -h
// and -p the configuration must be found (ZORV_CONFIG or the default master file).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Submit.h"
#include "UserCommand.h"
#include "base/version.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"

namespace {

int usage() {
    std::fprintf(stderr, "Usage: zvsubmit [-v] [-h host] [-p port] <job command file>\n");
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

}  // namespace

int main(int argc, char** argv) {
    std::string host;
    int port = 0, version = 0;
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
    if (host.empty() || port <= 0) {
        std::string why;
        std::unique_ptr<ZvConfig> cfg = zvcmd::readConfiguration(why);
        if (!cfg) {
            std::fprintf(stderr, "%s\n", zvcmd::noConfiguration("zvsubmit", why).c_str());
            return 1;
        }
        if (port <= 0) port = cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT");
        if (host.empty()) host = zvcmd::schedulerHost(*cfg);
        if (host.empty()) {
            std::fprintf(stderr, "zvsubmit: the configuration names no scheduler machine (SCHEDD_HOST)\n");
            return 1;
        }
    }
    if (port <= 0) port = 9605;
    zvsubmit::SubmitOptions o;
    o.host = host;
    o.port = port;
    o.jcfPath = argv[i];
    o.protocolVersion = version;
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
    return 0;
}
