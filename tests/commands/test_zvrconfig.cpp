// zvrconfig against a real SQLite database through unixODBC: the -c scanner, the
// command line, -i from files with the master file pointed at the database, the
// configurator loading it, -c and -d, the roll-back of the master file on every
// failure, and -c refused to a user who is no administrator.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "admin_fixture.h"
#include "command/CommandLine.h"
#include "command/ZvrConfig.h"
#include "config/ZvConfigDB.h"
#include "config/ZvConfigReader.h"
#include "postgres_fixture.h"

namespace zvtest {
namespace {

const std::string kCmd = kAdminBuild + "/commands/zvrconfig/zvrconfig";

// Runs the words through zv::configItems as a null-terminated argv. The vector is taken by value
// because argv points into its strings, which must stay alive until the items are copied out. A
// null result becomes the single item "<fails>", so the table can tell a refusal from an empty
// list.
std::vector<std::string> items(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char** got = zv::configItems(argv.data());
    std::vector<std::string> out;
    for (char** i = got; i && *i; ++i) out.push_back(*i);
    if (!got) out.push_back("<fails>");
    freeStrings(got);
    return out;
}

// The expected items follow from reading right to left: in "a=b=c" the last = takes the name b
// before it, which leaves "a=" as an item of its own. The = inside ==, <=, >= and != starts no
// item, so "K=a==b" stays whole. Words with no keyword to their right or left, such as a leading
// "loose", fail the whole list.
TEST(ZvrConfigItems, RightToLeftScanKeepsValuesWhole) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> items;
    } cases[] = {
        {{"a=b", "c", "d=e"}, {"a=b c", "d=e"}},
        {{"A", "=", "b", "c"}, {"A = b c"}},
        {{"START=", "(LoadAvg", ">=", "2)", "&&", "x", "!=", "y"}, {"START= (LoadAvg >= 2) && x != y"}},
        {{"K=a==b", "L=c<=d"}, {"K=a==b", "L=c<=d"}},
        {{"a=b=c"}, {"a=", "b=c"}},
        {{"=b"}, {"<fails>"}},
        {{"loose", "a=b"}, {"<fails>"}},
        {{"a"}, {"<fails>"}},
        {{}, {"<fails>"}},
    };
    for (const Case& c : cases) {
        // Brackets keep the word boundaries visible in a failure: {"a=b", "c"} shows as [a=b][c],
        // which differs from the single word [a=b c].
        std::string label;
        for (const std::string& w : c.words) label += "[" + w + "]";
        EXPECT_EQ(items(c.words), c.items) << label;
    }
}

TEST(ZvrConfigTopology, StanzasBecomeConfigurationAndAdministrationFiles) {
    TempDir dir;
    struct Case {
        const char* what;
        const char* topology;
        // The expected return value. It is 0 for the second topology although its LOG line is
        // still written, so 0 does not mean an empty configuration file.
        int count;
        std::vector<std::string> config;  // lines the configuration file holds
        // Whether the configuration file must name the administration file in an ADMIN_FILE line.
        // Here only the topology with a zv-regions stanza expects one.
        bool adminLine;
    } cases[] = {
        {"zv-config and zv-regions",
         "# top\nzv-config: MAX_STARTERS = 3\nSPEED = 2\nzv-regions: r1\nn1 n2\nother: x\n",
         2,
         {"# zv-config:", "MAX_STARTERS = 3", "SPEED = 2"},
         true},
        {"zv-setup only", "zv-setup: LOG = /var/log\n", 0, {"LOG = /var/log"}, false},
    };
    for (const Case& c : cases) {
        // Both cases use the same three paths, so the two outputs are removed first. Otherwise the
        // ADMIN_FILE line of the first case could be found again in the second.
        std::string top = dir.file("top"), cfg = dir.file("cfg"), adm = dir.file("adm");
        ::unlink(cfg.c_str());
        ::unlink(adm.c_str());
        writeFile(top, c.topology);
        EXPECT_EQ(zv::genTmpConfigs(top.c_str(), cfg.c_str(), adm.c_str()), c.count) << c.what;
        std::string text = readFile(cfg);
        // The added newline ties the match to the end of a line, so "SPEED = 2" is not satisfied
        // by "SPEED = 20".
        for (const std::string& l : c.config) EXPECT_TRUE(contains(text, l + "\n")) << c.what << "\n" << text;
        EXPECT_EQ(contains(text, "ADMIN_FILE = " + adm + "\n"), c.adminLine) << c.what << "\n" << text;
        EXPECT_FALSE(contains(text, "other")) << c.what;
        if (c.adminLine) {
            EXPECT_TRUE(contains(readFile(adm), "zv-regions: r1\nn1 n2\n")) << readFile(adm);
        }
    }
    // A topology that cannot be opened gives 0 as well, the same value as one that has only
    // zv-setup.
    EXPECT_EQ(zv::genTmpConfigs(dir.file("missing").c_str(), dir.file("c").c_str(), dir.file("a").c_str()),
              0);
}

