// The spool move's frozen exchange (tests/schedd/spool_move_transcripts): each
// transcript is replayed against the real zvrmovespool, the test playing the scheduler
// that takes the job (on localhost, under a private munged) and sending its report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../config/shmguard.h"
#include "RouteWord.h"
#include "TransAction.h"
#include "ZmModel.h"
#include "child.h"
#include "dispatch_cluster.h"
#include "munge_fixture.h"
#include "net/Auth.h"
#include "net/NetFile.h"
#include "route/Element.h"
#include "store/JobQueue.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

using namespace zvtest;

const std::string kBuild = ZV_BUILD_DIR;
const std::string kTranscripts = std::string(ZV_SOURCE_DIR) + "/tests/schedd/spool_move_transcripts";

// Splits on runs of whitespace, so a blank line gives an empty vector. The replay tests for that
// before it looks at the first word.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// Drops the first `skip` words and the spaces after them but keeps the spacing inside what is
// left: with skip 1, "out The transfer" gives "The transfer". A line with no more words than that
// gives an empty string.
std::string rest(const std::string& line, size_t skip) {
    std::istringstream in(line);
    std::string x;
    for (size_t i = 0; i < skip; ++i) in >> x;
    std::string r;
    std::getline(in, r);
    size_t b = r.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : r.substr(b);
}

