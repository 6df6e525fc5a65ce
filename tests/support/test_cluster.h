// The common ground of the multi-process cluster fixtures: a temporary directory,
// a key range of the test's own for the configuration segment, ports of its own, a
// private munged (started on first use), namespace hosts (made on first use), the
// configuration written and loaded by the configurator, the daemons and stand-ins
// started on this machine or inside a host, and their output checked for sanitizer
// reports and printed when a test failed. A fixture sets the options, names its
// settings, stanzas and files, and starts what its tests need.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "test_users.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace zvtest {

inline size_t countOf(const std::string& text, const std::string& what) { return occurrences(text, what); }

// A machine tree below root for the node daemon's readers (MACHINE_READER_ROOT):
// eight CPUs, four on each of two memory nodes of 4 and 8 MB.
void writeMachineTree(const std::string& root);

// The global settings of a configuration, one line per keyword in the order first
// set; setting a keyword again replaces its value where it stands.
class Settings {
public:
    Settings& set(const std::string& key, const std::string& value);
    Settings& set(const std::string& key, int value) { return set(key, std::to_string(value)); }
    bool has(const std::string& key) const;
    // Each "KEY = value" line of text replaces the setting of its keyword or is added
    // after the others; any other line, and everything from the first stanza on, is
    // added at the end as it stands.
    Settings& merge(const std::string& text);
    // "KEY = value" lines, then what merge added as it stands.
    std::string text() const;

private:
    std::vector<std::pair<std::string, std::string>> lines_;
    std::string rest_;
};

// A private munged, started when it is first asked about.
class LazyMunge {
public:
    bool ok() { return get().ok(); }
    const std::string& error() { return get().error(); }
    const std::string& socketPath() { return get().socketPath(); }
    std::string envEntry() { return get().envEntry(); }
    pid_t pid() { return get().pid(); }
    std::string log() { return get().log(); }
    MungeDaemon& get() {
        if (!daemon_) daemon_ = std::make_unique<MungeDaemon>(false);
        return *daemon_;
    }

private:
    std::unique_ptr<MungeDaemon> daemon_;
};

class TestCluster : public ::testing::Test {
protected:
    inline static const std::string kBuildDir = ZV_BUILD_DIR;

    // ---- Options (a fixture's constructor sets them; a test may, before it configures).
    // Programs get the private munged's socket.
    bool authenticated = true;
    // Programs get the mail directory (<dir>/mail).
    bool mail = true;
    // Programs get the sanitizer options of the daemons: a daemon ends with _exit
    // while finished send-queue threads are not joined yet; only that report is
    // turned off, races are still reported.
    bool quietThreadLeaks = true;
    // More environment for every program started (NAME=value).
    std::vector<std::string> extraEnv;
    // The user (and group) the master file names.
    std::string masterUser = "root", masterGroup;

    // ---- Configuration
    // The master file in directory at: the cluster's user (and group), the lines that
    // name the configuration (source), the key base of the segment.
    void writeMasterFileAt(const std::string& at, unsigned keyBase, const std::string& source);
    // The master file (the key base of the segment) and the configuration text in
    // directory at, loaded by the configurator with env; a failure is a fatal failure
    // of the test with the configurator's output.
    void loadConfigurationAt(const std::string& at, unsigned keyBase, const std::string& text,
                             const std::vector<std::string>& env);
    void loadConfiguration(const std::string& text) {
        loadConfigurationAt(dir.path(), keys.base, text, env());
    }
    // The configuration text as the rows of a configuration database (dsn: an ODBC
    // connection string, a SQLite file or a PostgreSQL cluster's), the master file
    // naming it, and the segment loaded from it.
    void loadConfigurationFrom(const std::string& dsn, const std::string& text);
    // The settings every cluster of the test shares: the administrators, the log
    // directory and every port.
    Settings commonSettings(const std::string& administrators = "root", const std::string& logDir = "");
    // The environment of a program of the cluster whose master file is config.
    std::vector<std::string> envOf(const std::string& config, const std::string& mailDir);
    virtual std::vector<std::string> env() { return envOf(dir.file("Zorv.cfg"), dir.file("mail")); }

