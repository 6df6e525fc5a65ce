// The real scheduler's TLS between clusters: which machines make the TLS set and open
// the SSL port, a set-up that fails (logged, administrators mailed, the scheduler runs
// on without multicluster), keys read again at a hang-up, and what the SSL port
// refuses: plain clients, unknown certificates, commands that are not between clusters.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "Commands.h"
#include "TransAction.h"
#include "cluster_keys.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "net/SslSecurity.h"
#include "schedd_cluster.h"
#include "stream/ZvStream.h"

namespace {

using zvtest::readFile;
using zvtest::waitFor;

std::string mails(const std::string& dir) {
    std::string all;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') all += readFile(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return all;
}

// GetJobid on a new plain connection: the scheduler's host name, "" on failure.
std::string plainGetJobid(int port) {
    std::unique_ptr<NetRecordStream> s(zv::openStreamConnection("127.0.0.1", port, 5000));
    if (!s) return "";
    s->encode();
    if (!zv::writeTransactionHeader(*s, CMD_GetJobid) || !s->endofrecord(TRUE)) return "";
    s->decode();
    string host;
    int number = 0;
    if (!s->skiprecord() || !s->route(host) || !s->route(number)) return "";
    return host.c_str();
}

class ScheddSsl : public zvtest::ScheddCluster {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ScheddCluster::SetUp();
        zv::auth::setMungeSocket(munge.socketPath().c_str());
        ::mkdir(dir.file("mail").c_str(), 0700);
        ASSERT_EQ(zvtest::makeClusterKeys(dir.file("east"), "east"), "");
        ASSERT_EQ(zvtest::makeClusterKeys(dir.file("west"), "west"), "");
        zvtest::authorizeCluster(dir.file("west"), dir.file("east"), "east.pem");
    }
    // The scheduler is in cluster east; gateway: the host named as its inbound and
    // outbound scheduler; keys: its key directory.
    void configure(const std::string& security, const std::string& gateway, const std::string& keys) {
        std::string mc = "[multicluster east]\nLOCAL = true\nINBOUND_SCHEDD_HOSTS = " + gateway +
                         "\nOUTBOUND_SCHEDD_HOSTS = " + gateway + "\nMULTICLUSTER_SECURITY = " + security +
                         "\nSSL_PORT = " + std::to_string(sslPort) + "\nSSL_KEY_DIR = " + keys +
                         "\n[multicluster west]\nINBOUND_SCHEDD_HOSTS = localhost\nOUTBOUND_SCHEDD_HOSTS = localhost\n";
        classes = mc;
        writeConfig("");
    }
    std::unique_ptr<NetRecordStream> tlsAs(SslSecurity& c) {
        return std::unique_ptr<NetRecordStream>(c.connect("127.0.0.1", sslPort, "east", 3000, 3000));
    }
    std::unique_ptr<SslSecurity> west() {
        auto c = std::make_unique<SslSecurity>();
        EXPECT_EQ(c->initializeSsl(dir.file("west").c_str(), ""), 0);
        return c;
    }
    int sslPort = zvtest::freePort();
};

TEST_F(ScheddSsl, OnlyAGatewayWithSslSecurityMakesTheTlsSetAndAFailedOneRunsOn) {
    struct Case {
        const char* name;
        const char* security;
        const char* gateway;
        bool keys;
        bool sslPortOpen;
        bool failed;
    } cases[] = {
        {"gateway with keys", "SSL", "localhost", true, true, false},
        {"gateway without keys", "ssl", "localhost", false, false, true},
        {"not a gateway", "SSL", "elsewhere", false, false, false},
        {"no security", "NONE", "localhost", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.security, c.gateway, c.keys ? dir.file("east") : dir.file("missing"));
        ::unlink(dir.file("log/SchedLog").c_str());
        startPeers();
        startReady();
        std::string l = log();
        EXPECT_EQ(zvtest::acceptsOnLoopback(sslPort), c.sslPortOpen);
        EXPECT_EQ(l.find("SSL port " + std::to_string(sslPort)) != std::string::npos, c.sslPortOpen);
        const std::string failure = "virtual void ZmDaemon::init_params(): Unable to initialize the SSL security "
                                    "environment. Multi-cluster processing will be disabled.";
        EXPECT_EQ(l.find(failure) != std::string::npos, c.failed);
        EXPECT_EQ(l.find("SSL: ") != std::string::npos, c.keys || c.failed);
        std::string m = mails(dir.file("mail"));
        EXPECT_EQ(m.find("Zorvane is unable to initialize the SSL security environment on machine") != std::string::npos,
                  c.failed);
        // The plain port is served whatever became of the TLS set.
        EXPECT_NE(plainGetJobid(streamPort), "");
        schedd.reset();
        cm.reset();
        rm.reset();
        for (const char* f : {"mail"}) {
            std::string d = dir.file(f);
            if (DIR* dd = ::opendir(d.c_str())) {
                while (dirent* e = ::readdir(dd))
                    if (e->d_name[0] != '.') ::unlink((d + "/" + e->d_name).c_str());
                ::closedir(dd);
            }
        }
    }
}

TEST_F(ScheddSsl, AHangUpReadsTheKeysAgain) {
    configure("SSL", "localhost", dir.file("east"));
    startPeers();
    startReady();
    std::unique_ptr<SslSecurity> w = west();
    // Not authorized yet: refused in the hand-shake (TLS 1.3 clients learn it on their
    // first read), and logged.
    {
        std::unique_ptr<NetRecordStream> s = tlsAs(*w);
        if (s) {
            s->encode();
            zv::writeTransactionHeader(*s, CMD_GetJobid);
            s->endofrecord(TRUE);
            s->decode();
            string host;
            EXPECT_FALSE(s->skiprecord() && s->route(host));
        }
    }
    EXPECT_TRUE(logHas("refused: the peer's certificate is refused"));
    zvtest::authorizeCluster(dir.file("east"), dir.file("west"), "west.pem");
    ::kill(schedd->pid(), SIGHUP);
    ASSERT_TRUE(logHas("SSL: keys read again from " + dir.file("east") + ": 1 authorized certificates."));
    // In now: the connection is served, and a command that is not one between clusters'
    // schedulers is refused on it.
    std::unique_ptr<NetRecordStream> s = tlsAs(*w);
    ASSERT_TRUE(s);
    s->encode();
    ASSERT_TRUE(zv::writeTransactionHeader(*s, CMD_GetJobid) && s->endofrecord(TRUE));
    EXPECT_TRUE(logHas("(GetJobid) from cluster west at"));
    EXPECT_TRUE(logHas("only commands between clusters' schedulers are taken on the TLS port"));
}

TEST_F(ScheddSsl, APlainClientOnTheSslPortIsRefused) {
    configure("SSL", "localhost", dir.file("east"));
    startPeers();
    startReady();
    // A client of the plain port: its MUNGE hand-shake gets no answer byte.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(sslPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_NE(zv::auth::clientHandshake(fd, 3000), 0);
    ::close(fd);
    EXPECT_TRUE(logHas("on port " + std::to_string(sslPort) + " refused: the TLS hand-shake failed"));
    EXPECT_NE(plainGetJobid(streamPort), "");
}

}  // namespace