// Gives each test a master file, a configuration file and a location file naming the database;
// env() hands all three to the commands. The usual order is -i to fill the database,
// configurator() to load the segment, then -c or -d, with configurator() again before the segment
// can show a change.
class ZvrConfig : public AdminConfig {
protected:
    void SetUp() override {
        ZV_REQUIRE(::access(ZV_SQLITE_ODBC_DRIVER, R_OK) == 0, "the SQLite ODBC driver (libsqliteodbc)");
        ZV_REQUIRE(users.ok(), users.why());
        ::chmod(dir.path().c_str(), 0755);
        // The database in a directory of the administrator's, who may write it too.
        ::mkdir(dir.file("dbdir").c_str(), 0755);
        // SQLite creates its journal beside the database file, so a writer needs permission on the
        // directory and not just on the file.
        ASSERT_EQ(::chown(dir.file("dbdir").c_str(), users.admin.uid, users.admin.gid), 0);
        db = dir.file("dbdir/config.db");
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        // Kept in a member because later tests compare the master file with it byte for byte. The
        // key base in it lets the configurator and segmentMaxStarters() reach the same segment
        // through the same file.
        masterText = std::string("# the master file\nZorvUserid = root\nZorvConfigShmKeyBase = ") + base +
                     "\nZorvConfig = " + dir.file("Zorv_config") + "\n";
        writeFile(dir.file("Zorv.cfg"), masterText);
        ::chmod(dir.file("Zorv.cfg").c_str(), 0644);
        // n2 sets neither MAX_STARTERS nor SPEED itself: the first comes from the default stanza
        // (2), the second from its group g1 (3). The display tests depend on this split, so a
        // value added to n2 would change their expected lines.
        writeFile(dir.file("Zorv_config"),
                  "ADMINISTRATORS = root " + users.admin.name + "\nLOG = " + dir.file("log") +
                      "\n[machine default]\nMAX_STARTERS = 2\n[machine_group g1]\nSPEED = 3\n"
                      "[machine " +
                      hostName() +
                      "]\nCENTRAL_MANAGER = true\n[machine n2]\n"
                      "MACHINE_GROUP = g1\n");
        writeFile(dir.file("cfgloc"), "ZorvDB = " + db + "\n");
    }
    // The no-sample file is never created by these tests, so no sample configuration can stand in
    // for the files written in SetUp.
    std::vector<std::string> env() override {
        return {"ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_CFGLOC=" + dir.file("cfgloc"),
                "ZORV_SAMPLE_CONFIG=" + dir.file("no-sample")};
    }
    Run cmd(std::vector<std::string> args, const TestUser* user = nullptr) {
        args.insert(args.begin(), kCmd);
        return run(args, user);
    }
    // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    void configurator() {
        Child c({kAdminBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    // MAX_STARTERS of machine n2 in the segment the configurator wrote.
    int segmentMaxStarters() {
        ::setenv("ZORV_CONFIG", dir.file("Zorv.cfg").c_str(), 1);
        // The reader runs inside the test process, so ZORV_CONFIG is set here just for the call
        // and removed before the result is looked at, on success and failure alike.
        string why;
        auto cfg = ZvConfigReader::fromSegment(why);
        ::unsetenv("ZORV_CONFIG");
        // A missing segment gives -100, which cannot be taken for the 2, 5 or 6 the tests expect.
        if (!cfg) return -100;
        return cfg->intValue(cfg->get_stanza("n2", ZV_MachineType), "MAX_STARTERS");
    }
    // Reads the SQLite file named by db directly, without the command. The result is also empty
    // when the database does not open or the query fails, for instance because the table was never
    // created.
    std::vector<std::vector<string>> rows() {
        zv::OdbcPool p;
        std::vector<std::vector<string>> r;
        if (p.open(db.c_str(), 1, 1))
            p.query("SELECT seq, stanza_type, stanza_name, keyword, value FROM zv_config", r);
        return r;
    }
    // Temporary files of the command left in /tmp.
    static int temporaries() {
        // Counts in the shared /tmp, where other files may match, so only the difference between
        // two calls means anything. The dot in each prefix keeps names such as Zorv_configurator
        // out.
        int n = 0;
        if (DIR* d = ::opendir("/tmp")) {
            while (dirent* e = ::readdir(d))
                n += std::strncmp(e->d_name, "Zorv_config.", 12) == 0 ||
                     std::strncmp(e->d_name, "Zorv_admin.", 11) == 0;
            ::closedir(d);
        }
        return n;
    }
    TestUsers users;
    std::string db, masterText;
};

TEST_F(ZvrConfig, CommandLine) {
    const std::string usage = "Usage: zvrconfig -? | -H | -v | -i [-q]";
    // Help wins over an option given before it and exits with 0, while -? prints the usage with 1.
    // Incompatible options also give 1, and the other usage errors 255. The conflict message names
    // -i before -c in whichever order they were typed.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string has;
    } cases[] = {
        {"-?", {"-?"}, 1, usage},
        {"-H", {"-d", "X", "-H"}, 0, "Displays the value set for the specified keywords"},
        {"-v", {"-v"}, 0, "212"},
        {"-i with -c",
         {"-i", "-c", "A=b"},
         1,
         "2512-038 The -i option and the -c option are not compatible."},
        {"-d with -c",
         {"-d", "A", "-c", "A=b"},
         1,
         "2512-038 The -d option and the -c option are not compatible."},
        {"-c with -i",
         {"-c", "A=b", "-i"},
         1,
         "2512-038 The -i option and the -c option are not compatible."},
        {"nothing counted", {"-q"}, 255, usage},
        {"no option", {}, 255, usage},
        {"-f without -i", {"-f", "a", "-d", "X"}, 255, usage},
        {"-h without -c or -d", {"-i", "-h", "n1"}, 255, usage},
        {"-d without words", {"-d"}, 255, usage},
        {"unknown option", {"-x"}, 255, usage},
        {"-c that does not convert", {"-c", "loose", "A=b"}, 255, usage},
        {"-c with a leading =", {"-c", "=b"}, 255, usage},
        {"non-ASCII", {"-d", "K\xc3\xa9"}, 255, "2512-297"},
    };
    for (const Case& c : cases) {
        Run r = cmd(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.has)) << c.what << "\n" << r.out;
    }
    // More than 128 input files is a usage error.
    std::vector<std::string> many = {"-i", "-q", "-f"};
    // Names f0 to f128, which is 129 files and so one more than the limit.
    for (int i = 0; i < 129; ++i) many.push_back("f" + std::to_string(i));
    EXPECT_EQ(cmd(many).status, 255);
    // Several of the refused command lines contain -i, yet none may have touched the master file.
    EXPECT_EQ(readFile(dir.file("Zorv.cfg")), masterText);
}

