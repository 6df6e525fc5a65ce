// A one-machine cluster under its master (central manager stand-in, resource
// manager, scheduler, node daemon) with real test users: its settings, the commands
// run as a user, and every log printed on failure.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>

#include "../master/master_cluster.h"
#include "test_users.h"

namespace zvtest {

// access follows symbolic links, so a link counts as built only if its target is there and
// executable.
inline bool built(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// SetUp only lays out the directories and program links; no daemon runs until the test calls
// bringUp. A derived fixture or a test can therefore still change extraSettings in between.
// TearDown prints the logs of a failed test before it stops the cluster.
class ClusterJob : public MasterCluster {
protected:
    void SetUp() override {
        MasterCluster::SetUp();
        ASSERT_TRUE(users.ok()) << users.why();
        adminUser = users.admin.name;
        ::mkdir(dir.file("bin").c_str(), 0755);
        ::mkdir(dir.file("execute").c_str(), 0755);
        ::mkdir(dir.file("job").c_str(), 0755);
        // Giving a directory to another user takes root, so without it the set-up ends here.
        ASSERT_EQ(::chown(dir.file("job").c_str(), users.owner.uid, users.owner.gid), 0);
        // Programs that were not built are passed over without a failure, so the bin directory may
        // hold only some of these links.
        for (const auto& p : std::vector<std::pair<std::string, std::string>>{
                 {"Zorv_master", "master/Zorv_master"},
                 {"Zorv_schedd", "schedd/Zorv_schedd"},
                 {"Zorv_startd", "startd/Zorv_startd"},
                 {"Zorv_starter", "starter/Zorv_starter"},
                 {"Zorv_configurator", "configurator/Zorv_configurator"},
                 {"Zorv_resource_mgr", "resmgr/Zorv_resource_mgr"},
                 {"zvrctl", "commands/zvrctl/zvrctl"},
                 {"zv_rsh", "platform/rsh/zv_rsh"},
                 {"zvcheckpriv", "helpers/zvcheckpriv/zvcheckpriv"},
                 {"zvspawn", "helpers/zvspawn/zvspawn"}})
            if (built(kBuild + "/" + p.second)) {
                ASSERT_EQ(::symlink((kBuild + "/" + p.second).c_str(), dir.file("bin/" + p.first).c_str()),
                          0);
            }
        // The central manager stand-in with its record file.
        writeFile(dir.file("bin/Zorv_negotiator"), "#!/bin/sh\nexec \"" + kBuild +
                                                       "/platform/negotiator/Zorv_negotiator\" \"$@\" -o \"" +
                                                       dir.file("cm.rec") + "\"\n");
        ::chmod(dir.file("bin/Zorv_negotiator").c_str(), 0755);
        realResmgr = built(dir.file("bin/Zorv_resource_mgr"));
    }
    void TearDown() override {
        std::vector<std::string> files = {"log/SchedLog",       "log/StartLog", "log/NegotiatorLog",
                                          "log/ResourceMgrLog", "job/task.out", "job/task.err"};
        // Starter logs are looked up by listing the directory because their names vary beyond the
        // common beginning.
        for (const std::string& f : starterLogs()) files.push_back(f);
        for (const std::string& f : files) {
            std::string t = readFile(dir.file(f));
            if (HasFailure() && !t.empty()) std::cerr << "---- " << f << "\n" << t << "----\n";
        }
        // The real daemons are the master's children: any left after the master's end
        // are killed by the pids the master logged.
        stopAll();
        // The master's log is read after stopAll, so daemons it logged up to its end are covered
        // too.
        std::istringstream in(masterLog());
        std::string line;
        while (std::getline(in, line)) {
            size_t p = line.find("started, pid = ");
            if (p == std::string::npos) continue;
            // 15 is the length of "started, pid = ", so atoi begins at the first digit.
            pid_t pid = static_cast<pid_t>(std::atoi(line.c_str() + p + 15));
            // The test for a positive pid matters: atoi gives 0 when no digits follow, and kill
            // with pid 0 would signal the test's own process group.
            if (pid > 0 && !gone(pid)) {
                ::kill(pid, SIGKILL);
                waitPid(pid, std::chrono::seconds(2));
            }
        }
        MasterCluster::TearDown();
        if (rm) rm->signal(SIGTERM);
    }

    // "log/StarterLog..." of every starter log there is.
    std::vector<std::string> starterLogs() {
        // The list stays empty when the log directory cannot be opened.
        std::vector<std::string> files;
        if (DIR* d = ::opendir(dir.file("log").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).rfind("StarterLog", 0) == 0)
                    files.push_back("log/" + std::string(e->d_name));
            ::closedir(d);
        }
        return files;
    }

    // The global lines come first and the "[machine localhost]" section last, so extraSettings and
    // the program lines stay outside that section.
    std::string settings() {
        std::string s = "BIN = " + dir.file("bin") + "\nADMINISTRATORS = " + users.admin.name +
                        " root\nZV_CONF_PATH = " + dir.file("bin/Zorv_configurator") +
                        "\nZV_RSH_COMMAND = " + dir.file("bin/zv_rsh") +
                        "\nCORE_DIR =\nSPOOL = " + dir.file("spool") + "\nEXECUTE = " + dir.file("execute") +
                        "\nACCOUNTING = jobs\nACCT = A_ON\n" +
                        "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nSCHEDD_INTERVAL = 1\n" +
                        "COLLECTOR_PORT = " + std::to_string(cmPort) + "\n" + extraSettings;
        for (const Slot& sl : kSlots) {
            std::string n = sl.name;
            // These two slots get neither a program nor a log line.
            if (n == "Zorv_kbdd" || n == "Zorv_region_mgr") continue;
            if (n == "Zorv_resource_mgr" && !realResmgr) continue;
            s += std::string(sl.prefix) + "_PROGRAM = " + dir.file("bin/" + n) + "\n";
            static const std::map<std::string, std::string> logs = {{"Zorv_negotiator", "NegotiatorLog"},
                                                                    {"Zorv_schedd", "SchedLog"},
                                                                    {"Zorv_startd", "StartLog"},
                                                                    {"Zorv_resource_mgr", "ResourceMgrLog"}};
            // at throws for a name missing from the map, so a slot added to kSlots needs an entry
            // in logs or a skip above.
            s += std::string(sl.prefix) + "_LOG = " + dir.file("log/" + logs.at(n)) + "\n";
        }
        s += "STARTER_PROGRAM = " + dir.file("bin/Zorv_starter") +
             "\nSTARTER_LOG = " + dir.file("log/StarterLog") + "\n";
        if (!realResmgr) s += "[machine localhost]\nRESOURCE_MANAGER = true\nSTARTD = false\n";
        return s;
    }
    std::string machine() {
        return std::string("CENTRAL_MANAGER = true\nSCHEDD_HOST = true\nSTARTD = true\n") +
               (realResmgr ? "RESOURCE_MANAGER = true\n" : "");
    }

    // Each command's output goes to the same run.out, so calls should not overlap; use the
    // returned Run for the text.
    Run run(const std::vector<std::string>& args, const TestUser* as = nullptr) {
        return runTo(dir.file("run.out"), args, as, env(), std::chrono::seconds(30));
    }
    Run zvq() { return run({kBuild + "/platform/zvq/zvq", "-h", host, "-p", std::to_string(scheddPort)}); }
    std::string log(const std::string& f) { return readFile(dir.file("log/" + f)); }

    // zvrctl start, then every daemon ready and the node known to the central manager.
    void bringUp() {
        // The configuration is written here rather than in SetUp so that it includes whatever
        // extraSettings holds by now.
        writeConfig(settings(), machine());
        if (!realResmgr) {
            rm = startFakeResMgr("", rmPort, dir.file("resmgr.rec"), "resmgr.log");
            ASSERT_TRUE(ready("resmgr.log"));
        }
        Run r = run({dir.file("bin/zvrctl"), "start"});
        // A failed ASSERT returns from bringUp only, so callers must check HasFatalFailure before
        // they go on.
        ASSERT_EQ(r.status, 0) << "zvrctl start failed:\n" << r.out << masterLog();
        ASSERT_TRUE(waitMasterPid());
        for (const char* l : {"SchedLog", "StartLog"})
            ASSERT_TRUE(waitFor([&] { return log(l).find("ready: stream port") != std::string::npos; },
                                std::chrono::seconds(20)))
                << l;
        // cm.rec is the file the negotiator script passes with -o, so a StartdInfo there shows
        // that the record arrived, which the node daemon's own ready line does not.
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("cm.rec")).find("StartdInfo") != std::string::npos; },
                    std::chrono::seconds(20)))
            << "the node's machine record did not reach the central manager";
    }
    // zvsubmit of a job command file as the owner: the job id.
    std::string submit(const std::string& cmdFile) {
        ::chown(cmdFile.c_str(), users.owner.uid, users.owner.gid);
        Run s =
            run({kBuild + "/platform/submit/zvsubmit", "-h", host, "-p", std::to_string(scheddPort), cmdFile},
                &users.owner);
        EXPECT_EQ(s.status, 0) << "zvsubmit: " << s.out;
        // The job id is the text between the first two quotes: in job "a.5" the quotes are at 4
        // and 8, so 8 - 4 - 1 = 3 characters are taken from 5.
        size_t q = s.out.find('"');
        // EXPECT does not return, so a failed zvsubmit also gets here; without a quote in its
        // output the id is empty.
        if (q == std::string::npos) return std::string();
        return s.out.substr(q + 1, s.out.find('"', q + 1) - q - 1);
    }

    TestUsers users;
    // Appended as it stands in front of the program lines, so it must end with a newline when it
    // is not empty.
    std::string extraSettings;
    bool realResmgr = false;
    std::unique_ptr<Child> rm;
};

}  // namespace zvtest
