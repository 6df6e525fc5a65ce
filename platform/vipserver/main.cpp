// zvvipserver: a virtual-address server. It leases addresses of a pool to steps,
// takes a step's recorded addresses back for it at a restart and gives leases back;
// the leases live in a file (one "address step" line each, rewritten whole and
// renamed into place), so they survive a restart of the server.
//
//   zvvipserver -l host:port -p first-last -m netmask -f leasefile [-r readyfile]
//
// One request per connection, one line each way (docs/ckpt.md):
//   status                     -> ok <leased count> <address>...
//   netmask                    -> ok <netmask>
//   get <n> <step>             -> ok <address> x n       (new addresses for step)
//   use <step> <address>...    -> ok                     (leased to step again)
//   release <address>...       -> ok
// A refusal is "error <text>". The ready file gets the port once it listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Host order makes the keys compare like the pool's bounds and lists them in ascending address
// order. An address has one step; a step may have many addresses.
std::map<uint32_t, std::string> leases;  // address (host order) -> step
// Both ends belong to the pool.
uint32_t poolFirst = 0, poolLast = 0;
std::string netmask, leaseFile;

std::string text(uint32_t a) {
    in_addr in{htonl(a)};
    char b[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &in, b, sizeof(b)) ? b : "";
}

bool parse(const std::string& s, uint32_t& a) {
    in_addr in{};
    if (inet_pton(AF_INET, s.c_str(), &in) != 1) return false;
    a = ntohl(in.s_addr);
    return true;
}

// The new content must reach the disk before the rename puts it in place; otherwise a crash could
// leave a truncated lease file under the real name.
bool save() {
    std::string tmp = leaseFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    for (auto& [a, step] : leases) std::fprintf(f, "%s %s\n", text(a).c_str(), step.c_str());
    bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first so that the file is closed even when the flush or sync failed.
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), leaseFile.c_str()) == 0;
}

// A file that does not exist yet leaves the map empty, as at a first start. Entries whose address
// does not parse are skipped.
void load() {
    std::ifstream in(leaseFile);
    std::string a, step;
    uint32_t v;
    while (in >> a >> step)
        if (parse(a, v)) leases[v] = step;
}

// Returns the answer without its newline. A request that changes leases edits the map, saves it,
// and puts the map back when the save fails, so memory and file agree before "ok" is given.
std::string serve(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    // Splitting at white space keeps blanks out of step names, which the two-word lines of the
    // lease file depend on.
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    if (op == "status" && args.empty()) {
        std::string r = "ok " + std::to_string(leases.size());
        for (auto& [a, step] : leases) r += " " + text(a);
        return r;
    }
    if (op == "netmask" && args.empty()) return "ok " + netmask;
    if (op == "get" && args.size() == 2) {
        int n = std::atoi(args[0].c_str());
        if (n <= 0 || n > 4096) return "error bad count " + args[0];
        std::vector<uint32_t> got;
        for (uint32_t a = poolFirst; a <= poolLast && static_cast<int>(got.size()) < n; ++a) {
            if (!leases.count(a)) got.push_back(a);
            if (a == poolLast) break;
        }
        // Nothing has been leased yet, so a request that cannot be met in full changes nothing.
        if (static_cast<int>(got.size()) < n)
            return "error the pool has " + std::to_string(got.size()) + " free addresses";
        for (uint32_t a : got) leases[a] = args[1];
        if (!save()) {
            // Erasing is a full undo here, because all of these addresses were free before.
            for (uint32_t a : got) leases.erase(a);
            return "error the leases cannot be stored";
        }
        std::string r = "ok";
        for (uint32_t a : got) r += " " + text(a);
        return r;
    }
    if (op == "use" && !args.empty()) {
        // Every address is checked before one is leased, so a refusal leaves the map alone. An
        // address the step already holds is accepted, which lets a step repeat its request.
        std::vector<uint32_t> want;
        for (size_t i = 1; i < args.size(); ++i) {
            uint32_t a;
            if (!parse(args[i], a) || a < poolFirst || a > poolLast)
                return "error " + args[i] + " is not in the pool";
            auto it = leases.find(a);
            if (it != leases.end() && it->second != args[0])
                return "error " + args[i] + " is leased to step " + it->second;
            want.push_back(a);
        }
        // Some of these addresses may have been leased to the step already; erasing them on
        // failure would lose those leases, hence the whole copy.
        std::map<uint32_t, std::string> before = leases;
        for (uint32_t a : want) leases[a] = args[0];
        if (!save()) {
            leases = before;
            return "error the leases cannot be stored";
        }
        return "ok";
    }
    if (op == "release") {
        std::map<uint32_t, std::string> before = leases;
        // Addresses that do not parse or are not leased are passed over, so releasing twice still
        // gives "ok".
        for (const std::string& s : args) {
            uint32_t a;
            if (parse(s, a)) leases.erase(a);
        }
        if (!save()) {
            leases = before;
            return "error the leases cannot be stored";
        }
        return "ok";
    }
    return "error unknown request";
}

