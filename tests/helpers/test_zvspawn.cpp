// zvspawn and zvspawn.stdio: the name check, the host past the remote shell's
// options, the step id, the command text, and the spawn failures with no node
// daemon listening (2512-942, exit 1); the debug log is a new file of its own.
#include <sys/stat.h>

#include "../master/master_cluster.h"

namespace zvtest {
namespace {

const std::string kSpawn = kBuild + "/helpers/zvspawn/zvspawn";
const std::string kSpawnStdio = kBuild + "/helpers/zvspawn/zvspawn.stdio";

// Runs the two programs against a cluster configuration that each test writes first. spawn() waits
// for the program to end and returns its pid along with status and output, because the name of the
// debug log contains that pid.
class Zvspawn : public MasterCluster {
protected:
    struct Run {
        int status;
        std::string out;
        pid_t pid;
    };
    // The extra variables are added to the fixture's environment. A caller that passes its own
    // list replaces the default step id and must name one again if the program is to have it.
    Run spawn(const std::vector<std::string>& argv,
              const std::vector<std::string>& extra = {"ZORV_STEP_ID=m.1.0"}) {
        std::vector<std::string> e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        // All runs share this output name, so the old file is removed before the start; otherwise
        // text from an earlier run could satisfy a later search.
        std::string out = dir.file("spawn.out");
        ::unlink(out.c_str());
        Child c(argv, e, out);
        // The exit is awaited before the output is read, so the text is complete.
        int st = c.exitCode(std::chrono::seconds(20));
        return {st, readFile(out), c.pid()};
    }
};

TEST_F(Zvspawn, ArgumentVectors) {
    // Nothing listens on the node daemon port of this configuration.
    writeConfig();
    ::mkdir(dir.file("other").c_str(), 0755);
    // The link leads to the real program under the name rsh, which shows that the check goes by
    // the name used to start it.
    ASSERT_EQ(::symlink(kSpawn.c_str(), dir.file("other/rsh").c_str()), 0);
    ::mkdir(dir.file("kill").c_str(), 0755);
    // Here the program name is right and only the directory is called kill. The word must not be
    // found in the program's own path.
    ASSERT_EQ(::symlink(kSpawn.c_str(), dir.file("kill/zvspawn").c_str()), 0);
    // The cases add the host and a full stop, so the message must also name the host that was
    // picked from the arguments.
    const std::string e942 =
        "2512-942 A communication error occurred while trying to connect to Zorv_startd on ";
    // Cases that should end before any connection use hostx, and those that should reach the
    // connection use localhost and expect 2512-942. The kill command word ends with status 0 and
    // so never gets as far as that error, while /bin/kill is treated like any other command.
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        bool stepId;
        int status;
        std::string has;
    } cases[] = {
        {"wrong name",
         {dir.file("other/rsh"), "hostx", "cmd"},
         true,
         255,
         "rsh: Binary is named incorrectly. It must be zvspawn or zvspawn.stdio."},
        {"version", {kSpawn, "-v"}, true, 0, "zvspawn"},
        {"version as zvspawn.stdio", {kSpawnStdio, "-v"}, true, 0, "zvspawn.stdio"},
        {"the command word kill", {kSpawn, "-n", "hostx", "kill", "-9", "1"}, true, 0, ""},
        {"kill only in a path is a command",
         {kSpawn, "-n", "localhost", "/bin/kill", "-9", "1"},
         true,
         1,
         "zvspawn: " + e942 + "localhost."},
        {"kill in the program's path is a command",
         {dir.file("kill/zvspawn"), "-n", "localhost", "echo"},
         true,
         1,
         "zvspawn: " + e942 + "localhost."},
        {"too few arguments", {kSpawn, "hostx"}, true, 1, "Not enough arguments specified."},
        {"only options", {kSpawn, "-n", "-q", "-x", "-n"}, true, 1, "Not enough arguments specified."},
        {"no step id",
         {kSpawn, "-n", "hostx", "cmd"},
         false,
         255,
         "ZORV_STEP_ID is not set! Cannot continue!"},
        {"unknown option after the host",
         {kSpawn, "hostx", "-z", "cmd"},
         true,
         255,
         "Error processing arguments.  Cannot continue!"},
        {"too long a command",
         {kSpawn, "hostx", std::string(9000, 'a')},
         true,
         255,
         "Error processing arguments."},
        {"-l user -n before the host",
         {kSpawn, "-l", "someone", "-n", "localhost", "echo", "hi"},
         true,
         1,
         "zvspawn: " + e942 + "localhost."},
        {"zvspawn.stdio",
         {kSpawnStdio, "-n", "localhost", "echo"},
         true,
         1,
         "zvspawn.stdio: " + e942 + "localhost."},
    };
    for (const Case& c : cases) {
        // An empty list leaves the step id out of the additions, which is how the missing variable
        // is tested.
        Run r = spawn(c.argv,
                      c.stepId ? std::vector<std::string>{"ZORV_STEP_ID=m.1.0"} : std::vector<std::string>{});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.has), std::string::npos) << c.what << "\n" << r.out;
    }
}

