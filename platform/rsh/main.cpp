// zv_rsh: the remote shell stand-in of the daemon control command.
//   zv_rsh <host> [-n] <command words>...
// Runs the command words (joined by blanks) with "/bin/sh -c" on the host and exits
// with the command's status: on this machine when the host is this machine's name
// (or "localhost"), or inside the network and UTS namespaces that a test made for
// that host. The file named by ZV_RSH_HOSTS lists those hosts, one a line:
//   <host name> <pid of a process in the host's namespaces> [NAME=value]...
// The settings given there replace the caller's environment entries for that host.
// Any other host: "zv_rsh: <host>: unknown host" and status 255, like a remote shell
// that cannot reach its host; 255 too when the command cannot be started.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/NetProcess.h"

namespace {

struct HostEntry {
    std::string pid;
    std::vector<std::string> env;
};

bool findHost(const std::string& host, HostEntry& out) {
    const char* file = std::getenv("ZV_RSH_HOSTS");
    if (!file || !*file) return false;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, pid, e;
        if (!(words >> name >> pid) || strcasecmp(name.c_str(), host.c_str()) != 0) continue;
        out.pid = pid;
        while (words >> e)
            if (e.find('=') != std::string::npos) out.env.push_back(e);
        return true;
    }
    return false;
}

std::string tool(const char* name) {
    for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string p = std::string(d) + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
}

int usage() {
    std::fprintf(stderr, "usage: zv_rsh <host> [-n] <command>...\n");
    return 255;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string host = argv[1];
    int i = 2;
    if (i < argc && std::strcmp(argv[i], "-n") == 0) ++i;
    if (i >= argc) return usage();
    std::string command;
    for (; i < argc; ++i) {
        if (!command.empty()) command.push_back(' ');
        command.append(argv[i]);
    }

    std::vector<std::string> args;
    HostEntry entry;
    if (findHost(host, entry)) {
        args = {tool("nsenter"), "-t", entry.pid, "-n", "-u", "--", tool("env")};
        for (const std::string& e : entry.env) args.push_back(e);
        args.insert(args.end(), {"/bin/sh", "-c", command});
    } else {
        std::string me = ZvNetProcess::localHostName().c_str();
        if (strcasecmp(host.c_str(), me.c_str()) != 0 && strcasecmp(host.c_str(), "localhost") != 0) {
            std::fprintf(stderr, "zv_rsh: %s: unknown host\n", host.c_str());
            return 255;
        }
        args = {"/bin/sh", "-c", command};
    }
    // -n: the command reads nothing from here.
    if (std::FILE* null = std::freopen("/dev/null", "r", stdin)) (void)null;
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    ::execv(v[0], v.data());
    std::fprintf(stderr, "zv_rsh: cannot run %s: %s\n", v[0], std::strerror(errno));
    return 255;
}
