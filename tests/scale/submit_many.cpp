// zv_submit_many -h <host> -p <port> -n <count> <job command file>
// Submits the job count times, one after another, as the calling user: one process
// and one connection per job, as many submit commands in a row would be, without a
// process start each. Prints "<job id>" for each job the scheduler took, "unsure
// <job id>: <why>" when no answer came after the job's files, and "failed: <why>"
// when a job was not taken after three tries. Exit 0 when every job was taken, 1
// otherwise, 2 on bad usage or a bad job command file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Submit.h"

int main(int argc, char** argv) {
    std::string host;
    int port = 0;
    long count = 0;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!std::strcmp(argv[i], "-h"))
            host = argv[i + 1];
        else if (!std::strcmp(argv[i], "-p"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-n"))
            count = std::atol(argv[i + 1]);
        else
            break;
    }
    if (i + 1 != argc || host.empty() || port <= 0 || count <= 0) {
        std::fprintf(stderr, "Usage: zv_submit_many -h host -p port -n count <job command file>\n");
        return 2;
    }
    zvsubmit::JobSpec spec;
    std::string error;
    if (!zvsubmit::parseFile(argv[i], spec, error)) {
        std::fprintf(stderr, "zv_submit_many: %s\n", error.c_str());
        return 2;
    }
    zvsubmit::SubmitOptions o;
    o.host = host;
    o.port = port;
    o.jcfPath = argv[i];
    int bad = 0;
    for (long n = 0; n < count; ++n) {
        zvsubmit::SubmitResult r;
        // A job the scheduler plainly did not take may be sent again; one that may be
        // queued may not.
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = zvsubmit::submit(spec, o);
            if (r.ok || r.mayBeQueued) break;
        }
        if (r.ok)
            std::printf("%s\n", r.jobId.c_str());
        else if (r.mayBeQueued)
            std::printf("unsure %s: %s\n", r.jobId.c_str(), r.message.c_str());
        else
            std::printf("failed: %s\n", r.message.c_str());
        bad += r.ok ? 0 : 1;
    }
    std::fflush(stdout);
    return bad ? 1 : 0;
}
