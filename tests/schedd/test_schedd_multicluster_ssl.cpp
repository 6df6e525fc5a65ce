// Two clusters' real schedulers with MULTICLUSTER_SECURITY = SSL: a job submitted in
// home for east travels as RemoteJob (137) over TLS to east's SSL port and is queued
// there; when east does not authorize home's certificate the connection is refused in
// the hand-shake, logged, and nothing reaches east's central manager.
#include <string>

#include "cluster_keys.h"
#include "two_clusters.h"

namespace {

using zvtest::occurrences;
using zvtest::readFile;
using zvtest::waitFor;

class MulticlusterSsl : public zvtest::TwoClusters, public ::testing::WithParamInterface<bool> {
protected:
    // Both clusters with their own key directories; east takes home's certificate
    // when eastAuthorizesHome.
    void startBoth(bool eastAuthorizesHome) {
        for (const char* c : {"home", "east"}) ASSERT_EQ(zvtest::makeClusterKeys(file(c, "keys"), c), "");
        zvtest::authorizeCluster(file("home", "keys"), file("east", "keys"), "east.pem");
        if (eastAuthorizesHome)
            zvtest::authorizeCluster(file("east", "keys"), file("home", "keys"), "home.pem");
        for (const char* c : {"home", "east"}) {
            std::map<std::string, std::string> extra;
            for (const char* n : {"home", "east"}) extra[n] = "SSL_PORT = " + std::to_string(sslPort) + "\n";
            extra[c] += "MULTICLUSTER_SECURITY = SSL\nSSL_KEY_DIR = " + file(c, "keys") + "\n";
            ASSERT_NO_FATAL_FAILURE(writeConfig(c, "", stanzas(c, extra)));
        }
        ASSERT_NO_FATAL_FAILURE(start("east"));
        ASSERT_NO_FATAL_FAILURE(start("home"));
        for (const char* c : {"home", "east"})
            ASSERT_TRUE(logHas(c, "SSL port " + std::to_string(sslPort))) << log(c);
    }
    int sslPort = zvtest::freePort();
};

// The parameter: east authorizes home's certificate.
TEST_P(MulticlusterSsl, AJobForEastGoesOverTlsOnlyWhenEastAuthorizesHome) {
    bool authorized = GetParam();
    ASSERT_NO_FATAL_FAILURE(startBoth(authorized));
    std::string out;
    ASSERT_EQ(submit(users.owner, "home", jobFile("east"), out), 0) << out;
    std::string id = jobIdOf(out);
    ASSERT_FALSE(id.empty()) << out;
    if (authorized) {
        EXPECT_TRUE(cmHas("east", "7 JobArrived " + id + " from")) << cmRec("east");
        EXPECT_TRUE(logHas("east", "Job " + id + " has been submitted to cluster \"east\"")) << log("east");
    } else {
        EXPECT_TRUE(logHas("east", "refused: the peer's certificate is refused")) << log("east");
        EXPECT_EQ(cmRec("east").find("JobArrived " + id), std::string::npos);
    }
    // Nothing between the clusters came over the plain port.
    EXPECT_EQ(occurrences(log("east"), "the sender must be a scheduler of a joined cluster"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Authorization, MulticlusterSsl, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Authorized" : "NotAuthorized";
                         });

}  // namespace
