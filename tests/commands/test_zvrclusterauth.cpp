// zvrclusterauth: the command line, and the key material it creates as root, checked
// with the openssl program; an existing set is never replaced.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "admin_fixture.h"

namespace zvtest {
namespace {

const std::string kCmd = kAdminBuild + "/commands/zvrclusterauth/zvrclusterauth";
const std::string kUsage = "Usage: zvrclusterauth { -? | -H | -v |-k }";

class ClusterAuth : public AdminConfig {
protected:
    void SetUp() override {
        keyDir = dir.file("keys");
        writeConfig("CLUSTER_KEY_DIR = " + keyDir + "\n", "[multicluster east]\nLOCAL = true\n");
    }
    // The output of a shell command line (standard error included) and its status.
    static Run shell(const std::string& line) {
        std::string out;
        FILE* p = ::popen((line + " 2>&1").c_str(), "r");
        if (!p) return {-1, ""};
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int st = ::pclose(p);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    }
    static mode_t mode(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string keyDir;
};

TEST_F(ClusterAuth, CommandLine) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> has;
    } cases[] = {
        {"no option", {}, 1, {kUsage}},
        {"-k twice", {"-k", "-k"}, 1, {kUsage}},
        {"unknown option", {"-x"}, 1, {kUsage}},
        {"a stray word", {"-k", "now"}, 1, {kUsage}},
        {"-? first of all, even after -k", {"-k", "-?"}, 0, {kUsage}},
        {"-? inside a longer argument", {"-?x"}, 0, {kUsage}},
        {"-k then -H: the help, nothing made", {"-k", "-H"}, 0, {kUsage, "Options:", "authorized keys"}},
        {"-v", {"-v"}, 0, {"zvrclusterauth", "212"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kCmd};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Run r = run(argv);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        for (const std::string& s : c.has)
            EXPECT_TRUE(contains(r.out, s)) << c.what << ": " << s << "\n" << r.out;
        EXPECT_NE(::access(keyDir.c_str(), F_OK), 0) << c.what << ": a key directory was made";
    }
}

TEST_F(ClusterAuth, CreatesKeysOnceAsRootOnly) {
    ZV_REQUIRE(::geteuid() == 0, "the keys are made by root");
    ZV_REQUIRE(shell("openssl version").status == 0, "the openssl program");
    TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());

    // A user other than root: refused, nothing made.
    Run r = run({kCmd, "-k"}, &users.owner);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "2539-615")) << r.out;
    EXPECT_NE(::access(keyDir.c_str(), F_OK), 0);

    r = run({kCmd, "-k"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string key = keyDir + "/cluster_key.pem", pub = keyDir + "/cluster_pub.pem",
                      crt = keyDir + "/cluster_cert.pem", auth = keyDir + "/authorized_keys";
    EXPECT_EQ(mode(key), 0600u);
    EXPECT_EQ(mode(auth) & 0777, 0700u);
    EXPECT_TRUE(contains(readFile(key), "-----BEGIN PRIVATE KEY-----")) << "PKCS#8";
    // Only the finished set is left in the parent directory.
    Run ls = shell("ls -a " + dir.path());
    EXPECT_FALSE(contains(ls.out, "keys.new")) << ls.out;

    Run k = shell("openssl pkey -in " + key + " -noout -text");
    EXPECT_EQ(k.status, 0) << k.out;
    EXPECT_TRUE(contains(k.out, "ED25519")) << k.out;
    // The public key file is the private key's.
    Run p1 = shell("openssl pkey -in " + key + " -pubout"), p2 = shell("openssl pkey -pubin -in " + pub);
    EXPECT_EQ(p1.out, p2.out);
    Run c = shell("openssl x509 -in " + crt + " -noout -text");
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_TRUE(contains(c.out, "Version: 3")) << c.out;
    EXPECT_TRUE(contains(c.out, "CN = east")) << c.out;
    EXPECT_TRUE(contains(c.out, "ED25519")) << c.out;
    // Self-signed, and valid for ten years.
    EXPECT_EQ(shell("openssl verify -CAfile " + crt + " " + crt).status, 0);
    EXPECT_EQ(
        shell("openssl x509 -in " + crt + " -noout -checkend " + std::to_string(9L * 366 * 86400)).status, 0);
    EXPECT_NE(
        shell("openssl x509 -in " + crt + " -noout -checkend " + std::to_string(11L * 366 * 86400)).status,
        0);
    // Two sets get different serial numbers.
    std::string serial = shell("openssl x509 -in " + crt + " -noout -serial").out;

    // An existing set (even an empty directory) is never replaced: the call fails
    // and names it.
    std::string before = readFile(key);
    r = run({kCmd, "-k"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, keyDir + " exists already")) << r.out;
    EXPECT_EQ(readFile(key), before);

    writeConfig("CLUSTER_KEY_DIR = " + dir.file("empty") + "\n");
    ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0755), 0);
    r = run({kCmd, "-k"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(::access(dir.file("empty/cluster_key.pem").c_str(), F_OK), 0);

    // Without a LOCAL multicluster stanza the certificate names the host; a new set
    // has a serial number of its own.
    writeConfig("CLUSTER_KEY_DIR = " + dir.file("second") + "\n");
    r = run({kCmd, "-k"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(shell("openssl x509 -in " + dir.file("second/cluster_cert.pem") + " -noout -serial").out,
              serial);
}

}  // namespace
}  // namespace zvtest
