// User proxy benchmarks against the real zvuserproxy, working as the user "nobody":
//   handshake  a proxy started, given the identity, a delete of an empty list, its
//              acknowledgement and its end (raw: fork and exec of /bin/true, waited for)
//   transfer   100 files of 1 MB read by one scheduler's proxy and written by
//              another's, forwarded over a socket pair (raw: the same 100 MB through a
//              pipe from one thread to another; and the files over the same hops
//              without the protocol: read, pipe, relay thread, socket pair, relay
//              thread, pipe, a new file renamed into place), with the CPU time all
//              ends spent per 100 MB (the figure a loaded machine disturbs least)
//   -r         the same 100 files read by one proxy, forwarded to a peer that takes
//              them into /dev/null (raw: the pipe copy above)
//   local copy one file of 1 GB from the page cache by -rw (raw: a plain copy by
//              reads and writes of 64 KB, and copy_file_range alone)
// Usage: bench_user_proxy [rounds]   (default 15). Run as root. Prints median, min and
// max of each figure and its raw reference. ZV_BENCH_PROXY_DIR: another build's proxy. Each transfer writes
// new files; with ZV_BENCH_OVERWRITE=1 it renames over the last round's instead.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/config/shmguard.h"
#include "UserProxyProcess.h"
#include "ZmModel.h"
#include "base/UserDb.h"
#include "child.h"
#include "model/Credential.h"
#include "net/NetFile.h"
#include "process/Process.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

using namespace zvtest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBuild = ZV_BENCH_BUILD_DIR;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void print(const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s median %9.2f %s  (min %.2f, max %.2f, n=%zu)\n", what, v[v.size() / 2], unit,
                v.front(), v.back(), v.size());
}

ZmJob* jobOf(const ZvPasswd& pw) {
    auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
    job->get_ref("bench");
    auto* c = new Credential();
    c->user_name = pw.name;
    c->uid = static_cast<int>(pw.uid);
    c->gid = static_cast<int>(pw.gid);
    c->home_dir = "/";
    job->credential(*c);
    return job;
}

// CPU time of this process and its reaped children, in ms.
double cpuMs() {
    rusage self{}, kids{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &kids);
    auto t = [](const timeval& v) { return v.tv_sec * 1000.0 + v.tv_usec / 1000.0; };
    return t(self.ru_utime) + t(self.ru_stime) + t(kids.ru_utime) + t(kids.ru_stime);
}

// Every round writes new files: a rename over an existing file makes the file system
// start writing the new one out at once, which the replacement case alone pays.
void clearDestinations(const std::vector<string>& to) {
    if (std::getenv("ZV_BENCH_OVERWRITE")) return;
    for (const string& f : to) ::unlink(f.c_str());
    ::sync();
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The bytes of the files through one pipe from one thread to another.
void pipeCopy(int files, const std::string& block) {
    int pp[2];
    if (::pipe(pp) != 0) return;
    const long long total = static_cast<long long>(files) * static_cast<long long>(block.size());
    std::thread reader([&] {
        std::vector<char> buf(65536);
        long long got = 0;
        while (got < total) {
            ssize_t n = ::read(pp[0], buf.data(), buf.size());
            if (n <= 0) break;
            got += n;
        }
    });
    for (int i = 0; i < files; ++i)
        if (!writeAll(pp[1], block.data(), block.size())) break;
    reader.join();
    ::close(pp[0]);
    ::close(pp[1]);
}

// The files over the proxies' hops without the protocol: read, a pipe, a relay thread,
// a socket pair, a relay thread, a pipe, written to a new file renamed into place.
// Each file is preceded by its size (8 bytes).
bool relay(const std::vector<string>& from, const std::vector<string>& to) {
    int p1[2], p2[2], sv[2];
    if (::pipe(p1) != 0 || ::pipe(p2) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    auto pass = [](int in, int out) {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n <= 0 || !writeAll(out, buf.data(), static_cast<size_t>(n))) break;
        }
        ::close(out);
    };
    std::thread r1([&] { pass(p1[0], sv[0]); });
    std::thread r2([&] { pass(sv[1], p2[1]); });
    bool ok = true;
    std::thread writer([&] {
        std::vector<char> buf(65536);
        for (const string& dest : to) {
            long long size = 0, got = 0;
            size_t have = 0;
            while (have < sizeof size) {
                ssize_t n = ::read(p2[0], reinterpret_cast<char*>(&size) + have, sizeof size - have);
                if (n <= 0) {
                    ok = false;
                    return;
                }
                have += static_cast<size_t>(n);
            }
            std::string tmp = std::string(dest.c_str()) + ".XXXXXX";
            int fd = ::mkstemp(tmp.data());
            if (fd < 0) {
                ok = false;
                return;
            }
            while (got < size) {
                size_t want = static_cast<size_t>(std::min<long long>(size - got, 65536));
                ssize_t n = ::read(p2[0], buf.data(), want);
                if (n <= 0 || !writeAll(fd, buf.data(), static_cast<size_t>(n))) {
                    ok = false;
                    ::close(fd);
                    return;
                }
                got += n;
            }
            ::close(fd);
            ::rename(tmp.c_str(), dest.c_str());
        }
    });
    std::vector<char> buf(65536);
    for (const string& name : from) {
        int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return false;
        long long size = st.st_size;
        writeAll(p1[1], reinterpret_cast<const char*>(&size), sizeof size);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            writeAll(p1[1], buf.data(), static_cast<size_t>(n));
        ::close(fd);
    }
    ::close(p1[1]);
    r1.join();
    r2.join();
    writer.join();
    for (int fd : {p1[0], sv[1], p2[0]}) ::close(fd);
    return ok;
}

