// zvuserproxy under a harness that plays the scheduler's side of the pipes: each
// transcript of tests/helpers/proxy_transcripts is replayed against the real proxy,
// started as root with -i, working as a real test user on files it may and may not
// touch. Also the command line (options, conflicts, usage) and SIGTERM.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../commands/admin_fixture.h"
#include "TransAction.h"
#include "VectorRoute.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "net/NetFile.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvtest {
namespace {

const std::string kProxy = kAdminBuild + "/helpers/zvuserproxy/zvuserproxy";
const std::string kTranscripts = std::string(ZV_SOURCE_DIR) + "/tests/helpers/proxy_transcripts";

// Splits at any run of white space, so a path in a transcript cannot contain blanks.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// Empty fields between separators are kept: "a,,b" gives three fields and "a," gives two. An empty
// string gives no fields at all, which lets a transcript send an empty list.
std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(c, b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return out;
}

// The scheduler's side: the proxy with its descriptors 0 and 1 on two pipes.
class ProxyPipes {
public:
    // One pipe leads to the proxy's standard input and the other back from its standard output.
    // The original ends are close-on-exec while the dup2 copies are not, so the proxy keeps only
    // its own ends. If it also held the writing end of its input, closing ours would never give it
    // end of file.
    ProxyPipes(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& err) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to[0], 0);
            ::dup2(from[1], 1);
            // Messages are appended to a file that failed checks print. If it cannot be opened,
            // the proxy keeps the standard error it inherited.
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (e >= 0) ::dup2(e, 2);
            // execve wants arrays of char pointers that end with a null pointer. The pointers
            // refer to the caller's strings, which stay alive in the child until the program is
            // replaced.
            std::vector<char*> a, v;
            for (const std::string& s : args) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            for (const std::string& s : env) v.push_back(const_cast<char*>(s.c_str()));
            v.push_back(nullptr);
            ::execve(a[0], a.data(), v.data());
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        toFd_ = std::make_unique<FileDesc>(to[1], FileDesc::PLAIN_FILE);
        fromFd_ = std::make_unique<FileDesc>(from[0], FileDesc::PLAIN_FILE);
        out = std::make_unique<NetRecordStream>(toFd_.get());
        in = std::make_unique<NetRecordStream>(fromFd_.get());
        // Without a read timeout a proxy that never answers would hang the test.
        in->setReadTimeout(20000);
        // Nothing in this harness negotiates a version, so both directions are set to the same one
        // by hand.
        out->peer_version = in->peer_version = 212;
    }
    // A test that stops early must not leave a proxy running. One already reaped by wait() is left
    // alone, since its pid may by then belong to another process.
    ~ProxyPipes() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Once the proxy has read what is still in the pipe, it sees end of file. The answers can
    // still be read, because the other pipe stays open.
    void closeInput() { toFd_->close(); }
    // The exit status (-1 when killed by a signal or after 20 s).
    int wait() {
        // 2000 polls with pauses of 10000 microseconds make up the 20 s. A blocking waitpid would
        // have no such limit.
        for (int i = 0; i < 2000; ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    std::unique_ptr<NetRecordStream> in, out;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::unique_ptr<FileDesc> toFd_, fromFd_;
};

// Gives the proxy files owned by the test user and files owned by root, then plays the scheduler
// from a transcript. replay() sends and expects records line by line and leaves file checks to
// check(), which relies on lastPid to recognise the temporary files of the proxy started last.
class UserProxy : public AdminConfig {
protected:
    // Runs again before each transcript, so it must restore the files a former transcript changed
    // or deleted and cope with directories that already exist.
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the proxy is started as root");
        ZV_REQUIRE(users.ok(), users.why());
        writeConfig("BIN = " + kAdminBuild + "/helpers/zvuserproxy\n");
        ::chmod(dir.path().c_str(), 0755);
        const std::string d = dir.path();
        writeFile(d + "/mine", "the owner's file\n");
        // 200000 bytes are more than a Linux pipe holds by default (65536), so this file has to
        // pass in several pieces.
        writeFile(d + "/mine2", std::string(200000, 'z'));
        ::chmod((d + "/mine").c_str(), 0644);
        ::chmod((d + "/mine2").c_str(), 0644);
        writeFile(d + "/rootonly", "root's secret\n");
        ::chmod((d + "/rootonly").c_str(), 0600);
        ::mkdir((d + "/rootdir").c_str(), 0755);
        // Anyone may write to this file, but removing it needs write permission on its directory,
        // which only root has. It separates the right to change a file from the right to delete
        // it.
        writeFile(d + "/rootdir/keepme", "kept\n");
        ::chmod((d + "/rootdir/keepme").c_str(), 0666);
        ::mkdir((d + "/owner").c_str(), 0755);
        ::chown((d + "/owner").c_str(), users.owner.uid, users.owner.gid);
        for (const char* f : {"keep", "gone", "same"}) {
            writeFile(d + "/owner/" + f, std::string(f) + "\n");
            ::chown((d + "/owner/" + f).c_str(), users.owner.uid, users.owner.gid);
        }
        writeFile(d + "/job.cmd",
                  "[job]\nname = again\n[step a]\nexecutable = /bin/true\n[step b]\nexecutable = "
                  "/bin/true\n");
        writeFile(d + "/bad.cmd", "[job]\nthis is not a key\n");
    }
    // Replaces $D with the test directory and $U with the owner's name until none is left. The
    // inserted text must not contain the same mark, or the loop would not end.
    std::string expand(std::string s) {
        for (size_t p; (p = s.find("$D")) != std::string::npos;) s.replace(p, 2, dir.path());
        for (size_t p; (p = s.find("$U")) != std::string::npos;) s.replace(p, 2, users.owner.name);
        return s;
    }
    // Any name other than owner and other means root. The static object is needed because a
    // reference is returned.
    const TestUser& user(const std::string& n) {
        static TestUser root{"root", 0, 0};
        return n == "owner" ? users.owner : n == "other" ? users.other : root;
    }
    // The proxy's temporary files in d: "<pid>.XXXXXX" and "zv_proxy_UJCF.<pid>.XXXXXX".
    std::vector<std::string> tmpFiles(const std::string& d) {
        std::vector<std::string> out;
        // For pid 123 the prefixes are "123." and "zv_proxy_UJCF.123."; the dot keeps files of pid
        // 1234 out.
        const std::string a = std::to_string(lastPid) + ".", b = "zv_proxy_UJCF." + a;
        if (DIR* dd = ::opendir(d.c_str())) {
            while (dirent* e = ::readdir(dd)) {
                std::string n = e->d_name;
                if (n.rfind(a, 0) == 0 || n.rfind(b, 0) == 0) out.push_back(n);
            }
            ::closedir(dd);
        }
        return out;
    }
    void check(const std::vector<std::string>& w) {
        struct stat st;
        if (w[1] == "exists") {
            EXPECT_EQ(::stat(w[2].c_str(), &st), 0);
        } else if (w[1] == "absent") {
            EXPECT_NE(::stat(w[2].c_str(), &st), 0);
        } else if (w[1] == "same") {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full,
            // which can be 200000 bytes each.
            EXPECT_TRUE(readFile(w[2]) == readFile(w[3]));
        } else if (w[1] == "owner") {
            // This must be an ASSERT, because st holds nothing usable when stat fails.
            ASSERT_EQ(::stat(w[2].c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, user(w[3]).uid);
        } else if (w[1] == "notmp") {
            std::vector<std::string> t = tmpFiles(w[2]);
            // The streamed part is evaluated only on failure, so t[0] is read only when there is
            // an element.
            EXPECT_TRUE(t.empty()) << t[0];
        } else {
            FAIL() << "unknown check";
        }
    }

    // Replays one transcript; failures name the transcript and its line.
    void replay(const std::string& name) {
        // A line beginning with > is sent to the proxy and one with < is expected from it; start,
        // exit and check control the run. The order of the lines is the order of the protocol, as
        // each is finished before the next is read.
        std::ifstream f(kTranscripts + "/" + name);
        ASSERT_TRUE(f) << name;
        // Empty until a start line, which must therefore come before any line that sends, receives
        // or waits. A second start replaces the object, and its destructor ends a proxy still
        // running.
        std::unique_ptr<ProxyPipes> p;
        std::string line;
        int n = 0;
        while (std::getline(f, line)) {
            // Counted before blank lines and comments are skipped, so the number matches the line
            // in the transcript.
            ++n;
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> w = words(expand(line));
            std::string where = name + ":" + std::to_string(n) + ": " + line;
            SCOPED_TRACE(where);
            if (w[0] == "start") {
                std::vector<std::string> args = {kProxy, w[1]};
                std::string rest;
                // The first word after start is an argument of its own and the remaining words
                // form a single one: "start -i -p a b" gives "-i" and "-p a b".
                for (size_t i = 2; i < w.size(); ++i) rest += (rest.empty() ? "" : " ") + w[i];
                if (!rest.empty()) args.push_back(rest);
                p = std::make_unique<ProxyPipes>(args, env(), dir.file("proxy.err"));
                lastPid = p->pid();
            } else if (w[0] == ">" && w[1] == "cred") {
                const TestUser& u = user(w[2]);
                Credential c;
                c.user_name = u.name.c_str();
                c.uid = static_cast<int>(u.uid);
                c.gid = static_cast<int>(u.gid);
                c.home_dir = "/";
                p->out->encode();
                // The TRUE sends the record at once. Left in the buffer, it would keep the proxy
                // waiting for input while the test waits for its answer.
                ASSERT_TRUE(Element::route_encode(*p->out, &c) && p->out->endofrecord(TRUE));
            } else if (w[0] == "<" && w[1] == "int") {
                p->in->decode();
                int v = -99;
                // skiprecord moves to the start of the next record and drops what an earlier line
                // left unread. The text below belongs to the same record as the number, so it is
                // read without another skip.
                ASSERT_TRUE(p->in->skiprecord() && p->in->route(v)) << readFile(dir.file("proxy.err"));
                EXPECT_EQ(v, std::stoi(w[2])) << readFile(dir.file("proxy.err"));
                if (w.size() > 4 && w[3] == "text") {
                    string t;
                    ASSERT_TRUE(p->in->route(t));
                    // The words from the fifth on are joined with single blanks and only need to
                    // occur somewhere in the message, so a transcript can leave out parts that
                    // vary.
                    std::string want;
                    for (size_t i = 4; i < w.size(); ++i) want += (want.empty() ? "" : " ") + w[i];
                    EXPECT_TRUE(contains(t.c_str(), want)) << t.c_str();
                }
            } else if (w[0] == ">" && w[1] == "lists") {
                p->out->encode();
                // Each word holds two leading characters and then the items: "x=a,b" drops "x="
                // and gives a list of a and b, and "x=" gives an empty list. All lists of the line
                // go into one record.
                for (size_t i = 2; i < w.size(); ++i) {
                    Vector<string> v;
                    for (const std::string& s : split(w[i].substr(2), ',')) v.insert(string(s.c_str()));
                    ASSERT_TRUE(v.route(*p->out));
                }
                ASSERT_TRUE(p->out->endofrecord(TRUE));
            } else if (w[0] == ">" && w[1] == "file") {
                int fd = ::open(w[2].c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                FileDesc fdesc(fd, FileDesc::PLAIN_FILE);
                NetFile nf(w[2].c_str(), &fdesc, *p->out);
                ASSERT_GE(nf.send(), 0);
            } else if (w[0] == "<" && w[1] == "file") {
                std::string got = dir.file("received");
                int fd = ::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                FileDesc fdesc(fd, FileDesc::PLAIN_FILE);
                p->in->decode();
                ASSERT_TRUE(p->in->skiprecord());
                NetFile nf("received", &fdesc, *p->in);
                ASSERT_GE(nf.receive(), 0);
                EXPECT_TRUE(readFile(got) == readFile(w[2]));
            } else if (w[0] == "<" && w[1] == "job") {
                p->in->decode();
                Element* e = nullptr;
                ASSERT_TRUE(p->in->skiprecord() && Element::route_decode(*p->in, e) && e);
                Job* job = dynamic_cast<Job*>(e);
                // The stream decides which type is decoded, so the cast is checked; another kind
                // of element gives null and fails the next line.
                ASSERT_TRUE(job);
                EXPECT_EQ("steps=" + std::to_string(job->stepCount()), w[2]);
                EXPECT_EQ(std::string(job->credential()->user_name.c_str()), users.owner.name);
                e->deallocate();
            } else if (w[0] == ">" && w[1] == "raw") {
                // These bytes go straight to the descriptor, past the record framing of the
                // stream, so a transcript can send input that the encoder would not produce.
                std::vector<char> b = fromHex(w[2]);
                ASSERT_EQ(::write(p->out->get_fd(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
            } else if (w[0] == ">" && w[1] == "close") {
                p->closeInput();
            } else if (w[0] == "exit") {
                EXPECT_EQ(p->wait(), std::stoi(w[1])) << readFile(dir.file("proxy.err"));
            } else if (w[0] == "check") {
                check(w);
            } else {
                FAIL() << "unknown transcript line";
            }
            // An ASSERT inside check() returns only from check(). This stops the replay there, so
            // later lines do not run on a state already known to be wrong.
            if (HasFatalFailure()) return;
        }
    }

    TestUsers users;
    pid_t lastPid = 0;
};

TEST_F(UserProxy, TranscriptsOfEveryMode) {
    const char* names[] = {"read.txt",
                           "read_refused.txt",
                           "write.txt",
                           "write_refused.txt",
                           "write_truncated.txt",
                           "copy.txt",
                           "copy_rollback.txt",
                           "delete.txt",
                           "empty.txt",
                           "parse.txt",
                           "parse_steps.txt",
                           "parse_bad.txt",
                           "root_credential.txt",
                           "bad_credential.txt",
                           "bad_lists.txt"};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        // The framework has already called this once for the test; calling it again keeps the
        // result independent of the order of the transcripts.
        SetUp();  // fresh files for each transcript
        if (HasFatalFailure()) return;
        ::unlink(dir.file("proxy.err").c_str());
        replay(n);
        // Nothing is left in /tmp by the job command file's parse.
        for (const std::string& t : tmpFiles("/tmp")) ADD_FAILURE() << n << ": left /tmp/" << t;
    }
}

// Conflicting modes are given in both orders, so the outcome cannot hang on which comes first. For
// -p, the case "/tmp 1 h 1 e" has five fields where the others have six, and another has six
// fields but a path of 1024 characters.
TEST_F(UserProxy, CommandLineConflictsAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"-r", "-w"}, 2},
        {{"-w", "-r"}, 2},
        {{"-d", "-r"}, 2},
        {{"-r", "-d"}, 2},
        {{"-w", "-d"}, 2},
        {{"-rx"}, 2},
        {{"-i", "-f"}, 2},
        {{"-f", "-i"}, 2},
        {{"-x"}, 2},
        {{"-d", "-p 1 2 3 4 5 6"}, 2},
        {{"-i", "-p " + std::string(1024, 'a') + " 1 h 1 e 140"}, 2},
        {{"-i", "-p /tmp 1 h 1 e"}, 2},
        {{"-v"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kProxy};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Run r = run(argv);
        // Cutting the second argument to 20 characters keeps the path of 1024 out of the failure
        // messages.
        std::string what =
            c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 20) : "");
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
        if (c.status == 2) {
            EXPECT_TRUE(contains(r.out, "Usage: zvuserproxy [-v] [-i|-f] [-d|-r|-w|-rw] \n"))
                << what << r.out;
            EXPECT_TRUE(contains(r.out, "This binary should only ever be invoked by the Zorv_schedd daemon."))
                << what;
        } else {
            EXPECT_TRUE(contains(r.out, "212")) << r.out;
        }
    }
}