// Plays the taking scheduler for one spool move at a time. SetUp opens a loopback listener and
// writes its port into the configuration, so the command under test connects to the test itself;
// oldJob fills the source spool, and replay then walks a transcript line by line, acting out the
// scheduler's side and checking what the command sends. The listener is shared by the transcripts
// replayed in one test.
class SpoolMoveTranscript : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the spool move is an administrator's (root here)");
        ZV_REQUIRE(munge.ok(), munge.error());
        zvtest::useZmSpool();
        old = dir.file("old");
        ::mkdir(old.c_str(), 0700);
        // The address is bound with port 0, so the kernel picks a free port, and getsockname reads
        // it back into `a` for the configuration below. Listening starts before any command runs,
        // so an early connection waits in the backlog until a request line accepts it.
        lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(lfd, 4), 0);
        ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        writeMasterFile(dir.file("Zorv.cfg"), keys.base);
        writeFile(dir.file("Zorv_config"), "ADMINISTRATORS = root\nLOG = " + dir.file("log") +
                                               "\nSCHEDD_STREAM_PORT = " + std::to_string(ntohs(a.sin_port)) +
                                               "\nSPOOL_MOVE_REPORT_WAIT = 20\n[machine localhost]\n");
        ::mkdir(dir.file("log").c_str(), 0755);
        // Has to end well before the command starts, since both are pointed at the same Zorv.cfg
        // through env().
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    void TearDown() override {
        // Also reached when SetUp stopped early, where lfd may still be -1.
        if (lfd >= 0) ::close(lfd);
    }
    std::vector<std::string> env() { return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg")}; }

    // Job 5 of "old": one idle step, its executable and its job command file.
    void oldJob() {
        JobQueue q((old + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](void*, const char*) {}, nullptr,
                   2);
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        // Key 5 has to agree with the 000005 in the file names written below and with the "old.5"
        // identifier.
        job->queue_key_ = job->number_ = 5;
        job->id_ = "old.5";
        job->submit_host_ = job->schedd_host_ = "old";
        job->scheduler_id_ = "_Zorvaen_scheduler_ID_";
        job->num_executables_ = 1;
        auto* c = new Credential();
        c->user_name = "root";
        c->uid = 0;
        job->credential(*c);
        auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
        s->id_ = "old.5.0";
        auto* n = new Node();
        n->addTask(new Task());
        s->addNode(n);
        job->addStep(s);
        // 70011 bytes with a distinct tail, so a transfer that is cut short shows up when the
        // received file is compared.
        writeFile(old + "/job000005.ickpt.0", std::string(70000, 'x') + "executable\n");
        writeFile(old + "/job000005.jcf", "[job]\n[step a]\nexecutable = /bin/true\n");
        ASSERT_EQ(q.store(*job), 0);
        job->rel_ref("test");
    }

    // Replays one transcript; failures name it and the line.
    void replay(const std::string& name) {
        std::ifstream in(kTranscripts + "/" + name);
        ASSERT_TRUE(in.good()) << name;
        // Started before the first line is read; its output collects in move.out for the out and
        // exit lines.
        auto cmd =
            std::make_unique<Child>(std::vector<std::string>{kBuild + "/commands/zvrmovespool/zvrmovespool",
                                                             "-d", old, "-h", "localhost"},
                                    env(), dir.file("move.out"));
        // State carried from line to line: `s` is the connection of the latest request line, which
        // the int, job and file lines use, and apiPort comes from that same request. A status of
        // -2 means that no exit line has been met.
        std::unique_ptr<NetRecordStream> s;
        int apiPort = 0, status = -2;
        int lineNo = 0;
        for (std::string line; std::getline(in, line);) {
            ++lineNo;
            SCOPED_TRACE(name + ":" + std::to_string(lineNo) + ": " + line);
            // The failure trace above shows the line as written, with $D unexpanded. Each search
            // starts again from the front, so the spool path must not itself contain "$D".
            for (size_t at; (at = line.find("$D")) != std::string::npos;) line.replace(at, 2, old);
            std::vector<std::string> w = words(line);
            if (w.empty() || w[0][0] == '#') continue;
            if (w[0] == ">" && w[1] == "request") {
                // Polls in slices of 100 ms so that waitFor can apply its own limit; accept4 is
                // called only once a connection is pending.
                ASSERT_TRUE(waitFor([&] {
                    pollfd p{lfd, POLLIN, 0};
                    return ::poll(&p, 1, 100) == 1;
                })) << "no connection";
                int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                ASSERT_GE(fd, 0);
                zv::PeerIdentity who;
                // The handshake runs on the bare descriptor, before the record stream is laid over
                // it. The peer must be uid 0 because SetUp insists on root and the command is run
                // as the same user.
                ASSERT_EQ(zv::auth::serverHandshake(fd, who, 5000), 0);
                EXPECT_EQ(who.uid, 0u);
                s = std::make_unique<NetRecordStream>(new FileDesc(fd, FileDesc::TCP), true);
                s->setReadTimeout(10000);
                s->decode();
                int version = 0, last = -1;
                uint32_t word = 0;
                string host;
                ASSERT_TRUE(s->skiprecord() && zv::readTransactionHeader(*s, version, word));
                // Only the low 24 bits are compared with 156; the top byte of the word is ignored.
                EXPECT_EQ(static_cast<int>(word & 0xffffff), 156);
                // The fields are read in the order they travel: the last-job flag, the port on
                // which the command takes reports, then the host. The port is kept for a later
                // report line.
                ASSERT_TRUE(s->route(last) && s->route(apiPort) && s->route(host));
                EXPECT_EQ("last=" + std::to_string(last), w[2]);
                EXPECT_EQ("host=" + std::string(host.c_str()), w[3]);
            } else if (w[0] == "<" && w[1] == "int") {
                int v = std::stoi(w[2]);
                s->encode();
                ASSERT_TRUE(s->route(v) && s->endofrecord(TRUE));
            } else if (w[0] == ">" && w[1] == "job") {
                s->decode();
                Element* e = nullptr;
                // route_decode builds the object from the stream and hands it back in `e`, which
                // is released by deallocate once the identifier and step count are checked.
                ASSERT_TRUE(s->skiprecord() && Element::route_decode(*s, e) && e);
                Job* job = dynamic_cast<Job*>(e);
                ASSERT_NE(job, nullptr);
                EXPECT_EQ(std::string(job->id().c_str()), w[2]);
                EXPECT_EQ("steps=" + std::to_string(job->stepCount()), w[3]);
                e->deallocate();
            } else if (w[0] == ">" && w[1] == "file") {
                std::string got = dir.file("got");
                // O_TRUNC matters because every file line reuses "got"; a shorter file would
                // otherwise keep the tail of a longer one.
                FileDesc out(::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), FileDesc::PLAIN_FILE);
                s->decode();
                ASSERT_TRUE(s->skiprecord());
                NetFile nf("got", &out, *s);
                EXPECT_GE(nf.receive(), 0);
                // Compared with the file in the source spool, so the command must not have removed
                // it by this point.
                EXPECT_EQ(readFile(got), readFile(old + "/" + w[2]));
            } else if (w[0] == ">" && w[1] == "int") {
                int v = -99;
                s->decode();
                ASSERT_TRUE(s->skiprecord() && s->route(v));
                EXPECT_EQ(v, std::stoi(w[2]));
            } else if (w[0] == "report") {
                // A report needs an earlier request line, which supplies the port.
                ASSERT_GT(apiPort, 0);
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(apiPort));
                ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                // The roles are turned round here: the test connects to the command, so it takes
                // the client side of the handshake, and each report has its own connection.
                ASSERT_EQ(zv::auth::clientHandshake(fd), 0);
                NetRecordStream r(new FileDesc(fd, FileDesc::TCP), true);
                r.encode();
                // The line reads "report id type code flag text". Skipping five words leaves the
                // text, and the newline that getline removed is put back: "report old.5 1 0 1 some
                // text" sends "some text\n". On the wire the text goes before the flag, unlike in
                // the transcript.
                string id = w[1].c_str(), text = (rest(line, 5) + "\n").c_str();
                int type = std::stoi(w[2]), code = std::stoi(w[3]), flag = std::stoi(w[4]);
                ASSERT_TRUE(
                    zv::writeTransactionHeader(r, zv_route_word(ZV_ROUTE_SCHEDD, ZV_ROUTE_COMMAND, 156)) &&
                    r.route(id) && r.route(type) && r.route(code) && r.route(text) && r.route(flag) &&
                    r.endofrecord(TRUE));
            } else if (w[0] == "exit") {
                // Waits for the command to end, so out lines placed after this one see its
                // complete output.
                status = cmd->exitCode(std::chrono::seconds(60));
                EXPECT_EQ(status, std::stoi(w[1])) << readFile(dir.file("move.out"));
            } else if (w[0] == "out") {
                std::string out = readFile(dir.file("move.out"));
                EXPECT_NE(out.find(rest(line, 1)), std::string::npos) << out;
            } else if (w[0] == "check") {
                // Any word other than "exists" asks for the file to be absent.
                bool there = ::access((old + "/" + w[2]).c_str(), F_OK) == 0;
                EXPECT_EQ(there, w[1] == "exists");
            } else {
                FAIL() << "unknown transcript line";
            }
            if (HasFatalFailure()) return;
        }
        // Without an exit line the command's result would go unchecked, so such a transcript
        // fails.
        EXPECT_NE(status, -2) << "no exit line";
    }

    MungeDaemon munge{true};
    TempDir dir;
    KeyRange keys;
    std::string old;
    int lfd = -1;
};

TEST_F(SpoolMoveTranscript, EveryTranscriptReplaysAgainstTheCommand) {
    for (const char* t : {"one_job.txt", "refused_job.txt"}) {
        SCOPED_TRACE(t);
        // Written afresh for each transcript, as a replayed move can take the job and its files
        // out of the spool.
        ASSERT_NO_FATAL_FAILURE(oldJob());
        replay(t);
        // Stops here because a connection left waiting on the shared listener could be accepted as
        // the next transcript's request.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
