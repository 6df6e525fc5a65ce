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

#include "test_cluster.h"
#include "test_users.h"

namespace zvtest {

inline const std::string kAdminBuild = ZV_BUILD_DIR;

class AdminConfig : public TestCluster {
protected:
    // Programs get the configuration only (a test adds its own munged).
    AdminConfig() { authenticated = mail = quietThreadLeaks = false; }

    // Writes the master file and the configuration (global settings, this machine's
    // stanza, then further stanzas) and loads the segment.
    void writeConfig(const std::string& text, const std::string& stanzas = "",
                     const std::string& machine = "") {
        Settings s;
        s.set("LOG", dir.file("log")).set("COMM", dir.path()).merge(text);
        loadConfiguration(s.text() + "[machine " + hostName() + "]\n" + machine + stanzas);
    }
    static std::string hostName() {
        char h[256] = {};
        ::gethostname(h, sizeof h - 1);
        return h;
    }

    // Runs argv (as root, or as user); standard output and error together.
    Run run(const std::vector<std::string>& argv, const TestUser* user = nullptr,
            const std::vector<std::string>& extraEnv = {},
            std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::vector<std::string> e = env();
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        return runTo(dir.file("run.out"), argv, user, e, limit);
    }
};

inline bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

}  // namespace zvtest