// -i from the files: the master file is pointed at the database (its ZorvConfig line
// commented, its mode kept); the configurator loads the database; -c changes a
// keyword of a machine; -d and a reload of the configurator both show it.
TEST_F(ZvrConfig, InitialiseLoadChangeAndDisplay) {
    Run r = cmd({"-i", "-q", "-f", dir.file("Zorv_config")});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Zorvane tables are being created in the " + db + " database.")) << r.out;
    EXPECT_TRUE(contains(r.out, "zvrconfig: The database initialization has completed.")) << r.out;
    std::string master = readFile(dir.file("Zorv.cfg"));
    EXPECT_TRUE(contains(master, "#ZorvConfig = " + dir.file("Zorv_config") + "\n")) << master;
    EXPECT_TRUE(contains(master, "ZorvDB = " + db + "\n")) << master;
    // This line begins with the same letters as the ZorvConfig line that gets commented out, and
    // the configurator needs it to find the segment.
    EXPECT_TRUE(contains(master, "ZorvConfigShmKeyBase")) << master;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("Zorv.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_NO_FATAL_FAILURE(configurator());
    EXPECT_EQ(segmentMaxStarters(), 2);

    // The displays cover each source of a value: the machine itself, its group, the default stanza
    // and none at all. Two hosts with two keywords give an answer for each pair, so
    // CENTRAL_MANAGER is reported as unset for n2 and as true for the local host.
    struct Display {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } before[] = {
        {{"-d", "MAX_STARTERS", "SPEED"},
         {"MAX_STARTERS = 2\n", "No configured default value has been set for SPEED.\n"}},
        {{"-h", "n2", hostName(), "-d", "SPEED", "CENTRAL_MANAGER"},
         {"No configured value has been set for SPEED on n2.\nThe configured value from machine group g1 3 "
          "is used.\n",
          "No configured value has been set for CENTRAL_MANAGER on n2.\n",
          hostName() + ":CENTRAL_MANAGER = true\n"}},
        {{"-h", "n2", "-d", "MAX_STARTERS"},
         {"No configured value has been set for MAX_STARTERS on n2.\nThe configured default value: 2 is "
          "used.\n"}},
    };
    for (const Display& d : before) {
        Run o = cmd(d.args, &users.other);
        EXPECT_EQ(o.status, 0) << o.out;
        for (const std::string& l : d.lines) EXPECT_TRUE(contains(o.out, l)) << o.out;
    }
    // The initialisation ran as root and created the file, so it is handed to the administrator
    // before he changes the database.
    ASSERT_EQ(::chown(db.c_str(), users.admin.uid, users.admin.gid), 0);
    // The five words make two items, "MAX_STARTERS = 5" and "FEATURE=a b", which is why the
    // display below shows FEATURE with the value "a b".
    r = cmd({"-h", "n2", "-c", "MAX_STARTERS", "=", "5", "FEATURE=a", "b"}, &users.admin);
    ASSERT_EQ(r.status, 0) << r.out;
    r = cmd({"-h", "n2", "-d", "MAX_STARTERS", "FEATURE"});
    EXPECT_TRUE(contains(r.out, "n2:MAX_STARTERS = 5\nn2:FEATURE = a b\n")) << r.out;
    ASSERT_NO_FATAL_FAILURE(configurator());
    EXPECT_EQ(segmentMaxStarters(), 5);
    // A change the reader refuses leaves the database as it was.
    auto kept = rows();
    r = cmd({"-h", "n2", "-c", "MACHINE_GROUP=nogroup"});
    // An exit status keeps only the low eight bits, so -3 arrives as 253. No stanza defines the
    // group nogroup.
    EXPECT_EQ(r.status, 256 - 3) << r.out;
    EXPECT_TRUE(contains(r.out, "2544-013")) << r.out;
    // The rows include seq, so a change that was undone by writing the stanzas again under new
    // numbers would show too.
    EXPECT_EQ(rows(), kept);
}

// The same road on a private PostgreSQL 15 cluster (its Unix socket in the test's
// directory) through Debian's odbc-postgresql driver: -i, the configurator's load,
// -c and -d.
TEST_F(ZvrConfig, PostgreSqlDatabase) {
    ZV_REQUIRE(PostgresCluster::available(),
               "PostgreSQL 15 (postgresql-15) and its ODBC driver (odbc-postgresql)");
    PostgresCluster pg(dir.path());
    ASSERT_TRUE(pg.ok()) << pg.why();
    // Replaces the SQLite location before -i reads it. db and rows() still mean the SQLite file,
    // so this test checks its results through -d and the segment.
    writeFile(dir.file("cfgloc"), "ZorvDB = " + pg.connectionString() + "\n");
    Run r = cmd({"-i", "-q", "-f", dir.file("Zorv_config")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NO_FATAL_FAILURE(configurator());
    EXPECT_EQ(segmentMaxStarters(), 2);
    r = cmd({"-h", "n2", "-c", "MAX_STARTERS=6"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = cmd({"-h", "n2", "-d", "MAX_STARTERS", "SPEED"});
    EXPECT_TRUE(contains(r.out, "n2:MAX_STARTERS = 6\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "The configured value from machine group g1 3 is used.\n")) << r.out;
    ASSERT_NO_FATAL_FAILURE(configurator());
    EXPECT_EQ(segmentMaxStarters(), 6);
}

// Only root and the administrators may change the database; anyone may display it.
TEST_F(ZvrConfig, ChangeIsForRootAndAdministratorsOnly) {
    // Without -f, the ZorvConfig line of the master file is what leads to the configuration file.
    ASSERT_EQ(cmd({"-i", "-q"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(configurator());
    auto kept = rows();
    Run r = cmd({"-h", "n2", "-c", "MAX_STARTERS=9"}, &users.other);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(contains(r.out, "Only root and the administrators")) << r.out;
    EXPECT_EQ(rows(), kept);
    EXPECT_EQ(cmd({"-h", "n2", "-d", "MAX_STARTERS"}, &users.other).status, 0);
    // An administrator may change keywords with -c but may not initialise.
    EXPECT_EQ(cmd({"-i", "-q"}, &users.admin).status, 255) << "the initialisation is for root";
}

// Every way an initialisation stops before the database is written restores the
// master file byte for byte and leaves no temporary file: "n" at either question,
// end of input at a question (exit 1), a file that does not parse, SIGTERM at a
// question.
TEST_F(ZvrConfig, StoppedInitialisationRestoresTheMasterFileByteForByte) {
    writeFile(dir.file("top"), "zv-config: SPEED = 2\nzv-regions: r1\nn1\n");
    // The stanza header has no closing bracket, which makes the file fail to parse.
    writeFile(dir.file("bad_config"), "[machine x\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // An empty string closes the pipe at once, so the question meets end of input.
        // "maybe\nN\n" needs the question to be asked again and a capital N to be accepted.
        std::string input;  // standard input; "<term>": SIGTERM at the question
        int status;
    } cases[] = {
        {"n at the files question", {"-i", "-t", dir.file("top")}, "n\n", 0},
        {"n after a wrong answer", {"-i"}, "maybe\nN\n", 0},
        {"end of input", {"-i", "-t", dir.file("top")}, "", 1},
        {"a file that does not parse", {"-i", "-q", "-f", dir.file("bad_config")}, "", 256 - 3},
        {"SIGTERM at the question", {"-i", "-t", dir.file("top")}, "<term>", 1},
    };
    int before = temporaries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = dir.file("out");
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::close(in[1]);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // putenv keeps the pointer it is given, and the strings of env() are gone after the
            // loop, so each one is duplicated to last until execv.
            for (const std::string& e : env()) ::putenv(::strdup(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(kCmd.c_str())};
            for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kCmd.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        if (c.input == "<term>") {
            // The signal waits for the question to appear. Sent earlier, it could end the child
            // before the command had started or changed the master file.
            EXPECT_TRUE(waitFor([&] { return contains(readFile(out), "Continue? (y/n): "); }))
                << readFile(out);
            ::kill(pid, SIGTERM);
        } else if (!c.input.empty()) {
            ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        }
        bool term = c.input == "<term>";
        // The child has closed its copy of the write end, so closing this one leaves no writer and
        // the command reads end of input after the answer.
        if (!term) ::close(in[1]);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        // For SIGTERM the pipe stays open until the command has ended. End of input also exits
        // with 1, so closing it sooner would hide which of the two stopped the command.
        if (term) ::close(in[1]);
        // The command must catch SIGTERM and exit by itself; the default action would kill it
        // before it could restore the master file.
        EXPECT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << readFile(out);
        EXPECT_TRUE(contains(readFile(out), "zvrconfig: The database was not initialized.")) << readFile(out);
        EXPECT_EQ(readFile(dir.file("Zorv.cfg")), masterText);
        struct stat s {};
        ASSERT_EQ(::stat(dir.file("Zorv.cfg").c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 07777, 0644u);
        // Compared with the count taken before the first case, so a file left by any case also
        // fails the ones after it.
        EXPECT_EQ(temporaries(), before);
        EXPECT_TRUE(rows().empty());
    }
}

}  // namespace
}  // namespace zvtest
