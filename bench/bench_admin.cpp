// Administration programs and helpers, each beside a raw reference of the same run:
//   ClusterKeys        zv_create_cluster_keys (key, certificate, files, fsyncs, rename)
//   OpenSslKeyAndCert  OpenSSL's Ed25519 key and signed certificate alone
//   ProxyReady         zvuserproxy -i as root: start to the ready flag of the owner's
//                      re-executed proxy (credential of "nobody")
//   ProxyCopy          zvuserproxy -f -rw of a 1 GB file (page cache)
//   PlainCopy          the same bytes copied with read/write in this process
//   ProxyRead          zvuserproxy -f -r of a 100 MB file through the pipe
//   RawPipe            the same bytes written through a pipe and read
// Run as root from the build directory (it runs the built zvuserproxy and configurator).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VectorRoute.h"
#include "command/ClusterAuth.h"
#include "model/Credential.h"
#include "net/NetFile.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

// The benchmarks share one temporary directory, which main removes after the last of them. Those
// for the proxy start it through Pipes, which ties its standard input and output to record
// streams: the parent sends lists or a credential, the proxy answers with integers, and 1 means
// success. The plain references do the same work in this process with system calls or OpenSSL.
// Order matters, since BM_PlainCopy and BM_RawPipe read the source files that the proxy benchmarks
// registered before them have written.
const std::string kBuild = ZV_BENCH_BUILD_DIR;
const std::string kProxy = kBuild + "/helpers/zvuserproxy/zvuserproxy";

// The lambda runs once, so every caller gets the same directory. mkdtemp creates it for the owner
// alone; the chmod lets other users, such as "nobody", pass through it.
std::string dirOnce() {
    static std::string d = [] {
        char t[] = "/tmp/zvbench_admin.XXXXXX";
        std::string s = ::mkdtemp(t);
        ::chmod(s.c_str(), 0755);
        return s;
    }();
    return d;
}

// Writes blocks of 1 MiB and cuts the last one to what is left: 1.5 MiB becomes one full block and
// one of 524,288 bytes.
void writeBytes(const std::string& path, size_t n) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> b(1 << 20, 'x');
    for (size_t done = 0; done < n; done += b.size())
        (void)!::write(fd, b.data(), std::min(b.size(), n - done));
    ::close(fd);
}