    // ---- Hosts
    // The namespace hosts, made when first asked for (root only).
    VirtualHosts& virtualHosts() {
        if (!hosts_) hosts_ = std::make_unique<VirtualHosts>();
        return *hosts_;
    }
    // Adds the hosts (after the prerequisites hold: namespaces, munged when the
    // programs authenticate); fatal on failure.
    void addHosts(const std::vector<std::string>& names);
    // Makes the directories below the test's own ("m..." ones 0700).
    void makeDirs(const std::vector<std::string>& names);

    // ---- Programs
    // argv run on host ("": this machine).
    std::vector<std::string> on(const std::string& host, const std::vector<std::string>& argv) {
        return host.empty() ? argv : virtualHosts().inHost(host, argv);
    }
    // A program started on host with its output in out (a path, or a file below the
    // test directory).
    std::unique_ptr<Child> spawn(const std::string& host, const std::vector<std::string>& argv,
                                 const std::string& out, const std::vector<std::string>& env) {
        return std::make_unique<Child>(on(host, argv), env, out[0] == '/' ? out : dir.file(out));
    }
    std::unique_ptr<Child> spawn(const std::string& host, const std::vector<std::string>& argv,
                                 const std::string& out) {
        return spawn(host, argv, out, env());
    }
    // A daemon of the build (program below it) in the foreground with its
    // communication directory, then more arguments.
    std::unique_ptr<Child> startDaemon(const std::string& host, const std::string& program,
                                       const std::string& comm, const std::string& out,
                                       const std::vector<std::string>& more = {},
                                       const std::vector<std::string>* env = nullptr);
    // The central manager stand-in recording what it receives in rec.
    std::unique_ptr<Child> startNegotiator(const std::string& host, const std::string& comm,
                                           const std::string& rec, const std::string& out,
                                           const std::vector<std::string>& more = {},
                                           const std::vector<std::string>* env = nullptr);
    // The resource manager stand-in on port recording what it receives in rec.
    std::unique_ptr<Child> startFakeResMgr(const std::string& host, int port, const std::string& rec,
                                           const std::string& out,
                                           const std::vector<std::string>* env = nullptr);
    struct Run {
        int status;
        std::string out;
    };
    // argv run to its end (as root, or as the user) with env, its standard output and
    // error together in out (emptied first).
    Run runTo(const std::string& out, const std::vector<std::string>& argv, const TestUser* as,
              const std::vector<std::string>& env,
              std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The stand-in starter, which ends at once, written to path.
    std::string fakeStarter(const std::string& path);
    // The real starter and its privilege check linked into binDir: the starter's path.
    ::testing::AssertionResult linkRealStarter(const std::string& binDir);

    // ---- Waiting and output
    // A file (a path, or below the test directory).
    std::string path(const std::string& f) const { return f[0] == '/' ? f : dir.file(f); }
    // The program's output says "ready".
    bool ready(const std::string& out, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        return waitFor([&] { return readFile(path(out)).find("ready") != std::string::npos; }, t);
    }
    // what stands times times in the file.
    bool has(const std::string& file, const std::string& what, size_t times = 1,
             std::chrono::milliseconds t = std::chrono::seconds(20)) {
        return waitFor([&] { return countOf(readFile(path(file)), what) >= times; }, t);
    }
    // No sanitizer report in the files; each printed when the test failed (or
    // ZV_SHOW is set), under its label.
    void checkOutput(const std::vector<std::string>& files, bool showEmpty = true);
    void checkOutput(const std::vector<std::pair<std::string, std::string>>& labelled, bool showEmpty);

    LazyMunge munge;

private:
    std::unique_ptr<VirtualHosts> hosts_;

protected:
    TempDir dir;
    KeyRange keys;
    // The cluster's ports (each free for TCP and UDP and reserved for this process).
    int scheddPort = freePort(), statusPort = freePort(), cmPort = freePort(), rmPort = freePort(),
        startdPort = freePort(), startdDgram = freePort(), masterPort = freePort(), masterDgram = freePort(),
        regPort = freePort();
};

}  // namespace zvtest
