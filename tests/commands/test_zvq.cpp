// zvq against the real scheduler: the queue's steps one a line (id, owner, state),
// by owner with -u, and exit 1 when no scheduler answers.
#include "../schedd/schedd_cluster.h"
#include "test_users.h"

namespace zvtest {
namespace {

class Zvq : public ScheddCluster {
protected:
    Run run(const std::vector<std::string>& args, const TestUser* as = nullptr) {
        return runTo(dir.file("zvq.out"), args, as, env());
    }
    std::vector<std::string> zvq(const std::vector<std::string>& more = {}) {
        std::vector<std::string> a = {kBuild + "/platform/zvq/zvq", "-h", "localhost", "-p",
                                      std::to_string(streamPort)};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

TEST_F(Zvq, ListsTheStepsOfTheQueue) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    Run r = run(zvq());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("zvq: cannot reach the scheduler at localhost port " + std::to_string(streamPort) +
                         ": connection refused"),
              std::string::npos)
        << r.out;

    startPeers();
    // The steps stay Idle: the central manager starts none of them.
    ASSERT_EQ(controlSocket(dir.file("negotiator.ctl"), "pause"), "ok\n");
    startReady();
    r = run(zvq());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");

    writeFile(dir.file("job.sh"), "#!/bin/sh\ntrue\n");
    ::chmod(dir.file("job.sh").c_str(), 0755);
    writeFile(dir.file("job.cmd"),
              "[job]\nnotification = never\n[step one]\nexecutable = " + dir.file("job.sh") +
                  "\n[step two]\nexecutable = " + dir.file("job.sh") + "\n");
    ::chmod(dir.file("job.cmd").c_str(), 0644);
    Run s = run({kBuild + "/platform/submit/zvsubmit", "-h", "localhost", "-p", std::to_string(streamPort),
                 dir.file("job.cmd")},
                &users.owner);
    ASSERT_EQ(s.status, 0) << s.out;
    size_t q = s.out.find('"');
    ASSERT_NE(q, std::string::npos) << s.out;
    std::string id = s.out.substr(q + 1, s.out.find('"', q + 1) - q - 1);

    r = run(zvq());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(id + ".0 " + users.owner.name + " Idle\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(id + ".1 " + users.owner.name + " Idle\n"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_EQ(run(zvq({"-u", users.other.name})).out, "");
    EXPECT_NE(run(zvq({"-u", users.owner.name}), &users.other).out.find(users.owner.name), std::string::npos);
    EXPECT_EQ(run(zvq({"extra"})).status, 2);
}

}  // namespace
}  // namespace zvtest
