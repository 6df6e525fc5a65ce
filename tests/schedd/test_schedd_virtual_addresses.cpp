// The virtual addresses of a relocatable parallel step in the scheduler: leases from
// a real zvvipserver, the address and job-id files, the restart's checks, the alias
// and the release. In-process cases run the alias programs as recording scripts
// (nothing touches this machine's interfaces); the dispatch case runs the real
// scheduler on virtual hosts with the real ip and netstat in its own namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ZmModel.h"
#include "base/printer.h"
#include "child.h"
#include "dispatch_cluster.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "net/QuorlinVipClient.h"
#include "test_users.h"
#include "testsupport.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;
using zvtest::writeFile;

const std::string kBuild = ZV_BUILD_DIR;

size_t count(const std::string& text, const std::string& what) { return zvtest::occurrences(text, what); }

// A zvvipserver on 127.0.0.1 with the pool 10.77.0.1 to 10.77.0.<last>.
struct VipServer {
    VipServer(zvtest::TempDir& dir, const std::string& name, int last = 40)
        : leases(dir.file(name + ".leases")) {
        const std::string ready = dir.file(name + ".ready");
        child = std::make_unique<Child>(
            std::vector<std::string>{kBuild + "/platform/vipserver/zvvipserver", "-l",
                                     "127.0.0.1:" + std::to_string(port), "-p",
                                     "10.77.0.1-10.77.0." + std::to_string(last), "-m", "255.255.255.0", "-f",
                                     leases, "-r", ready},
            std::vector<std::string>{}, dir.file(name + ".out"));
        ok = waitFor([&] { return !readFile(ready).empty(); });
    }
    // Lines "address step" of the lease file.
    std::string leased() { return readFile(leases); }
    int port = zvtest::freePort();
    std::string leases;
    std::unique_ptr<Child> child;
    bool ok = false;
};

class VirtualAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = dir.file("tmp");
        ::mkdir(tmp.c_str(), 0777);
        ::chmod(tmp.c_str(), 01777);
        // netstat's table, the interface in the column headed Iface.
        netstat = dir.file("netstat.sh");
        writeFile(netstat,
                  "#!/bin/sh\necho 'Kernel IP routing table'\n"
                  "echo 'Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface'\n"
                  "echo '0.0.0.0         10.9.0.1        0.0.0.0         UG        0 0          0 wan0'\n"
                  "echo '10.77.0.0       0.0.0.0         255.255.255.0   U         0 0          0 vip7'\n");
        ip = dir.file("ip.sh");
        writeFile(ip, "#!/bin/sh\necho \"$(id -u) $*\" >> " + dir.file("ip.runs") + "\n");
        ::chmod(netstat.c_str(), 0755);
        ::chmod(ip.c_str(), 0755);
        ZmStep::VipPrograms p;
        p.netstat = netstat.c_str();
        p.ip = ip.c_str();
        p.tmpdir = tmp.c_str();
        ZmStep::setVipPrograms(p);
        logFile = dir.file("log");
        printer =
            std::make_unique<Printer>(new PrinterToFile(nullptr, logFile.c_str(), 0), D_ALWAYS | D_CKPT);
        Printer::setDefPrinter(printer.get());
        installZmFactories();
    }
    void TearDown() override {
        for (ZmStep* s : steps) s->rel_ref("test");
        QuorlinVipClient::configure("");
        Printer::setDefPrinter(nullptr);
        ZmStep::setVipPrograms(ZmStep::VipPrograms());
        if (HasFailure()) std::cerr << "---- log\n" << log() << "----\n";
    }
    void serve(VipServer& v) {
        ASSERT_TRUE(v.ok);
        QuorlinVipClient::configure(("drx 127.0.0.1:" + std::to_string(v.port) + " 10.77.0.0").c_str());
    }
    // A parallel step checkpointed through the component: one node whose machines
    // A (count 3) and B (count 2) run a task's instances A, A, A, B, B (task ids 0
    // to 4), and a master task on A.
    ZmStep* step(const std::string& id, int jobType = 1, int flags = StepVars::SV_KAVREL_CKPT, int ckpt = 1) {
        auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
        s->get_ref("test");
        steps.push_back(s);
        s->id_ = id.c_str();
        s->job_type_ = jobType;
        s->stepVars()->flags = flags;
        s->stepVars()->checkpoint = ckpt;
        s->stepVars()->setRareText(&StepVarsRare::ckpt_dir, dir.file("ckpt").c_str());
        s->stepVars()->setRareText(&StepVarsRare::ckpt_file, id.c_str());
        s->setVirtualInfo().network = "drx";
        auto* n = new Node();
        n->addMachine("A", 3);
        n->addMachine("B", 2);
        auto* master = new Task();
        master->task_type = 1;
        auto* mi = new TaskInstance();
        mi->machine_name = "A";
        master->addTaskInstance(mi);
        n->addTask(master);
        auto* t = new Task();
        const char* on[] = {"A", "A", "A", "B", "B"};
        for (int i = 0; i < 5; ++i) {
            auto* ti = new TaskInstance();
            ti->task_id = i;
            ti->machine_name = on[i];
            t->addTaskInstance(ti);
        }
        n->addTask(t);
        s->addNode(n);
        return s;
    }
    std::string log() { return readFile(logFile); }
    std::string subdir(const std::string& id) { return dir.file("ckpt/" + id); }
    // Writes a recorded address file for a restart of id.
    void record(const std::string& id, const std::string& text) {
        std::filesystem::create_directories(subdir(id));
        writeFile(subdir(id) + "/.ckpt_vip.dat", text);
    }

    zvtest::TempDir dir;
    std::string tmp, netstat, ip, logFile;
    std::unique_ptr<Printer> printer;
    std::vector<ZmStep*> steps;
};

