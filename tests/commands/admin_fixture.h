// A private configuration for the administration commands' tests: a master file
// and configuration file in a temporary directory, loaded into a segment of a key
// range of the test's own, and a way to run a command with it and collect its
// output and exit status.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../config/shmguard.h"
#include "child.h"
#include "test_users.h"
#include "testsupport.h"

namespace zvtest {

inline const std::string kAdminBuild = ZV_BUILD_DIR;

class AdminConfig : public ::testing::Test {
protected:
    struct Run {
        int status;
        std::string out;
    };

    // Writes the master file and the configuration (global settings, this machine's
    // stanza, then further stanzas) and loads the segment.
    void writeConfig(const std::string& text, const std::string& stanzas = "",
                     const std::string& machine = "") {
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        writeFile(dir.file("Zorv.cfg"),
                  std::string("ZorvUserid = root\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = ") + base +
                      "\n");
        writeFile(dir.file("Zorv_config"), "LOG = " + dir.file("log") + "\nCOMM = " + dir.path() + "\n" +
                                               text + "[machine " + hostName() + "]\n" + machine + stanzas);
        Child c({kAdminBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    static std::string hostName() {
        char h[256] = {};
        ::gethostname(h, sizeof h - 1);
        return h;
    }
    virtual std::vector<std::string> env() { return {"ZORV_CONFIG=" + dir.file("Zorv.cfg")}; }

    // Runs argv (as root, or as user); standard output and error together.
    Run run(const std::vector<std::string>& argv, const TestUser* user = nullptr,
            const std::vector<std::string>& extraEnv = {},
            std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::vector<std::string> e = env();
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        std::string out = dir.file("run.out");
        ::unlink(out.c_str());
        int st;
        if (user) {
            auto c = TestUsers::runAs(*user, argv, e, out);
            st = c->exitCode(limit);
        } else {
            Child c(argv, e, out);
            st = c.exitCode(limit);
        }
        return {st, readFile(out)};
    }

    TempDir dir;
    KeyRange keys;
};

inline bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

}  // namespace zvtest
