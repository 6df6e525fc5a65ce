// The query commands end to end: zvrq and zvrstatus run as test users against the
// real resource manager, fed by the real scheduler (jobs from zvsubmit) and the real
// node daemon, in a one-machine cluster of its own.
#include <signal.h>
#include <sys/stat.h>

#include "../resmgr/resmgr_cluster.h"
#include "test_users.h"

using namespace zvtest;

namespace {

std::vector<std::string> splitLines(const std::string& t) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < t.size()) {
        size_t nl = t.find('\n', at);
        if (nl == std::string::npos) nl = t.size();
        out.push_back(t.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

class QueryCluster : public ResMgrCluster {
protected:
    struct Run {
        int status = -1;
        std::string out, err;
    };
    // Runs a query command as user u (its standard output and error apart).
    Run run(const TestUser& u, const std::string& program, std::vector<std::string> args) {
        std::vector<std::string> a{build + "/commands/" + program + "/" + program};
        a.insert(a.end(), args.begin(), args.end());
        std::string base = dir.file("q." + std::to_string(++runs));
        writeFile(base + ".err", "");
        ::chmod((base + ".err").c_str(), 0666);
        std::vector<std::string> sh{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>" + base + ".err"};
        sh.insert(sh.end(), a.begin(), a.end());
        auto c = TestUsers::runAs(u, sh, envTz(), base + ".out");
        Run r;
        r.status = c->exitCode();
        r.out = readFile(base + ".out");
        r.err = readFile(base + ".err");
        return r;
    }
    std::vector<std::string> envTz() {
        std::vector<std::string> e = env();
        e.push_back("TZ=UTC");
        return e;
    }
    void submit(const TestUser& u, const std::string& name) {
        std::string jcf = dir.file(name + ".cmd");
        writeFile(jcf, "[job]\nname = " + name + "\n[step one]\nexecutable = /bin/true\ninitial directory = /tmp\n");
        ::chmod(jcf.c_str(), 0644);
        std::vector<std::string> a{build + "/platform/submit/zvsubmit", "-h", thisHost(), "-p",
                                   std::to_string(scheddPort), jcf};
        auto c = TestUsers::runAs(u, a, env(), dir.file("submit.out"));
        ASSERT_EQ(c->exitCode(), 0) << readFile(dir.file("submit.out"));
    }
};

TEST_F(QueryCluster, ZvrqListsTheJobsTheSchedulerReported) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    startResMgr();
    startCm();
    startSchedd();
    ASSERT_TRUE(waitFor([&] { return scheddLog().find("Setting job key range to 00010000") != std::string::npos; }));
    Run empty = run(users.other, "zvrq", {});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "zvrq: There is currently no job status to report.\n");
    submit(users.owner, "first");
    submit(users.owner, "second");
    Run r;
    ASSERT_TRUE(waitFor([&] {
        r = run(users.other, "zvrq", {});
        return r.out.find("2 job step(s) in queue") != std::string::npos;
    }, std::chrono::seconds(20))) << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    // Header, separator, two idle rows in queue order, the empty line and the counts.
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0].rfind("Id                       Owner      Submitted   ST Class        Running On", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[2].find(users.owner.name.substr(0, 10)), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(" I "), std::string::npos) << lines[2];
    EXPECT_EQ(lines[5], "2 job step(s) in queue, 2 waiting, 0 pending, 0 running, 0 held, 0 preempted");

    // A user list asks the resource manager for that user's jobs only.
    Run mine = run(users.other, "zvrq", {"-u", users.owner.name});
    EXPECT_NE(mine.out.find("2 job step(s) in query"), std::string::npos) << mine.out;
    Run none = run(users.other, "zvrq", {"-u", users.other.name});
    EXPECT_EQ(none.out, "zvrq: There is currently no job status to report.\n");
    Run raw = run(users.other, "zvrq", {"-r", "%jn", "%o", "%st", "%nw"});
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out, "first!" + users.owner.name + "!I!\nsecond!" + users.owner.name + "!I!\n") << raw.err;

    // A resource manager that is gone: 2512-301 with its host, exit 1.
    rm.reset();
    Run gone = run(users.other, "zvrq", {});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "zvrq: 2512-301 An error occurred while receiving data from the Zorv_resource_mgr daemon on host " +
                            thisHost() + ".\n");
}

}  // namespace