// The first start of A, A, A, B, B: four addresses leased (two machines, the master,
// the alias); the file holds the version, the master's (third) address, the count,
// each machine's record before its instances; the alias gets the fourth address on
// the interface of the server's network; every instance has its machine's address.
// The release gives all four back once and takes the alias down.
TEST_F(VirtualAddresses, AFirstStartLeasesRecordsAndReleasesOnce) {
    VipServer v(dir, "vip");
    ASSERT_NO_FATAL_FAILURE(serve(v));
    ZmStep* s = step("h.1.0");
    string file, error;
    ASSERT_EQ(s->addKavRelVirtualInfo(file, error), 0) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(std::string(file.c_str()).rfind(tmp + "/.ckpt_vip.dath.1.0.", 0), 0u) << file.c_str();
    EXPECT_EQ(readFile(file.c_str()),
              "ZV_API_VERSION::version=410\n"
              "STEP_DRX::virtual_ip=10.77.0.3\n"
              "STEP::step_drxd_count=2\n"
              "STEP_DRXD::virtual_ip=10.77.0.1:task_instance_count=3\n"
              "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
              "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
              "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
              "STEP_DRXD::virtual_ip=10.77.0.2:task_instance_count=2\n"
              "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n"
              "TASK_INSTANCE::task_id=4:task_instance_adapter_count=0\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(v.leased(), "10.77.0.1 h.1.0\n10.77.0.2 h.1.0\n10.77.0.3 h.1.0\n10.77.0.4 h.1.0\n");
    EXPECT_EQ(s->virtualInfo().master_address, "10.77.0.3");
    EXPECT_EQ(s->virtualInfo().netmask, "255.255.255.0");
    EXPECT_EQ(s->virtualInfo().launcher_host, "A");
    const std::vector<MachineUsage*>& u = s->nodes()[0]->machineUsages();
    EXPECT_EQ(u[0]->virtual_address, "10.77.0.1");
    EXPECT_EQ(u[1]->virtual_address, "10.77.0.2");
    std::string instances;
    for (TaskInstance* ti : s->nodes()[0]->tasks()[1]->taskInstances())
        instances += ti->virtual_address + " ";
    EXPECT_EQ(instances, "10.77.0.1 10.77.0.1 10.77.0.1 10.77.0.2 10.77.0.2 ");
    EXPECT_EQ(s->virtualInfo().schedd_interface, "vip7");
    EXPECT_EQ(s->virtualInfo().schedd_alias, "10.77.0.4");
    EXPECT_EQ(s->vipReleased(), 0);
    EXPECT_EQ(readFile(dir.file("ip.runs")), "0 addr add 10.77.0.4/24 dev vip7\n");
    EXPECT_NE(log().find("CKPT: int ZmStep::addKavRelVirtualInfo(String&, String&): h.1.0: Got 4 virtual "
                         "addresses for network drx.\n"),
              std::string::npos);

    s->releaseVirtualAddresses();
    s->releaseVirtualAddresses();
    EXPECT_EQ(v.leased(), "");
    EXPECT_EQ(s->vipReleased(), 1);
    EXPECT_EQ(readFile(dir.file("ip.runs")),
              "0 addr add 10.77.0.4/24 dev vip7\n0 addr del 10.77.0.4/24 dev vip7\n");
    EXPECT_EQ(count(log(), "Released 4 addresses on network drx."), 1u);
    ::unlink(file.c_str());
}

// Steps that need no addresses contact no server (none is configured: a contact
// would fail) and change nothing.
TEST_F(VirtualAddresses, StepsWithoutTheComponentsAddressesDoNothing) {
    struct Case {
        const char* what;
        int jobType, flags, ckpt;
    } cases[] = {
        {"serial step", 0, StepVars::SV_KAVREL_CKPT, 1},
        {"without the component's flag", 1, 0, 1},
        {"checkpointing not enabled", 1, StepVars::SV_KAVREL_CKPT, 2},
        {"restart", 1, StepVars::SV_KAVREL_CKPT | StepVars::SV_RESTART_FROM_CKPT, 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZmStep* s = step("n." + std::to_string(i++) + ".0", c.jobType, c.flags, c.ckpt);
        string file, error;
        EXPECT_EQ(s->addKavRelVirtualInfo(file, error), 0);
        EXPECT_EQ(error, "");
        EXPECT_EQ(file, "");
        EXPECT_EQ(s->vipReleased(), 1);
        s->releaseVirtualAddresses();
    }
    EXPECT_EQ(log().find("vipserver"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("ip.runs")), "");
}

// A restart claims the recorded addresses again and leases a new alias; a file that
// does not fit the step refuses it with its text, claiming nothing.
TEST_F(VirtualAddresses, ARestartChecksTheRecordedFileAgainstTheStep) {
    VipServer v(dir, "vip");
    ASSERT_NO_FATAL_FAILURE(serve(v));
    const std::string head =
        "ZV_API_VERSION::version=410\nSTEP_DRX::virtual_ip=10.77.0.23\nSTEP::step_drxd_count=2\n";
    const std::string a = "STEP_DRXD::virtual_ip=10.77.0.21:task_instance_count=3\n";
    const std::string b = "STEP_DRXD::virtual_ip=10.77.0.22:task_instance_count=2\n";
    auto ti = [](int id) {
        return "TASK_INSTANCE::task_id=" + std::to_string(id) + ":task_instance_adapter_count=0\n";
    };
    const std::string whole = head + a + ti(0) + ti(1) + ti(2) + b + ti(3) + ti(4);
    struct Case {
        const char* what;
        std::string file;
        std::string text;  // of the refusal, after "<function>: <step>: "
    } cases[] = {
        {"version 409", "ZV_API_VERSION::version=409\n" + whole.substr(whole.find('\n') + 1),
         "File %f was created with ZV_API_VERSION 409.  This Schedd is running 410.\n"},
        {"fewer machines recorded",
         "ZV_API_VERSION::version=410\nSTEP_DRX::virtual_ip=10.77.0.23\n"
         "STEP::step_drxd_count=1\n" +
             a + ti(0) + ti(1) + ti(2) + b,
         "File %f has drxd count of 1, but this job step has at least 2 machines.\n"},
        {"instance count", head + "STEP_DRXD::virtual_ip=10.77.0.21:task_instance_count=2\n",
         "File %f has a task instance count of 2 for machine A, but this job step has 3.\n"},
        {"task id", head + a + ti(0) + ti(2), "Error reading file %f. Task ID mismatch encountered.\n"},
        {"short file", head + a + ti(0), "Error reading line from file %f.\n"},
        {"not an address file", "hello\n", "Error reading ZV_API_VERSION from file %f.\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "r." + std::to_string(i++) + ".0";
        ZmStep* s = step(id, 1, StepVars::SV_KAVREL_CKPT | StepVars::SV_RESTART_FROM_CKPT);
        record(id, c.file);
        std::string text = c.text;
        text.replace(text.find("%f"), 2, subdir(id) + "/.ckpt_vip.dat");
        string error;
        EXPECT_EQ(s->addKavRelVirtualRestartInfo(error), -1);
        EXPECT_EQ(std::string(error.c_str()),
                  "int ZmStep::addKavRelVirtualRestartInfo(String&): " + id + ": " + text);
        s->releaseVirtualAddresses();
    }
    EXPECT_EQ(v.leased(), "");
    EXPECT_EQ(readFile(dir.file("ip.runs")), "");

    // The whole file: the recorded addresses for the step again, one new one for
    // the alias; an address another step holds refuses the claim.
    ZmStep* s = step("r.9.0", 1, StepVars::SV_KAVREL_CKPT | StepVars::SV_RESTART_FROM_CKPT);
    record("r.9.0", whole);
    string error;
    ASSERT_EQ(s->addKavRelVirtualRestartInfo(error), 0) << error;
    EXPECT_EQ(v.leased(), "10.77.0.1 r.9.0\n10.77.0.21 r.9.0\n10.77.0.22 r.9.0\n10.77.0.23 r.9.0\n");
    EXPECT_EQ(s->virtualInfo().master_address, "10.77.0.23");
    EXPECT_EQ(s->nodes()[0]->machineUsages()[1]->virtual_address, "10.77.0.22");
    EXPECT_EQ(s->nodes()[0]->tasks()[1]->taskInstances()[4]->virtual_address, "10.77.0.22");
    EXPECT_EQ(readFile(dir.file("ip.runs")), "0 addr add 10.77.0.1/24 dev vip7\n");
    ZmStep* other = step("r.10.0", 1, StepVars::SV_KAVREL_CKPT | StepVars::SV_RESTART_FROM_CKPT);
    record("r.10.0", whole);
    error = "";
    EXPECT_EQ(other->addKavRelVirtualRestartInfo(error), -1);
    EXPECT_NE(log().find("10.77.0.23 is leased to step r.9.0"), std::string::npos);
    s->releaseVirtualAddresses();
    other->releaseVirtualAddresses();
    EXPECT_EQ(v.leased(), "");
}

// The job id file: the id and a NUL; read back up to the NUL, or the first 1023
// bytes of a file without one.
TEST_F(VirtualAddresses, JobIdFiles) {
    ZmStep* s = step("j.1.0");
    s->setVirtualInfo().kavrel_job_id = "kv-77";
    string file, error;
    ASSERT_EQ(s->createKavRelJobIdFile(file, error), 0) << error;
    EXPECT_EQ(readFile(file.c_str()), std::string("kv-77", 6));
    ::unlink(file.c_str());
    struct Case {
        const char* what;
        std::string bytes, id;
    } cases[] = {
        {"with its NUL", std::string("kv-77\0junk", 10), "kv-77"},
        {"2000 bytes, no NUL", std::string(2000, 'x'), std::string(1023, 'x')},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZmStep* r = step("j.2.0");
        std::filesystem::create_directories(subdir("j.2.0"));
        writeFile(subdir("j.2.0") + "/.kavrel_job_id.dat", c.bytes);
        error = "";
        EXPECT_EQ(r->addKavRelJobIdInfo(error), 0);
        EXPECT_EQ(r->virtualInfo().kavrel_job_id, c.id.c_str());
    }
    ZmStep* none = step("j.3.0");
    error = "";
    EXPECT_EQ(none->addKavRelJobIdInfo(error), -1);
    EXPECT_EQ(std::string(error.c_str()),
              "Cannot open checkpoint kavrel job id file, " + subdir("j.3.0") + "/.kavrel_job_id.dat.\n");
}

// Failures of a first start give back what was leased: no server for the network,
// a pool too small, an alias that does not come up.
TEST_F(VirtualAddresses, AFailedFirstStartGivesItsLeasesBack) {
    VipServer small(dir, "small", 3);
    ASSERT_NO_FATAL_FAILURE(serve(small));
    ZmStep* s = step("f.1.0");
    string file, error;
    EXPECT_EQ(s->addKavRelVirtualInfo(file, error), -1);
    EXPECT_EQ(small.leased(), "");
    EXPECT_NE(log().find("the pool has 3 free addresses"), std::string::npos);

    ZmStep* t = step("f.2.0");
    t->setVirtualInfo().network = "elsewhere";
    error = "";
    EXPECT_EQ(t->addKavRelVirtualInfo(file, error), -1);
    EXPECT_EQ(
        std::string(error.c_str()),
        "CKPT: int ZmStep::addKavRelVirtualInfo(String&, String&): f.2.0: No vipserver found for network "
        "elsewhere.\n");

    VipServer v(dir, "vip");
    ASSERT_NO_FATAL_FAILURE(serve(v));
    writeFile(ip, "#!/bin/sh\necho \"$*\" >> " + dir.file("ip.runs") +
                      "\necho 'RTNETLINK answers: no' >&2\nexit 2\n");
    ZmStep* u = step("f.3.0");
    error = "";
    EXPECT_EQ(u->addKavRelVirtualInfo(file, error), -1);
    EXPECT_EQ(v.leased(), "");
    EXPECT_NE(
        log().find("f.3.0: mounting virtual interface failed, vip = 10.77.0.4, netmask = 255.255.255.0"),
        std::string::npos);
    EXPECT_NE(log().find("Mount virtual interface: RTNETLINK answers: no"), std::string::npos);
    // No alias came up: none is taken down.
    EXPECT_EQ(readFile(dir.file("ip.runs")), "addr add 10.77.0.4/24 dev vip7\n");
    EXPECT_EQ(std::filesystem::is_empty(tmp), true);
}

// The release: a network without a server is logged and the addresses stay held;
// the alias with no interface name is not taken down and ip does not run.
TEST_F(VirtualAddresses, ReleaseWithoutAServerOrAnInterface) {
    VipServer v(dir, "vip");
    ASSERT_NO_FATAL_FAILURE(serve(v));
    ZmStep* s = step("g.1.0");
    string file, error;
    ASSERT_EQ(s->addKavRelVirtualInfo(file, error), 0) << error;
    ::unlink(file.c_str());
    QuorlinVipClient::configure("");
    s->releaseVirtualAddresses();
    EXPECT_NE(
        log().find(
            "CKPT: void ZmStep::releaseVirtualAddresses(): g.1.0: No vipserver found for network drx.\n"),
        std::string::npos);
    EXPECT_EQ(s->vipReleased(), 0);
    ASSERT_NO_FATAL_FAILURE(serve(v));
    s->releaseVirtualAddresses();
    EXPECT_EQ(s->vipReleased(), 1);
    EXPECT_EQ(v.leased(), "");

    ZmStep* t = step("g.2.0");
    EXPECT_EQ(t->kavrel_unmout_schedd_virtual_interface(), -1);
    EXPECT_NE(log().find("g.2.0: un-mounting virtual interface failed, vip is empty\n"), std::string::npos);
    writeFile(netstat, "#!/bin/sh\necho 'Destination Gateway Genmask Flags MSS Window irtt Iface'\n");
    EXPECT_EQ(std::string(t->kavrel_get_and_set_interface_name("10.77.0.0").c_str()), "");
    EXPECT_NE(log().find("g.2.0: kavrel_schedd_interface_name set failed for vipserver 10.77.0.0\n"),
              std::string::npos);
    EXPECT_EQ(t->kavrel_set_and_mount_schedd_virtual_interface("10.77.0.9", "255.255.255.0"), -1);
    // The first step's add and its two takedowns only.
    EXPECT_EQ(count(readFile(dir.file("ip.runs")), "\n"), 3u);
}

// The temporary files: names no other user can foresee, never written through an
// entry planted at the old fixed name; the owner's copies by mkdir -p and cp.
TEST_F(VirtualAddresses, TemporaryFilesAndTheOwnersCopies) {
    ZV_REQUIRE(::geteuid() == 0, "copies as the job's owner need root");
    zvtest::TestUsers users;
    ASSERT_TRUE(users.ok()) << users.why();
    ::chmod(dir.path().c_str(), 0711);
    VipServer v(dir, "vip");
    ASSERT_NO_FATAL_FAILURE(serve(v));
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep\n");
    ASSERT_EQ(::symlink(victim.c_str(), (tmp + "/.ckpt_vip.datc.1.0").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (tmp + "/.kavrel_job_id.datc.1.0").c_str()), 0);
    ZmStep* s = step("c.1.0");
    string file, error;
    ASSERT_EQ(s->addKavRelVirtualInfo(file, error), 0) << error;
    const std::string recorded = readFile(file.c_str());
    std::filesystem::create_directories(dir.file("ckpt"));
    ::chown(dir.file("ckpt").c_str(), users.owner.uid, users.owner.gid);
    const std::string sub = dir.file("ckpt/deep/er/c.1.0");
    const string owner = users.owner.name.c_str();
    ASSERT_EQ(ZmStep::writeVipFile(file, sub.c_str(), owner, error), 0) << error;
    string id;
    ASSERT_EQ(s->createKavRelJobIdFile(id, error), 0) << error;
    ASSERT_EQ(ZmStep::writeKavRelJobIdFile(id, sub.c_str(), owner, error), 0) << error;
    EXPECT_EQ(readFile(victim), "keep\n");
    EXPECT_EQ(readFile(sub + "/.ckpt_vip.dat"), recorded);
    EXPECT_EQ(readFile(sub + "/.kavrel_job_id.dat"), std::string("c.1.0", 6));
    struct stat st {};
    ASSERT_EQ(::stat((sub + "/.ckpt_vip.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, users.owner.uid);
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, users.owner.uid);
    // Only the two planted links are left in the temporary directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp), std::filesystem::directory_iterator()),
              2);

    // A subdirectory the owner cannot make: mkdir's exit code, its error logged, no copy.
    s->releaseVirtualAddresses();
    ZmStep* t = step("c.2.0");
    ASSERT_EQ(t->addKavRelVirtualInfo(file, error), 0) << error;
    error = "";
    const std::string blocked = victim + "/sub";
    EXPECT_EQ(ZmStep::writeVipFile(file, blocked.c_str(), owner, error), 1);
    EXPECT_EQ(std::string(error.c_str()), "CKPT: Unable to create ckpt_subdir, " + blocked + ", rc=1.\n");
    EXPECT_NE(log().find("Create ckpt_subdir: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file.c_str()));
    error = "";
    EXPECT_EQ(ZmStep::writeVipFile("", sub.c_str(), owner, error), -1);
    EXPECT_NE(std::string(error.c_str()).find("received an empty file name"), std::string::npos);
    t->releaseVirtualAddresses();
    EXPECT_EQ(v.leased(), "");
}

}  // namespace

namespace {

// The real scheduler on virtual hosts: its start of a relocatable parallel step on
// two nodes leases from a zvvipserver on the manager's host, brings the alias up on
// its own host (real ip and netstat in that namespace), writes the owner's copies
// and gives every address back once when the step ends. A restart claims the
// recorded addresses; a recorded file of version 409 and a network without a server
// reject their steps with the start's texts, their jobs kept, nothing left leased.
class VipDispatch : public zvtest::DispatchCluster {
protected:
    std::string aliases() {
        const std::string out = dir.file("ip.out");
        ::unlink(out.c_str());
        Child c(hosts.inHost("sch", {"ip", "-o", "-4", "addr", "show", "dev", "eth0"}), {}, out);
        c.exitCode();
        return readFile(out);
    }
};

TEST_F(VipDispatch, StartsRestartsAndRefusalsOfRelocatableParallelSteps) {
    ZV_REQUIRE(::geteuid() == 0, "the alias and the owner's copies need root");
    zvtest::TestUsers users;
    ASSERT_TRUE(users.ok()) << users.why();
    ownerUid = static_cast<int>(users.owner.uid);
    const std::string ckpt = dir.file("ckpt");
    ASSERT_EQ(::mkdir(ckpt.c_str(), 0755), 0);
    ASSERT_EQ(::chown(ckpt.c_str(), users.owner.uid, users.owner.gid), 0);
    const int vipPort = zvtest::freePort();
    const std::string leases = dir.file("vip.leases");
    auto vip =
        in("cmh",
           {kBuild + "/platform/vipserver/zvvipserver", "-l", "0.0.0.0:" + std::to_string(vipPort), "-p",
            "10.213.0.200-10.213.0.220", "-m", "255.255.255.0", "-f", leases, "-r", dir.file("vip.ready")},
           "vip.out");
    ASSERT_TRUE(waitFor([&] { return !readFile(dir.file("vip.ready")).empty(); }))
        << readFile(dir.file("vip.out"));

    // Recorded files of two restarts: one that fits, one of version 409.
    const std::string fits =
        "ZV_API_VERSION::version=410\nSTEP_DRX::virtual_ip=10.213.0.212\nSTEP::step_drxd_count=2\n"
        "STEP_DRXD::virtual_ip=10.213.0.210:task_instance_count=1\n"
        "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
        "STEP_DRXD::virtual_ip=10.213.0.211:task_instance_count=1\n"
        "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n";
    for (const auto& [sub, text] :
         {std::pair<std::string, std::string>{"j51", fits},
          {"j52", "ZV_API_VERSION::version=409\n" + fits.substr(fits.find('\n') + 1)}}) {
        ASSERT_EQ(::mkdir((ckpt + "/" + sub).c_str(), 0755), 0);
        writeFile(ckpt + "/" + sub + "/.ckpt_vip.dat", text);
        writeFile(ckpt + "/" + sub + "/.kavrel_job_id.dat", std::string("kv-") + sub + std::string(1, '\0'));
    }
    shapeStep = [&](ZmStep* s, int) {
        const int key = std::atoi(s->id_.c_str() + 4);
        s->job_type_ = 1;
        s->stepVars()->checkpoint = 1;
        s->stepVars()->flags =
            StepVars::SV_KAVREL_CKPT | (key == 51 || key == 52 ? StepVars::SV_RESTART_FROM_CKPT : 0);
        s->stepVars()->setRareText(&StepVarsRare::ckpt_dir, ckpt.c_str());
        s->stepVars()->setRareText(&StepVarsRare::ckpt_file, ("j" + std::to_string(key)).c_str());
        s->setVirtualInfo().network = key == 53 ? "nowhere" : "drx";
    };
    ASSERT_NO_FATAL_FAILURE(writeConfig("SCHEDD_DEBUG = 0x200\nMAX_STARTERS = 1\nVIP_SERVERS = drx " +
                                        hosts.address("cmh") + ":" + std::to_string(vipPort) +
                                        " 10.213.0.0\n"));
    for (int key : {50, 51, 52, 53}) ASSERT_NO_FATAL_FAILURE(spoolJob(key, {2}, users.owner.name.c_str()));
    ASSERT_NO_FATAL_FAILURE(start({}));

    // The two that run, one after the other (one starter per node): each holds its
    // addresses and the alias while it runs and gives them back at its end.
    std::set<std::string> ran;
    for (int round = 0; round < 2; ++round) {
        std::string step, node, when;
        ASSERT_TRUE(waitFor(
            [&] {
                for (const char* s : {"sch.50.0", "sch.51.0"})
                    if (!ran.count(s) && startOrderAt(s, node, when)) {
                        step = s;
                        return true;
                    }
                return false;
            },
            std::chrono::seconds(30)))
            << cmRec();
        ran.insert(step);
        SCOPED_TRACE(step);
        const std::string held = readFile(leases);
        EXPECT_EQ(count(held, " " + step + "\n"), 4u) << held;
        if (step == "sch.50.0") {
            const std::string recorded = readFile(ckpt + "/j50/.ckpt_vip.dat");
            EXPECT_EQ(recorded.rfind("ZV_API_VERSION::version=410\nSTEP_DRX::virtual_ip=10.213.0.", 0), 0u)
                << recorded;
            EXPECT_EQ(count(recorded, "STEP_DRXD::virtual_ip=10.213.0."), 2u) << recorded;
            EXPECT_EQ(count(recorded, ":task_instance_count=1\n"), 2u) << recorded;
            struct stat st {};
            ASSERT_EQ(::stat((ckpt + "/j50/.kavrel_job_id.dat").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, users.owner.uid);
            EXPECT_EQ(readFile(ckpt + "/j50/.kavrel_job_id.dat"), std::string("sch.50.0", 9));
            EXPECT_NE(
                log().find(
                    "DRX: int ZmDaemon::initiateStepStart(ScheddStep*, ZmStep*): Master VIP is 10.213.0."),
                std::string::npos);
        } else {
            for (const char* a : {"10.213.0.210 ", "10.213.0.211 ", "10.213.0.212 "})
                EXPECT_NE(held.find(std::string(a) + step + "\n"), std::string::npos) << held;
        }
        // The alias is the step's address that no machine and not the master has.
        std::string alias;
        for (size_t at = 0; (at = held.find(" " + step + "\n", at)) != std::string::npos; ++at) {
            size_t start = held.rfind('\n', at);
            std::string a = held.substr(start == std::string::npos ? 0 : start + 1,
                                        at - (start == std::string::npos ? 0 : start + 1));
            if (aliases().find(" " + a + "/24 ") != std::string::npos) alias = a;
        }
        EXPECT_FALSE(alias.empty()) << aliases() << held;
        if (step == "sch.50.0") {
            // The hold is the step's: a scheduler started again while the step runs
            // still gives its addresses back and takes the alias down.
            const size_t before = log().size();
            schedd.reset();
            schedd = in("sch", {kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.file("sch")}, "sch/out2");
            ASSERT_TRUE(waitFor(
                [&] {
                    const std::string l = log();
                    return l.find("ready: stream port", l.size() < before ? 0 : before) != std::string::npos;
                },
                std::chrono::seconds(30)))
                << log();
        }
        for (const char* n : {"n1", "n2"})
            for (int code : {Status::RUNNING, Status::COMPLETED})
                nodeControl(n, "status sch " + step + " " + std::to_string(code) + " " + when);
        ASSERT_TRUE(has("cm.rec", "Completed " + step + " ")) << cmRec();
        EXPECT_TRUE(waitFor([&] { return readFile(leases).find(" " + step + "\n") == std::string::npos; }))
            << readFile(leases);
        if (!alias.empty()) {
            EXPECT_TRUE(waitFor([&] { return aliases().find(" " + alias + "/") == std::string::npos; }))
                << aliases();
        }
    }
    // Both refusals: each step rejected with its texts.
    EXPECT_TRUE(waitFor(
        [&] {
            return log().find(
                       "sch.52.0: Errors encountered while adding KavRel virtual IP addresses to job step on "
                       "restart from a checkpoint.") != std::string::npos &&
                   log().find(
                       "sch.53.0: Errors encountered while adding KavRel virtual IP addresses to job "
                       "step.") != std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_NE(log().find("File " + ckpt +
                         "/j52/.ckpt_vip.dat was created with ZV_API_VERSION 409.  This Schedd is "
                         "running 410."),
              std::string::npos);
    EXPECT_NE(log().find("No vipserver found for network nowhere."), std::string::npos);

    EXPECT_EQ(count(log(), "Released 4 addresses on network drx."), 2u) << log();
    // Both master addresses were known at their launcher's machine when they went:
    // the restarted step's, and the one of the step that ran across a restart of
    // the scheduler (its queue scan adds it again).
    EXPECT_EQ(log().find("Unable to remove master virtual address"), std::string::npos) << log();
    EXPECT_EQ(readFile(leases), "");
    // No temporary file of the scheduler's is left.
    for (const auto& e : std::filesystem::directory_iterator("/tmp"))
        EXPECT_EQ(e.path().filename().string().find(".ckpt_vip.datsch.5"), std::string::npos) << e.path();
}

}  // namespace