// The first part reads the log of an ordinary run. The second occupies the log's name beforehand
// and checks that the spawn attempt still goes on to its usual connection error.
TEST_F(Zvspawn, DebugLogIsANewFileOfItsOwn) {
    writeConfig();
    // The log names the host found past -l and -n and the command text, a blank after
    // every word; it is created new with mode 0600.
    Run r = spawn({kSpawn, "-l", "u1", "-n", "localhost", "/bin/echo", "a", "b"},
                  {"ZORV_STEP_ID=m.1.0", "ZV_COMMAND_DEBUG=1"});
    EXPECT_EQ(r.status, 1) << r.out;
    // The name is built from the pid of the finished run, so the file can be found without
    // searching /tmp.
    std::string log = "/tmp/zvspawn." + std::to_string(r.pid);
    std::string text = readFile(log);
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0) << r.out;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::unlink(log.c_str());
    EXPECT_NE(text.find("host: localhost, step_id: m.1.0 COMMAND: /bin/echo a b \n"), std::string::npos)
        << text;
    // The option is reported together with its value: -l takes u1 along, so u1 is not mistaken for
    // the host.
    EXPECT_NE(text.find("Skipping option \"-l u1\" while looking for target host."), std::string::npos)
        << text;
    EXPECT_NE(text.find("2512-942"), std::string::npos) << text;

    // A link planted under the name it will use: the log goes to standard error and
    // the link's target is neither created nor written.
    std::string target = dir.file("target");
    // The paths reach the shell as variables and are expanded inside double quotes, so their
    // characters need no escaping in the script text.
    std::vector<std::string> e = env();
    e.insert(e.end(),
             {"ZORV_STEP_ID=m.1.0", "ZV_COMMAND_DEBUG=1", "ZV_TARGET=" + target, "ZV_SPAWN=" + kSpawn});
    std::string out = dir.file("planted.out");
    // exec keeps the shell's process id, so $$ in the link's name is also the pid zvspawn will
    // have. Without exec the program could run under another pid and miss the planted link.
    Child c(
        {"/bin/sh", "-c", "ln -s \"$ZV_TARGET\" /tmp/zvspawn.$$ && exec \"$ZV_SPAWN\" localhost /bin/true"},
        e, out);
    int status = c.exitCode();
    ::unlink(("/tmp/zvspawn." + std::to_string(c.pid())).c_str());
    EXPECT_EQ(status, 1) << readFile(out);
    // The target did not exist before the run, and stat follows no link here, so a failure means
    // that nothing was created through the link.
    EXPECT_NE(::stat(target.c_str(), &st), 0) << "the planted link was followed";
    EXPECT_NE(readFile(out).find("cannot create the debug log"), std::string::npos) << readFile(out);
    // The connection error must still appear: losing the log does not stop the spawn.
    EXPECT_NE(readFile(out).find("2512-942"), std::string::npos) << readFile(out);
}

// A real node daemon that does not know the step answers -8: 2512-944, exit 1.
TEST_F(Zvspawn, UnknownStepAtARealNodeDaemon) {
    writeConfig("STARTD_PROGRAM = " + kBuild +
                "/startd/Zorv_startd\nSTARTD_LOG = " + dir.file("log/StartLog") +
                "\nEXECUTE = " + dir.file("execute") + "\nSPOOL = " + dir.file("spool") + "\n");
    Child& m = startMaster({"-f"});
    // The spawn has to wait for this log line. A daemon that is not yet listening would lead to
    // the connection error 2512-942 and not to the answer 2512-944.
    ASSERT_TRUE(waitFor(
        [&] { return readFile(dir.file("log/StartLog")).find("ready: stream port") != std::string::npos; },
        std::chrono::seconds(20)))
        << readFile(dir.file("log/StartLog"));
    // No step has been started in this test, so the daemon cannot know this id although its first
    // part names the right host.
    Run r = spawn({kSpawn, "-n", host, "/bin/echo", "x"}, {"ZORV_STEP_ID=" + host + ".9.0"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("zvspawn: 2512-944 The step to start was not found on " + host + "."),
              std::string::npos)
        << r.out << readFile(dir.file("log/StartLog"));
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
}

}  // namespace
}  // namespace zvtest
