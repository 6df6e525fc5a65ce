/*
 * Small helpers for tests: scratch directories, polling, port reservation, file access, hex
 * decoding and single requests to a Unix control socket. They are largely independent of each
 * other; freePort combines a lock shared between processes with trial binds, and controlLine cuts
 * down what controlSocket returns.
 */
#include "testsupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace zvtest {

TempDir::TempDir() {
    char tmpl[] = "/tmp/zvtest.XXXXXX";
    char* p = mkdtemp(tmpl);
    // When mkdtemp fails the path is /tmp itself, a marker the destructor checks so that it does
    // not empty the shared directory.
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    const char* keep = std::getenv("ZV_KEEP_TEST_DIRS");
    if (path_ != "/tmp" && keep && *keep && std::string(keep) != "0") {
        std::fprintf(stderr, "kept test directory: %s\n", path_.c_str());
        return;
    }
    if (path_ != "/tmp") {
        // With an error_code a failed removal stays silent instead of throwing out of a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the deadline, so a condition that came true during the final sleep counts
    // and a zero timeout still checks once.
    return cond();
}

namespace {

// A trial bind, undone at once. SO_REUSEADDR lets a TCP port with only old connections in
// TIME_WAIT count as free.
bool bindsLoopback(int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The lock on a port: an abstract Unix socket named after it, released by the kernel
// when this process (and any forked child still holding it) ends.
int lockPort(int port) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "zvtest.port." + std::to_string(port);
    // sun_path[0] stays zero, which puts the name in the abstract namespace. Nothing terminates
    // such a name, so len must count its bytes exactly: for port 20000 that is 17 characters, plus
    // the zero byte and the offset of sun_path.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool acceptsOnLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int freePort() {
    // Below the kernel's ephemeral range, so outgoing connections never take them.
    constexpr int kFirst = 20000, kCount = 12000;
    static std::mutex mu;
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::random_device{}()));
    std::lock_guard<std::mutex> g(mu);
    // The search starts at a random offset and wraps round: with start 11999 it tries 31999, then
    // 20000. The lock comes before the trial binds, so two processes do not probe one port at the
    // same moment.
    int start = static_cast<int>(rng() % kCount);
    for (int i = 0; i < kCount; ++i) {
        int port = kFirst + (start + i) % kCount;
        int lock = lockPort(port);
        if (lock < 0) continue;
        if (bindsLoopback(SOCK_STREAM, port) && bindsLoopback(SOCK_DGRAM, port))
            return port;  // lock kept open
        ::close(lock);
    }
    ADD_FAILURE() << "no free loopback port in " << kFirst << ".." << kFirst + kCount - 1;
    return 0;
}

bool underCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

// A file that cannot be opened reads as empty text.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

void writeMasterFile(const std::string& path, unsigned keyBase) {
    char base[32];
    std::snprintf(base, sizeof base, "0x%08x", keyBase);
    writeFile(path, std::string("ZorvUserid = root\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = ") +
                        base + "\n");
}

std::vector<char> fromHex(const std::string& hex) {
    std::vector<char> out;
    // hi holds the first digit of a pair, -1 when none is pending: "1f 2" gives the single byte
    // 31, and the unpaired 2 is dropped.
    int hi = -1;
    for (char c : hex) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Stepping on by one counts overlapping matches: aa stands three times in aaaa.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string controlSocket(const std::string& path, const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        if (fd >= 0) ::close(fd);
        return "no control socket";
    }
    std::string l = line + "\n";
    // write may take only part of the line, so the loop goes on from done. Closing the sending
    // side afterwards tells the daemon that no more follows, while its answer can still be read.
    for (size_t done = 0; done < l.size();) {
        ssize_t w = ::write(fd, l.data() + done, l.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

std::string controlLine(const std::string& path, const std::string& line) {
    std::string a = controlSocket(path, line);
    // Without a line end find gives npos, and substr then returns the whole answer.
    return a.substr(0, a.find('\n'));
}

}  // namespace zvtest