// Reads a file to its end (into the page cache).
void pipeCopyFile(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
}

// A copy into a new file: reads and writes of 64 KB, or copy_file_range.
bool plainCopy(const std::string& from, const std::string& to, bool kernel) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    if (ok && kernel) {
        ssize_t n;
        while ((n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
        }
        ok = n == 0;
    } else if (ok) {
        std::vector<char> buf(65536);
        ssize_t n;
        while ((n = ::read(in, buf.data(), buf.size())) > 0)
            if (!writeAll(out, buf.data(), static_cast<size_t>(n))) return false;
        ok = n == 0;
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_user_proxy: run as root\n");
        return 1;
    }
    installZmFactories();
    ZvPasswd pw;
    if (getpwnam_zv("nobody", pw) != 0) {
        std::fprintf(stderr, "bench_user_proxy: no user nobody\n");
        return 1;
    }
    TempDir dir;
    KeyRange keys;
    ::chmod(dir.path().c_str(), 0777);
    writeMasterFile(dir.file("Zorv.cfg"), keys.base);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // ZV_BENCH_PROXY_DIR names another build's zvuserproxy directory to compare.
    const char* other = std::getenv("ZV_BENCH_PROXY_DIR");
    const std::string bin = other ? other : kBuild + "/helpers/zvuserproxy";
    writeFile(dir.file("Zorv_config"),
              "LOG = " + dir.file("log") + "\nBIN = " + bin + "\n" + "[machine " + host + "]\n");
    ::setenv("ZORV_CONFIG", dir.file("Zorv.cfg").c_str(), 1);
    {
        Child c({kBuild + "/configurator/Zorv_configurator"}, {"ZORV_CONFIG=" + dir.file("Zorv.cfg")},
                dir.file("configurator.out"));
        if (c.exitCode() != 0) {
            std::fprintf(stderr, "bench_user_proxy: configurator failed: %s\n",
                         readFile(dir.file("configurator.out")).c_str());
            return 1;
        }
    }
    UserProxyProcess::setProgramDirectory(bin.c_str());
    ZmJob* job = jobOf(pw);

    std::vector<double> hand, ready, raw;
    for (int r = 0; r < rounds; ++r) {
        string msg;
        auto t0 = Clock::now();
        auto* p = new UserProxyProcess("-rw", job, msg);
        p->get_ref("bench");
        std::vector<string> none;
        int rc = p->spawnChild();
        if (rc == 0) rc = p->giveChildIdentity();
        auto tr = Clock::now();
        if (rc == 0) rc = p->copyLocalFiles(none, none, 0);
        auto t1 = Clock::now();
        p->rel_ref("bench");
        if (rc != 0) std::fprintf(stderr, "handshake round %d: %d %s\n", r, rc, msg.c_str());
        ready.push_back(ms(t0, tr));
        hand.push_back(ms(t0, t1));
        Process q;
        char* a[] = {const_cast<char*>("/bin/true"), nullptr};
        auto t2 = Clock::now();
        if (q.spawnv(nullptr, -1, nullptr, "/bin/true", a) > 0) q.wait();
        raw.push_back(ms(t2, Clock::now()));
    }
    print("start to the ready flag", ready, "ms");
    print("handshake (start, identity, ack, end)", hand, "ms");
    print("raw fork+exec of /bin/true", raw, "ms");

    // One file of 1 GB copied by the proxy (-rw) from the page cache into a new file,
    // beside a plain copy (reads and writes of 64 KB) and copy_file_range alone.
    {
        const long long big = 1LL << 30;
        std::string from1 = dir.file("big.src"), to1 = dir.file("big.dst");
        {
            int fd = ::open(from1.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::string chunk(1 << 20, 'c');
            for (long long done = 0; done < big; done += static_cast<long long>(chunk.size()))
                if (!writeAll(fd, chunk.data(), chunk.size())) return 1;
            ::close(fd);
        }
        // Read once, so every copy starts from the page cache.
        pipeCopyFile(from1);
        std::vector<double> proxyRate, plainRate, kernelRate;
        const double gb = static_cast<double>(big) / (1 << 20);
        auto fresh = [&] {
            ::unlink(to1.c_str());
            ::sync();
        };
        for (int r = 0; r < std::max(3, rounds / 3); ++r) {
            fresh();
            string msg;
            std::vector<string> a = {from1.c_str()}, b = {to1.c_str()};
            auto* p = new UserProxyProcess("-rw", job, msg);
            p->get_ref("bench");
            auto t0 = Clock::now();
            int rc = p->copyLocalFiles(a, b, 1);
            double took = ms(t0, Clock::now());
            p->rel_ref("bench");
            if (rc != 0) std::fprintf(stderr, "-rw round %d: %d %s\n", r, rc, msg.c_str());
            proxyRate.push_back(gb / (took / 1000.0));

            fresh();
            t0 = Clock::now();
            if (!plainCopy(from1, to1, false)) return 1;
            plainRate.push_back(gb / (ms(t0, Clock::now()) / 1000.0));

            fresh();
            t0 = Clock::now();
            if (!plainCopy(from1, to1, true)) return 1;
            kernelRate.push_back(gb / (ms(t0, Clock::now()) / 1000.0));
        }
        fresh();
        ::unlink(from1.c_str());
        print("-rw of 1 GB by the proxy", proxyRate, "MB/s");
        print("raw plain copy of 1 GB (64 KB)", plainRate, "MB/s");
        print("raw copy_file_range of 1 GB", kernelRate, "MB/s");
    }

    // 100 files of 1 MB, as nobody on both sides.
    const int files = 100, size = 1 << 20;
    std::string src = dir.file("src"), dst = dir.file("dst");
    ::mkdir(src.c_str(), 0777);
    ::mkdir(dst.c_str(), 0777);
    ::chmod(src.c_str(), 0777);
    ::chmod(dst.c_str(), 0777);
    std::string block(size, 'b');
    std::vector<string> from, to;
    for (int i = 0; i < files; ++i) {
        std::string f = src + "/f" + std::to_string(i);
        writeFile(f, block);
        ::chmod(f.c_str(), 0644);
        from.push_back(f.c_str());
        to.push_back((dst + "/g" + std::to_string(i)).c_str());
    }
    const double mbytes = static_cast<double>(files) * size / (1 << 20);
    std::vector<double> rate, pipeRate, relayRate, cpu, pipeCpu, relayCpu, readRate;
    int xr = std::max(3, rounds / 3);
    for (int r = 0; r < xr; ++r) {
        // -r alone: the proxy's files through its pipe to the scheduler's side, which
        // forwards them to a peer that takes each into /dev/null.
        {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
            FileDesc fa(sv[0], FileDesc::UNIX_STREAM), fb(sv[1], FileDesc::UNIX_STREAM);
            NetRecordStream sa(&fa, false, 65536, 65536), sb(&fb, false, 65536, 65536);
            string ma;
            auto* a = new UserProxyProcess(&sa, "-r", job, ma, -1);
            a->get_ref("bench");
            long long got = 0;
            std::thread drain([&] {
                FileDesc null(::open("/dev/null", O_WRONLY | O_CLOEXEC), FileDesc::PLAIN_FILE);
                for (int i = 0; i < files; ++i) {
                    int ready = 0, one = 1;
                    sb.decode();
                    if (!sb.skiprecord() || !sb.route(ready) || ready != 1) return;
                    sb.encode();
                    if (!sb.route(one) || !sb.endofrecord(TRUE)) return;
                    sb.decode();
                    if (!sb.skiprecord()) return;
                    NetFile nf("drain", &null, sb);
                    long long n = nf.receive();
                    if (n < 0) return;
                    got += n;
                }
            });
            auto t0 = Clock::now();
            int ra = a->sendFiles(from);
            drain.join();
            double took = ms(t0, Clock::now());
            a->wait();
            a->rel_ref("bench");
            if (ra != 0 || got != static_cast<long long>(files) * size)
                std::fprintf(stderr, "-r round %d: %d %lld %s\n", r, ra, got, ma.c_str());
            readRate.push_back(mbytes / (took / 1000.0));
        }

        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
        FileDesc fa(sv[0], FileDesc::UNIX_STREAM), fb(sv[1], FileDesc::UNIX_STREAM);
        NetRecordStream sa(&fa, false, 65536, 65536), sb(&fb, false, 65536, 65536);
        string ma, mb;
        auto* a = new UserProxyProcess(&sa, "-r", job, ma, -1);
        auto* b = new UserProxyProcess(&sb, "-w", job, mb, -1);
        a->get_ref("bench");
        b->get_ref("bench");
        int rb = 0;
        clearDestinations(to);
        double c0 = cpuMs();
        auto t0 = Clock::now();
        std::thread tb([&] { rb = b->receiveFiles(to, 1); });
        int ra = a->sendFiles(from);
        tb.join();
        double took = ms(t0, Clock::now());
        // Both proxies reaped, so their time is counted.
        a->wait();
        b->wait();
        cpu.push_back((cpuMs() - c0) / mbytes * 100);
        a->rel_ref("bench");
        b->rel_ref("bench");
        if (ra != 0 || rb != 0)
            std::fprintf(stderr, "transfer round %d: %d %d %s %s\n", r, ra, rb, ma.c_str(), mb.c_str());
        rate.push_back(mbytes / (took / 1000.0));

        c0 = cpuMs();
        auto t2 = Clock::now();
        pipeCopy(files, block);
        pipeRate.push_back(mbytes / (ms(t2, Clock::now()) / 1000.0));
        pipeCpu.push_back((cpuMs() - c0) / mbytes * 100);

        clearDestinations(to);
        c0 = cpuMs();
        t2 = Clock::now();
        if (!relay(from, to)) return 1;
        relayRate.push_back(mbytes / (ms(t2, Clock::now()) / 1000.0));
        relayCpu.push_back((cpuMs() - c0) / mbytes * 100);
    }
    print("-r of 100 x 1 MB (one proxy)", readRate, "MB/s");
    print("100 x 1 MB between two proxies", rate, "MB/s");
    print("raw pipe copy of 100 MB", pipeRate, "MB/s");
    print("raw relay of the files (same hops)", relayRate, "MB/s");
    print("CPU per 100 MB, two proxies", cpu, "ms");
    print("CPU per 100 MB, raw pipe copy", pipeCpu, "ms");
    print("CPU per 100 MB, raw relay", relayCpu, "ms");
    job->rel_ref("bench");
    return 0;
}