void BM_ClusterKeys(benchmark::State& st) {
    // Static, so the number runs on across repetitions and each call gets a directory name not
    // used before: 50 iterations in 5 repetitions end at keys249.
    static int n = 0;
    for (auto _ : st) {
        string why;
        std::string d = dirOnce() + "/keys" + std::to_string(n++);
        if (zv_create_cluster_keys(string(d.c_str()), string("bench"), nullptr, why) != 0)
            st.SkipWithError(why.c_str());
    }
}
BENCHMARK(BM_ClusterKeys)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_OpenSslKeyAndCert(benchmark::State& st) {
    for (auto _ : st) {
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        X509* x = X509_new();
        X509_set_version(x, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_time_adj_ex(X509_getm_notAfter(x), 3653, 0, nullptr);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        // The issuer is the certificate's own subject and the signing key is its own key, so the
        // result is self-signed. Names, dates and public key have to be set before X509_sign,
        // because the signature covers them.
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_set_pubkey(x, k);
        // No digest is passed, since Ed25519 does its own hashing and OpenSSL expects null here.
        X509_sign(x, k, nullptr);
        X509_free(x);
        EVP_PKEY_free(k);
    }
}
BENCHMARK(BM_OpenSslKeyAndCert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

struct Pipes {
    pid_t pid = -1;
    std::unique_ptr<FileDesc> to, from;
    // Declared after the FileDesc objects they point to, so the streams are destroyed first.
    std::unique_ptr<NetRecordStream> out, in;
    // Pipe a carries data to the child's standard input, pipe b its standard output back. The
    // originals are close-on-exec while the dup2 copies on 0 and 1 are not, so the child keeps no
    // spare end. The parent closes the two ends it does not use; holding b's write end would keep
    // it from ever seeing end of file. args[0] must be a path, as execv does not search PATH.
    Pipes(const std::vector<std::string>& args) {
        int a[2], b[2];
        (void)!::pipe2(a, O_CLOEXEC);
        (void)!::pipe2(b, O_CLOEXEC);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(a[0], 0);
            ::dup2(b[1], 1);
            int e = ::open("/dev/null", O_WRONLY);
            ::dup2(e, 2);
            std::vector<char*> v;
            for (const std::string& s : args) v.push_back(const_cast<char*>(s.c_str()));
            v.push_back(nullptr);
            ::execv(v[0], v.data());
            ::_exit(127);
        }
        ::close(a[0]);
        ::close(b[1]);
        to = std::make_unique<FileDesc>(a[1], FileDesc::PLAIN_FILE);
        from = std::make_unique<FileDesc>(b[0], FileDesc::PLAIN_FILE);
        out = std::make_unique<NetRecordStream>(to.get());
        in = std::make_unique<NetRecordStream>(from.get());
    }
    // Moves to the next record before decoding the integer. A failed read gives -99, which the
    // callers' comparisons with 1 treat as an error.
    int readInt() {
        int v = -99;
        in->decode();
        if (!in->skiprecord() || !in->route(v)) return -99;
        return v;
    }
    // Reaps the child and returns its exit code, or -1 if it did not exit normally, for example
    // when killed by a signal.
    int wait() {
        int s = 0;
        ::waitpid(pid, &s, 0);
        return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
};

// Puts all lists into one record, which ends only after the last. {{src}, {dst}} sends two lists
// of one name each, and {{}} sends a single empty list.
void sendLists(Pipes& p, const std::vector<std::vector<std::string>>& lists) {
    p.out->encode();
    for (const auto& l : lists) {
        Vector<string> v;
        for (const std::string& s : l) v.insert(string(s.c_str()));
        v.route(*p.out);
    }
    p.out->endofrecord(TRUE);
}

// A configuration whose BIN is the proxy's directory, loaded into a segment of its own.
bool proxyConfig(std::string& why) {
    // 0 means not tried yet, 1 loaded and -1 failed, so the configurator runs at most once in the
    // process.
    static int done = 0;
    if (done) return done > 0;
    std::string d = dirOnce();
    // Both files must be complete and ZORV_CONFIG set before the configurator starts. The variable
    // is set in this process, so the configurator and the proxies forked later inherit it.
    FILE* f = std::fopen((d + "/Zorv.cfg").c_str(), "w");
    std::fprintf(f, "ZorvUserid = root\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = 0x7d5a0000\n");
    std::fclose(f);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    f = std::fopen((d + "/Zorv_config").c_str(), "w");
    std::fprintf(f, "BIN = %s/helpers/zvuserproxy\nLOG = %s/log\n[machine %s]\n", kBuild.c_str(), d.c_str(),
                 host);
    std::fclose(f);
    ::setenv("ZORV_CONFIG", (d + "/Zorv.cfg").c_str(), 1);
    std::string cmd = kBuild + "/configurator/Zorv_configurator >/dev/null 2>&1";
    done = std::system(cmd.c_str()) == 0 ? 1 : -1;
    if (done < 0) why = "the configurator failed";
    return done > 0;
}

void BM_ProxyReady(benchmark::State& st) {
    std::string why;
    if (::geteuid() != 0 || !proxyConfig(why)) {
        st.SkipWithError(why.empty() ? "needs root" : why.c_str());
        return;
    }
    passwd* pw = ::getpwnam("nobody");
    if (!pw) {
        st.SkipWithError("no user nobody");
        return;
    }
    for (auto _ : st) {
        Pipes p({kProxy, "-i", "-d"});
        Credential c;
        c.user_name = pw->pw_name;
        c.uid = static_cast<int>(pw->pw_uid);
        c.gid = static_cast<int>(pw->pw_gid);
        p.out->encode();
        Element::route_encode(*p.out, &c);
        p.out->endofrecord(TRUE);
        if (p.readInt() != 1) st.SkipWithError("no ready flag");
        // The timed part ends with the ready flag. Ending the proxy with an empty list, reading
        // its answer and reaping it happen with the timer stopped.
        st.PauseTiming();
        sendLists(p, {{}});
        p.readInt();
        p.wait();
        st.ResumeTiming();
    }
}
BENCHMARK(BM_ProxyReady)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ProxyCopy(benchmark::State& st) {
    std::string src = dirOnce() + "/gig", dst = dirOnce() + "/gig.copy";
    // Written once before the loop, so creating the source is not timed. The file stays in place
    // for BM_PlainCopy.
    writeBytes(src, 1ull << 30);
    for (auto _ : st) {
        Pipes p({kProxy, "-f", "-rw"});
        // Two answers are read in turn: the first says that the proxy is ready for the lists, the
        // second that the copy succeeded. Start-up and exit of the proxy count towards the time.
        if (p.readInt() != 1) st.SkipWithError("no ready flag");
        sendLists(p, {{src}, {dst}});
        if (p.readInt() != 1) st.SkipWithError("copy failed");
        p.wait();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (1ll << 30));
    ::unlink(dst.c_str());
}
BENCHMARK(BM_ProxyCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_PlainCopy(benchmark::State& st) {
    // Expects the gig file left by BM_ProxyCopy, so that benchmark has to run first.
    std::string src = dirOnce() + "/gig", dst = dirOnce() + "/gig.plain";
    std::vector<char> b(65536);
    for (auto _ : st) {
        int in = ::open(src.c_str(), O_RDONLY), out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t n;
        // With a 64 KiB buffer the 1 GiB file takes at least 16,384 reads; a short read is written
        // with just the bytes it returned.
        while ((n = ::read(in, b.data(), b.size())) > 0)
            (void)!::write(out, b.data(), static_cast<size_t>(n));
        ::close(in);
        ::close(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (1ll << 30));
    ::unlink(dst.c_str());
}
BENCHMARK(BM_PlainCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_ProxyRead(benchmark::State& st) {
    std::string src = dirOnce() + "/hundred", got = dirOnce() + "/hundred.got";
    writeBytes(src, 100u << 20);
    for (auto _ : st) {
        Pipes p({kProxy, "-f", "-r"});
        if (p.readInt() != 1) st.SkipWithError("no ready flag");
        sendLists(p, {{src}});
        if (p.readInt() != 1) st.SkipWithError("not ready to send");
        int fd = ::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        FileDesc f(fd, FileDesc::PLAIN_FILE);
        // The stream has to be in decode mode and moved on to the next record before NetFile takes
        // the file's bytes from it.
        p.in->decode();
        p.in->skiprecord();
        NetFile nf("got", &f, *p.in);
        // The whole file is 100 x 1,048,576 = 104,857,600 bytes; any other result counts as short.
        if (nf.receive() != (100 << 20)) st.SkipWithError("short file");
        // One more integer follows the file and is read off the pipe before the proxy is reaped.
        p.readInt();
        p.wait();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (100ll << 20));
}
BENCHMARK(BM_ProxyRead)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_RawPipe(benchmark::State& st) {
    // Uses the hundred file that BM_ProxyRead wrote, so it depends on the registration order too.
    std::string src = dirOnce() + "/hundred", got = dirOnce() + "/hundred.raw";
    for (auto _ : st) {
        int p[2];
        (void)!::pipe(p);
        // Writing needs a thread of its own: a pipe holds only a limited amount, so one thread
        // that wrote everything first would block with nobody reading. Its close of p[1] gives the
        // read loop its end of file; without it the loop would not finish and join would not be
        // reached.
        std::thread w([&] {
            int in = ::open(src.c_str(), O_RDONLY);
            std::vector<char> b(65536);
            ssize_t n;
            while ((n = ::read(in, b.data(), b.size())) > 0)
                (void)!::write(p[1], b.data(), static_cast<size_t>(n));
            ::close(in);
            ::close(p[1]);
        });
        int out = ::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> b(65536);
        ssize_t n;
        while ((n = ::read(p[0], b.data(), b.size())) > 0)
            (void)!::write(out, b.data(), static_cast<size_t>(n));
        ::close(out);
        ::close(p[0]);
        w.join();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (100ll << 20));
}
BENCHMARK(BM_RawPipe)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the shared directory, with its gigabyte files, can
// be removed after the last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dirOnce());
    return 0;
}