// SIGTERM in the middle of a -w transfer: status 15, the temporary file removed.
TEST_F(UserProxy, TerminateDuringWriteLeavesNoTemporaryFile) {
    // Follows the -w exchange by hand, because the signal must arrive within a transfer:
    // credential, answer 1, list of targets, answer 1, then data. Each answer is awaited before
    // the next record is sent.
    ProxyPipes p({kProxy, "-i", "-w"}, env(), dir.file("proxy.err"));
    Credential c;
    c.user_name = users.owner.name.c_str();
    c.uid = static_cast<int>(users.owner.uid);
    c.gid = static_cast<int>(users.owner.gid);
    p.out->encode();
    ASSERT_TRUE(Element::route_encode(*p.out, &c) && p.out->endofrecord(TRUE));
    int v = 0;
    p.in->decode();
    ASSERT_TRUE(p.in->skiprecord() && p.in->route(v));
    ASSERT_EQ(v, 1) << readFile(dir.file("proxy.err"));
    p.out->encode();
    Vector<string> w;
    w.insert(string(dir.file("owner/big").c_str()));
    ASSERT_TRUE(w.route(*p.out) && p.out->endofrecord(TRUE));
    p.in->decode();
    ASSERT_TRUE(p.in->skiprecord() && p.in->route(v));
    ASSERT_EQ(v, 1);
    // Half a file: the size of a large one, then one chunk.
    p.out->encode();
    // The size announced is 16777216 bytes and only 65536 follow, so the proxy is still waiting
    // for the rest when the signal comes.
    long long size = 1 << 24;
    std::vector<char> chunk(65536, 'q');
    ASSERT_TRUE(p.out->route(size) && p.out->routeBytes(chunk));
    ::usleep(200000);
    // tmpFiles() searches by this pid, which is otherwise set only by a transcript's start line.
    lastPid = p.pid();
    // Without proof that the temporary file exists now, finding none after the signal would show
    // nothing.
    EXPECT_EQ(tmpFiles(dir.file("owner")).size(), 1u) << "the transfer is under way";
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    // wait() gives -1 for a process killed by a signal, so 15 means that the proxy caught SIGTERM
    // and exited by itself.
    EXPECT_EQ(p.wait(), 15);
    EXPECT_TRUE(tmpFiles(dir.file("owner")).empty());
    struct stat st;
    // The target must not exist either: an incomplete transfer may not appear under the final
    // name.
    EXPECT_NE(::stat(dir.file("owner/big").c_str(), &st), 0);
}

}  // namespace
}  // namespace zvtest
