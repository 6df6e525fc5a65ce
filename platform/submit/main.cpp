// zvsubmit [-v] [-h <host>] [-p <port>] [-V <version>] <job command file>
// Submits the job as the calling user and prints its id; exit 0 on success, 1 when
// the scheduler did not take it, 2 on bad usage or a bad job command file, 3 when no
// answer came after the job's files (the job may have been queued).
// -h names the scheduler's machine (default: this machine when the configuration
// makes it a scheduler, else the first scheduler machine of the configuration);
// -p the stream port (default: SCHEDD_STREAM_PORT, 9605); -V the protocol version
// written for JobArrived (tests of old submitters).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Submit.h"
#include "base/version.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "config/ZvStanza.h"
#include "frame/NetProcess.h"

namespace {

int usage() {
    std::fprintf(stderr, "Usage: zvsubmit [-v] [-h host] [-p port] <job command file>\n");
    return 2;
}

void defaults(std::string& host, int& port) {
    string why;
    std::unique_ptr<ZvConfig> cfg = ZvConfigReader::fromSegment(why);
    if (!cfg) return;
    if (port <= 0) port = cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT");
    if (!host.empty()) return;
    string me = ZvNetProcess::localHostName();
    std::string first;
    for (ZvStanza* m : cfg->stanzas(ZV_MachineType)) {
        if (m->name() == "default" || !cfg->boolValue(m, "SCHEDD_HOST")) continue;
        if (m->name() == me) {
            host = m->name().c_str();
            return;
        }
        if (first.empty()) first = m->name().c_str();
    }
    host = first;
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
        if (i + 1 < argc && !std::strcmp(argv[i], "-h")) host = argv[++i];
        else if (i + 1 < argc && !std::strcmp(argv[i], "-p")) port = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "-V")) version = std::atoi(argv[++i]);
        else return usage();
    }
    if (i + 1 != argc) return usage();
    zvsubmit::JobSpec spec;
    std::string error;
    if (!zvsubmit::parseFile(argv[i], spec, error)) {
        std::fprintf(stderr, "zvsubmit: %s\n", error.c_str());
        return 2;
    }
    for (const zvsubmit::StepSpec& s : spec.steps)
        if (::access(s.executable.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "zvsubmit: %s:%d: executable %s cannot be read\n", argv[i], s.line,
                         s.executable.c_str());
            return 2;
        }
    defaults(host, port);
    if (host.empty()) host = ZvNetProcess::localHostName().c_str();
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
        std::fprintf(stderr, "zvsubmit: job %s not submitted: %s\n", r.jobId.empty() ? "" : r.jobId.c_str(),
                     r.message.c_str());
        return 1;
    }
    std::printf("zvsubmit: The job \"%s\" has been submitted.\n", r.jobId.c_str());
    return 0;
}