// Reads one line of at most 4 KB within 5 s; false when none came.
bool readLine(int fd, std::string& line) {
    char buf[512];
    while (line.find('\n') == std::string::npos) {
        if (line.size() > 4096) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // A peer that closes before its newline has sent no request and gets no answer.
        if (n <= 0) return false;
        line.append(buf, static_cast<size_t>(n));
    }
    // Whatever follows the first newline is dropped, as a connection carries one request.
    line.resize(line.find('\n'));
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: zvvipserver -l host:port -p first-last -m netmask -f leasefile [-r readyfile]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen, pool, ready;
    int c;
    while ((c = getopt(argc, argv, "l:p:m:f:r:")) != -1) {
        switch (c) {
            case 'l':
                listen = optarg;
                break;
            case 'p':
                pool = optarg;
                break;
            case 'm':
                netmask = optarg;
                break;
            case 'f':
                leaseFile = optarg;
                break;
            case 'r':
                ready = optarg;
                break;
            default:
                return usage();
        }
    }
    // The last colon splits host from port, so an IPv6 host keeps its own: "::1:7000" gives "::1"
    // and "7000".
    size_t dash = pool.find('-'), colon = listen.rfind(':');
    uint32_t m;
    // The separators are tested before the substrings are parsed, and both bounds are parsed
    // before they are compared. The parsed netmask in m is not used; only its form matters.
    if (listen.empty() || colon == std::string::npos || dash == std::string::npos || leaseFile.empty() ||
        !parse(pool.substr(0, dash), poolFirst) || !parse(pool.substr(dash + 1), poolLast) ||
        poolFirst > poolLast || !parse(netmask, m))
        return usage();
    signal(SIGPIPE, SIG_IGN);
    // Must precede the first request, or "get" could hand out addresses that are still leased.
    load();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
    // With AI_PASSIVE a null host means the wildcard address, so ":7000" listens on all interfaces
    // of the chosen family.
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        std::fprintf(stderr, "zvvipserver: cannot resolve %s\n", listen.c_str());
        return 1;
    }
    int s = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (s < 0 || bind(s, res->ai_addr, res->ai_addrlen) != 0 || ::listen(s, 64) != 0) {
        std::fprintf(stderr, "zvvipserver: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
        return 1;
    }
    freeaddrinfo(res);
    // The port is asked from the socket, so with port 0 the file shows the one the system picked.
    // The rename keeps a waiting reader from seeing a half-written file.
    if (!ready.empty()) {
        sockaddr_storage a{};
        socklen_t len = sizeof(a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        int p = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        std::string tmp = ready + ".tmp";
        std::ofstream(tmp) << p << "\n";
        std::rename(tmp.c_str(), ready.c_str());
    }
    for (;;) {
        int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern a signal or a single lost connection, not the listening socket; other
            // errors end the server.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        // Connections are served one after another to the end, which is why the leases need no
        // lock.
        std::string line;
        if (readLine(fd, line)) {
            std::string answer = serve(line) + "\n";
            (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        close(fd);
    }
}
