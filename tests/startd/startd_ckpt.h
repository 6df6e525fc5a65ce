// The node daemon with the checkpoint component, the fake starter and the scheduler
// stand-in (StartdCheckpoint), and with the real master beside it (StartdKavRel):
// the fixtures of the node's checkpoint tests and benchmarks.
#pragma once

#include "startd_steps.h"
#include "test_users.h"

namespace zvtest {

class StartdCheckpoint : public StartdSteps {
protected:
    // A node with the checkpoint component and checkpoint traces on.
    void bootCkpt(const std::string& script, const std::string& global = "") {
        writeFile(dir.file("ckptlib"), "component\n");
        startWith(script, "PRESTARTED_STARTERS = 0\n" + machineExtra,
                  "CKPT_COMPONENT = " + dir.file("ckptlib") + "\nSTARTD_DEBUG = 0x20000120201\n" + global);
    }
    // JobStart of a step with a master task on this node: checkpoint mode, limits
    // ("wall hard,wall soft,ckpt hard,ckpt soft,task cpu hard") and more options.
    int startStep(const std::string& id, int mode, const std::string& limits = "-1,-1,-1,-1,-1",
                  const std::string& extra = "") {
        return jobStart(
            id, 1700000000,
            "-e /bin/true -c " + std::to_string(mode) + " -l " + limits + (extra.empty() ? "" : " " + extra));
    }
    void fake(const std::string& verb, std::vector<std::string> args) {
        std::vector<std::string> a{
            build + "/tests/startd/zv_fakeschedd", verb, "-h", host, "-p", std::to_string(streamPort)};
        for (auto& x : args) a.push_back(x);
        Child c(a, env(), dir.file(verb + ".out"));
        EXPECT_EQ(c.exitCode(), 0) << readFile(dir.file(verb + ".out"));
    }
    void order(const std::string& id, int type, int kind = 2) {
        fake("order", {"-s", id, "-y", std::to_string(type), "-k", std::to_string(kind)});
    }
    void update(const std::string& id, int event, int result = 0) {
        fake("update", {"-s", id, "-e", std::to_string(event), "-r", std::to_string(result)});
    }
    bool starterHas(const std::string& s, size_t n = 1) { return fileHas("fakestarter.log", s, n); }
    void finish() { writeFile(dir.file("stop"), ""); }
    // More settings of the node's machine stanza.
    std::string machineExtra;
};

// KavRel steps with the real master beside the node: the master runs the
// checkpoint program (a script in the directory of the starter program) as the
// job's user and reports its start and result to the node, which passes them on.
class StartdKavRel : public StartdCheckpoint {
protected:
    void SetUp() override {
        StartdCheckpoint::SetUp();
        if (HasFatalFailure()) return;
        ZV_REQUIRE(users.ok(), users.why());
        bin = dir.file("bin");
        ::mkdir(bin.c_str(), 0755);
        ASSERT_EQ(
            ::symlink((build + "/tests/startd/zv_fakestarter").c_str(), (bin + "/zv_fakestarter").c_str()),
            0);
        // The program logs its arguments and user; with "pelk.hang" it runs until
        // SIGINT, else it ends with the code in "pelk.rc" (0 without it).
        writeFile(bin + "/zv_pelk-checkpoint",
                  "#!/bin/sh\nd=" + dir.path() +
                      "\n"
                      "trap 'echo interrupted >> $d/pelk.log; echo checkpoint interrupted >&2; exit 1' INT\n"
                      "echo \"args $* uid=$(id -u)\" >> $d/pelk.log\n"
                      "if [ -e $d/pelk.hang ]; then while :; do sleep 0.05; done; fi\n"
                      "echo checkpoint program output\necho checkpoint failed here >&2\n"
                      "[ -e $d/pelk.rc ] && exit $(cat $d/pelk.rc)\nexit 0\n");
        ::chmod((bin + "/zv_pelk-checkpoint").c_str(), 0755);
        writeFile(dir.file("pelk.log"), "");
        ::chmod(dir.file("pelk.log").c_str(), 0666);
        // The master's own communication directory.
        ::mkdir(dir.file("mcomm").c_str(), 01777);
        ::chmod(dir.file("mcomm").c_str(), 01777);
    }
    void TearDown() override {
        if (master) {
            master->signal(SIGTERM);
            master->exitCode();
        }
        if (HasFailure())
            for (const char* f : {"log/MasterLog", "master.out", "pelk.log"})
                std::cerr << "---- " << f << "\n" << readFile(dir.file(f)) << "----\n";
        StartdCheckpoint::TearDown();
    }
    // The node and the master (no daemons of its own) on one configuration.
    void bootWithMaster(const std::string& script, const std::string& global = "") {
        bootCkpt(script, "MASTER_STREAM_PORT = " + std::to_string(masterPort) + "\nMASTER_DGRAM_PORT = " +
                             std::to_string(freePort()) + "\nSTARTER_PROGRAM = " + bin +
                             "/zv_fakestarter\nMASTER_DEBUG = 0x20000000200\nBIN = " + build +
                             "/master\nCOMM = " + dir.file("mcomm") +
                             // The master runs none of its daemons (-n), but checks their programs.
                             "\nNEGOTIATOR_PROGRAM = /bin/true\nSCHEDD_PROGRAM = /bin/true\nSTARTD_PROGRAM = "
                             "/bin/true\nRESOURCE_MGR_PROGRAM = /bin/true\n" +
                             global);
        if (HasFatalFailure()) return;
        master = std::make_unique<Child>(std::vector<std::string>{build + "/master/Zorv_master", "-f", "-n"},
                                         env(), dir.file("master.out"));
        ASSERT_TRUE(masterHas("listening on stream port")) << readFile(dir.file("master.out"));
    }
    // A parallel KavRel step of the test user with a master task here.
    int startKavRel(const std::string& id, int mode, const std::string& limits = "-1,-1,-1,-1,-1") {
        return startStep(id, mode, limits,
                         "-x 256 -y 1 -d " + dir.path() + " -f ckpt.dir -u " + users.owner.name);
    }
    bool masterHas(const std::string& s, size_t n = 1) { return fileHas("log/MasterLog", s, n); }
    bool pelkHas(const std::string& s, size_t n = 1) { return fileHas("pelk.log", s, n); }
    std::string uid() { return std::to_string(users.owner.uid); }

    TestUsers users;
    std::string bin;
    int masterPort = freePort();
    std::unique_ptr<Child> master;
};

}  // namespace zvtest
