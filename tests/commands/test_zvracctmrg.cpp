// zvracctmrg against a real scheduler with history records: the collected global file
// and the scheduler's file after each outcome, as an administrator and as a plain
// user; the command line and configuration checks; a full disk.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include "../schedd/submit_cluster.h"

namespace {

const std::string kCmd = zvtest::kBuild + "/commands/zvracctmrg/zvracctmrg";

class AcctMrg : public Submit {
protected:
    void SetUp() override {
        // The job log lines (0x100000) show how each history request ended.
        configExtra = "HISTORY_PERMISSION = 640\nSCHEDD_DEBUG = 0x100000\n";
        Submit::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(negotiator("pause"), "ok");
        out = dir.file("global");
        ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
        ::chmod(out.c_str(), 0777);
    }
    void TearDown() override {
        if (mounted) ::umount2(out.c_str(), MNT_DETACH);
        Submit::TearDown();
    }
    struct Run {
        int status;
        std::string out;
    };
    Run acct(const zvtest::TestUser& u, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kCmd};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string o = dir.file("acct" + std::to_string(++runs_) + ".out");
        auto c = zvtest::TestUsers::runAs(u, argv, env(), o);
        int st = c->exitCode(std::chrono::seconds(60));
        return {st, readFile(o)};
    }
    // One job submitted and removed by the central manager: one more history record.
    void leave() {
        const std::string hist = dir.file("spool/history");
        size_t before = readFile(hist).size();
        std::string id = idIn(client(users.owner, jobFile(1), "plain"));
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(
            cmSend("6 localhost " + std::to_string(streamPort) + " 2 1 s:" + id + ".0 s:" + users.owner.name),
            "sent 6 answers=1");
        ASSERT_TRUE(zvtest::waitFor([&] { return readFile(hist).size() > before; }));
    }
    // The files in the output directory.
    std::vector<std::string> outFiles() {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(out.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
            ::closedir(d);
        }
        std::vector<std::string> keep;
        for (const std::string& n : names)
            if (n != "." && n != "..") keep.push_back(n);
        return keep;
    }
    static bool has(const std::string& t, const std::string& s) { return t.find(s) != std::string::npos; }
    std::string out;
    bool mounted = false;
};

TEST_F(AcctMrg, CollectsIntoOneGlobalFileAndEmptiesOnlyWhatItStored) {
    leave();
    leave();
    const std::string hist = dir.file("spool/history");
    const std::string records = readFile(hist);
    ASSERT_FALSE(records.empty());

    // A plain user is refused before any scheduler is asked.
    Run r = acct(users.owner, {"-d", out, "-h", "localhost"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "2512-025 Only the Zorvane administrator is permitted to issue this command."))
        << r.out;
    EXPECT_TRUE(readFile(hist) == records);

    // -h takes the words up to the next option: the second name is the same
    // scheduler, whose file is empty by then (reported, no failure).
    r = acct(users.admin, {"-h", "localhost", "127.0.0.1", "-d", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "zvracctmrg: History transferred successfully from localhost (" +
                               std::to_string(records.size()) + " bytes)"))
        << r.out;
    EXPECT_TRUE(has(r.out, "History file has a length of 0 on host")) << r.out;
    std::vector<std::string> files = outFiles();
    ASSERT_EQ(files.size(), 1u) << "no temporary file is left";
    EXPECT_EQ(files[0].rfind("globalhist.", 0), 0u) << files[0];
    EXPECT_EQ(files[0].size(), std::string("globalhist.YYYYMMDDHHmm").size()) << files[0];
    const std::string global = out + "/" + files[0];
    EXPECT_TRUE(readFile(global) == records) << readFile(global).size();
    struct stat st;
    ASSERT_EQ(::stat(global.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "HISTORY_PERMISSION";
    EXPECT_TRUE(readFile(hist).empty()) << "emptied after the acknowledgement";

    // The next collection appends to the global file of its minute. A host without a
    // scheduler fails the run (exit 1) and the others still go.
    leave();
    const std::string more = readFile(hist);
    r = acct(users.admin, {"-d", out, "-h", "nosuch.invalid", "localhost"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "2512-021 Cannot connect to Zorv_schedd on host nosuch.invalid.")) << r.out;
    EXPECT_TRUE(has(r.out, "History transferred successfully from localhost")) << r.out;
    files = outFiles();
    std::sort(files.begin(), files.end());
    std::string all;
    for (const std::string& f : files) all += readFile(out + "/" + f);
    EXPECT_TRUE(all == records + more) << files.size();

    // -R asks for the reservation history: none here.
    r = acct(users.admin, {"-R", "-d", out, "-h", "localhost"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "on host localhost.")) << r.out;
}

// A file larger than the free space: nothing is written, no acknowledgement goes
// out and the scheduler keeps its records, whether the scheduler is still sending
// when the command gives up (the bulk is larger than the loopback socket buffers) or
// has sent it all and reads the command's answer.
TEST_F(AcctMrg, FullDiskKeepsTheSchedulersFile) {
    ASSERT_EQ(::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=128k,mode=0777"), 0) << std::strerror(errno);
    mounted = true;
    const std::string hist = dir.file("spool/history");
    struct Case {
        size_t bulk;
        bool stillSending;
    };
    for (const Case& c : {Case{192u << 10, false}, Case{32u << 20, true}}) {
        SCOPED_TRACE(c.bulk);
        ::truncate(hist.c_str(), 0);
        leave();
        // Some bulk after the real record (the transfer does not read it).
        {
            std::string bulk(c.bulk, 'x');
            FILE* f = std::fopen(hist.c_str(), "a");
            ASSERT_TRUE(f);
            std::fwrite(bulk.data(), 1, bulk.size(), f);
            std::fclose(f);
        }
        const std::string records = readFile(hist);
        Run r = acct(users.admin, {"-d", out, "-h", "localhost"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, "2512-150 Not enough available filesystem space for " + out + "/globalhist."))
            << r.out;
        EXPECT_TRUE(has(r.out, "Transfer from localhost aborted.")) << r.out;
        EXPECT_TRUE(outFiles().empty());
        if (c.stillSending) {
            // The scheduler ends the transfer with the connection.
            EXPECT_TRUE(logHas("GET_HISTORY: Error sending history file.")) << log();
        } else {
            EXPECT_TRUE(logHas("GET_HISTORY: trunc = 0 ack = 0")) << log();
        }
        EXPECT_TRUE(readFile(hist) == records)
            << readFile(hist).size() << " bytes kept of " << records.size();
    }
}

// A transfer cut short: the scheduler dies in the middle of sending its file (stopped
// once the command has begun to receive, then killed). The global file keeps only the
// whole history collected before, no temporary file is left, the host counts as
// failed, and the scheduler's file is as it was (no acknowledgement reached it).
TEST_F(AcctMrg, TransferCutShortKeepsOnlyWholeHistories) {
    leave();
    Run r = acct(users.admin, {"-d", out, "-h", "localhost"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> files = outFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string global = out + "/" + files[0], collected = readFile(global);
    const std::string hist = dir.file("spool/history");
    leave();
    {
        std::string bulk(64u << 20, 'x');
        FILE* f = std::fopen(hist.c_str(), "a");
        ASSERT_TRUE(f);
        std::fwrite(bulk.data(), 1, bulk.size(), f);
        std::fclose(f);
    }
    const std::string records = readFile(hist);
    std::vector<std::string> argv = {kCmd, "-d", out, "-h", "localhost"};
    std::string o = dir.file("cut.out");
    auto c = zvtest::TestUsers::runAs(users.admin, argv, env(), o);
    // Receiving has begun: the temporary copy holds bytes.
    auto receiving = [&] {
        for (const std::string& n : outFiles()) {
            struct stat st;
            if (n.rfind(".zvracctmrg.", 0) == 0 && ::stat((out + "/" + n).c_str(), &st) == 0 &&
                st.st_size > 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(zvtest::waitFor(receiving, std::chrono::seconds(30))) << readFile(o);
    ::kill(schedd->pid(), SIGSTOP);
    ::kill(schedd->pid(), SIGKILL);
    schedd->wait();
    EXPECT_EQ(c->exitCode(std::chrono::seconds(60)), 1) << readFile(o);
    EXPECT_TRUE(has(readFile(o), "zvracctmrg: Error receiving history file from localhost.")) << readFile(o);
    EXPECT_EQ(outFiles(), files) << "no temporary file is left";
    EXPECT_TRUE(readFile(global) == collected)
        << readFile(global).size() << " bytes, " << collected.size() << " before";
    EXPECT_TRUE(readFile(hist) == records) << readFile(hist).size() << " bytes kept of " << records.size();
}

TEST_F(AcctMrg, CommandLineAndConfigurationChecks) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string has;
    } cases[] = {
        {"-? anywhere",
         {"-h", "a", "-?"},
         0,
         "Usage: zvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]"},
        {"-H", {"-H"}, 0, "Collect reservation history rather than job history."},
        {"-v", {"-v"}, 0, "212"},
        {"unknown option", {"-x"}, 1, "Usage: zvracctmrg"},
        {"a word left over", {"-d", out, "left"}, 1, "Usage: zvracctmrg"},
        // No GLOBAL_HISTORY and no -d: stopped before any host is asked.
        {"no directory",
         {"-h", "nosuch.invalid"},
         1,
         "2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
         "directory."},
        // The fake resource manager answers no machine query.
        {"all hosts, no answer", {"-d", out}, 1, "2512-024 Error occurred getting cluster hostnames."},
    };
    for (const Case& c : cases) {
        Run r = acct(users.admin, c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_TRUE(has(r.out, c.has)) << c.what << "\n" << r.out;
        EXPECT_FALSE(has(r.out, "2512-021")) << c.what << ": a host was asked\n" << r.out;
    }
    // A configuration without administrators: 2512-007.
    administrators = "";
    writeConfig(configExtra);
    Run r = acct(users.admin, {"-d", out, "-h", "localhost"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "2512-007 ZORV_ADMIN not specified in configuration file!")) << r.out;
}

}  // namespace
