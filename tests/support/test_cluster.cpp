/*
 * Builds the configurations, program runs and output checks that the cluster fixtures share. Text
 * assembled with Settings goes through one of the two load functions, which write the master file
 * first and then run the configurator to its end, so a configuration is loaded before daemons that
 * depend on it start. The start functions build a command line and hand it to spawn, taking env()
 * when the caller passes no environment. Loading, hosts and output checks report through gtest
 * assertions, and a fatal one leaves just the function it stands in, so the caller goes on unless
 * it checks for the failure.
 */
#include "test_cluster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "config/ZvConfigDB.h"

namespace zvtest {

namespace {
// Strips spaces and tabs at both ends and leaves inner ones: in " a b\t" the first kept index is 1
// and the last 3, so 3 + 1 - 1 = 3 characters remain. A blank string must return early, since
// there is no first index to cut from.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") + 1 - b);
}

// Decides in merge whether the text before '=' is a keyword. Rejecting the empty string matters
// there: a line without '=' yields an empty key and so is kept as it stands.
bool isKey(const std::string& k) {
    if (k.empty()) return false;
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}
}  // namespace

void writeMachineTree(const std::string& root) {
    // Makes each prefix that ends at a slash, then the whole path: "/a/b" gives "/", "/a/" and
    // "/a/b". Results are ignored because most prefixes already exist on later calls.
    auto mkdirs = [](const std::string& p) {
        std::string cur;
        for (size_t i = 0; i < p.size(); ++i) {
            cur += p[i];
            if (p[i] == '/' || i + 1 == p.size()) ::mkdir(cur.c_str(), 0755);
        }
    };
    for (int c = 0; c < 8; ++c) {
        std::string cpu = root + "/sys/devices/system/cpu/cpu" + std::to_string(c);
        mkdirs(cpu);
        // CPU 0 gets no online file; the other seven read as online.
        if (c > 0) writeFile(cpu + "/online", "1\n");
        // Integer division places the CPUs: 0 to 3 give node 0, 4 to 7 give node 1.
        mkdirs(root + "/sys/devices/system/node/node" + std::to_string(c / 4) + "/cpu" + std::to_string(c));
    }
    // Written after the loop, which made the node directories.
    writeFile(root + "/sys/devices/system/node/node0/meminfo", "Node 0 MemTotal:       4096 kB\n");
    writeFile(root + "/sys/devices/system/node/node1/meminfo", "Node 1 MemTotal:       8192 kB\n");
}

// The linear search keeps each keyword unique, so text() writes one line per keyword. Returning
// the object lets calls be chained.
Settings& Settings::set(const std::string& key, const std::string& value) {
    for (auto& l : lines_)
        if (l.first == key) {
            l.second = value;
            return *this;
        }
    lines_.emplace_back(key, value);
    return *this;
}

bool Settings::has(const std::string& key) const {
    for (const auto& l : lines_)
        if (l.first == key) return true;
    return false;
}

Settings& Settings::merge(const std::string& text) {
    size_t pos = 0;
    // Local to the call: a later merge accepts settings again until its own first stanza, and
    // text() still writes them ahead of all kept lines.
    bool stanzas = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Steps past the newline, or to the end for an unterminated last line, which ends the
        // loop.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // Only a '[' in the first column opens the stanzas; the head itself is then kept as it
        // stands.
        if (!line.empty() && line[0] == '[') stanzas = true;
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
        // A valid key implies that '=' was found, so eq + 1 is a real position. The split is at
        // the first '=': "A = b=c" sets A to "b=c". A line such as "# x = y" fails isKey and is
        // kept.
        if (!stanzas && isKey(key))
            set(key, trim(line.substr(eq + 1)));
        else
            rest_ += line + "\n";
    }
    return *this;
}

std::string Settings::text() const {
    std::string t;
    for (const auto& l : lines_) t += l.first + " = " + l.second + "\n";
    return t + rest_;
}

// The source must end with its own newline, because the key base line follows it directly. An
// empty group leaves its line out altogether.
void TestCluster::writeMasterFileAt(const std::string& at, unsigned keyBase, const std::string& source) {
    char base[32];
    std::snprintf(base, sizeof base, "0x%08x", keyBase);
    writeFile(at + "/Zorv.cfg", "ZorvUserid = " + masterUser + "\n" +
                                    (masterGroup.empty() ? "" : "ZorvGroupid = " + masterGroup + "\n") +
                                    source + "ZorvConfigShmKeyBase = " + base + "\n");
}

void TestCluster::loadConfigurationAt(const std::string& at, unsigned keyBase, const std::string& text,
                                      const std::vector<std::string>& env) {
    writeMasterFileAt(at, keyBase, "ZorvConfig = Zorv_config\n");
    writeFile(at + "/Zorv_config", text);
    const std::string out = at + "/configurator.out";
    Child c({kBuildDir + "/configurator/Zorv_configurator"}, env, out);
    // The output is read only when the exit code is not 0, after the configurator has ended.
    ASSERT_EQ(c.exitCode(), 0) << "configurator failed: " << readFile(out);
}

void TestCluster::loadConfigurationFrom(const std::string& dsn, const std::string& text) {
    // One row per stanza head (its type and name, no keyword) and per setting.
    std::vector<std::vector<string>> rows;
    // Both stay empty until the first stanza head, so the global settings get rows with an empty
    // type and name.
    std::string type, name;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '[') {
            // Takes what stands between the brackets: in "[machine a]" the ']' is at 10, so 9
            // characters from index 1 give "machine a".
            std::istringstream h(line.substr(1, line.find(']') - 1));
            h >> type >> name;
            // The sequence number is the row count plus one, so heads and settings share one
            // numbering from 1 in text order.
            rows.push_back({string(std::to_string(rows.size() + 1).c_str()), string(type.c_str()),
                            string(name.c_str()), string(""), string("")});
            continue;
        }
        // Stricter than merge: the separator needs a space on both sides, as Settings::text()
        // writes it, and any other non-empty line fails the test. For "LOG = /x" it is found at 3,
        // and the value starts at 6.
        size_t eq = line.find(" = ");
        ASSERT_NE(eq, std::string::npos) << line;
        rows.push_back({string(std::to_string(rows.size() + 1).c_str()), string(type.c_str()),
                        string(name.c_str()), string(line.substr(0, eq).c_str()),
                        string(line.substr(eq + 3).c_str())});
    }
    zv::OdbcPool p;
    ASSERT_EQ(p.open(dsn.c_str(), 1, 1), 1) << p.error().c_str();
    // The results of both drops are ignored, since a new database has no such tables; the creates
    // below must succeed.
    p.exec("DROP TABLE zv_config");
    p.exec("DROP TABLE zv_schema");
    ASSERT_TRUE(p.exec("CREATE TABLE zv_schema (version INTEGER)"));
    ASSERT_TRUE(
        p.exec("CREATE TABLE zv_config (seq INTEGER, stanza_type VARCHAR(4096), stanza_name "
               "VARCHAR(4096), keyword VARCHAR(4096), value VARCHAR(4096))"));
    ASSERT_TRUE(p.exec("INSERT INTO zv_schema (version) VALUES (1)"));
    // The values are bound to placeholders, so quotes in a setting need no escaping.
    ASSERT_TRUE(p.execRows(
        "INSERT INTO zv_config (seq, stanza_type, stanza_name, keyword, value) VALUES (?, ?, ?, ?, ?)", rows))
        << p.error().c_str();
    writeMasterFileAt(dir.path(), keys.base, "ZorvDB = " + dsn + "\n");
    const std::string out = dir.file("configurator.out");
    Child c({kBuildDir + "/configurator/Zorv_configurator"}, env(), out);
    ASSERT_EQ(c.exitCode(), 0) << "configurator failed: " << readFile(out);
}

Settings TestCluster::commonSettings(const std::string& administrators, const std::string& logDir) {
    Settings s;
    s.set("ADMINISTRATORS", administrators).set("LOG", logDir.empty() ? dir.file("log") : logDir);
    s.set("SCHEDD_STREAM_PORT", scheddPort)
        .set("SCHEDD_STATUS_PORT", statusPort)
        .set("CENTRAL_MANAGER_PORT", cmPort)
        .set("COLLECTOR_PORT", cmPort)
        .set("RESOURCE_MGR_PORT", rmPort)
        .set("STARTD_STREAM_PORT", startdPort)
        .set("STARTD_DGRAM_PORT", startdDgram)
        .set("MASTER_STREAM_PORT", masterPort)
        .set("MASTER_DGRAM_PORT", masterDgram)
        .set("REGION_MGR_PORT", regPort);
    return s;
}

std::vector<std::string> TestCluster::envOf(const std::string& config, const std::string& mailDir) {
    std::vector<std::string> e;
    // Asking for the entry starts the private munged if it is not running yet, so even building an
    // environment can have this effect.
    if (authenticated) e.push_back(munge.envEntry());
    e.push_back("ZORV_CONFIG=" + config);
    if (mail) e.push_back("ZORV_MAIL_DIR=" + mailDir);
    if (quietThreadLeaks) e.push_back("TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1");
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return e;
}

void TestCluster::addHosts(const std::vector<std::string>& names) {
    VirtualHosts& h = virtualHosts();
    // An empty result from add means failure. The loop stops at the first one, and hosts added
    // before it stay.
    for (const std::string& n : names) ASSERT_FALSE(h.add(n).empty()) << h.error();
}

void TestCluster::makeDirs(const std::vector<std::string>& names) {
    // Makes one level each, so a parent must be listed before its child. The result is ignored,
    // and an existing directory keeps its mode.
    for (const std::string& d : names) ::mkdir(dir.file(d).c_str(), d[0] == 'm' ? 0700 : 0755);
}

std::unique_ptr<Child> TestCluster::startDaemon(const std::string& host, const std::string& program,
                                                const std::string& comm, const std::string& out,
                                                const std::vector<std::string>& more,
                                                const std::vector<std::string>* env) {
    std::vector<std::string> a{kBuildDir + "/" + program, "-f", "-c", comm};
    a.insert(a.end(), more.begin(), more.end());
    // The parameter env hides the member function of that name; the spawn overload without an
    // environment is what calls env().
    return env ? spawn(host, a, out, *env) : spawn(host, a, out);
}

std::unique_ptr<Child> TestCluster::startNegotiator(const std::string& host, const std::string& comm,
                                                    const std::string& rec, const std::string& out,
                                                    const std::vector<std::string>& more,
                                                    const std::vector<std::string>* env) {
    // The record option goes ahead of the caller's arguments, giving -f -c comm -o rec and then
    // more.
    std::vector<std::string> m{"-o", rec};
    m.insert(m.end(), more.begin(), more.end());
    return startDaemon(host, "platform/negotiator/Zorv_negotiator", comm, out, m, env);
}

std::unique_ptr<Child> TestCluster::startFakeResMgr(const std::string& host, int port, const std::string& rec,
                                                    const std::string& out,
                                                    const std::vector<std::string>* env) {
    // Built here and not through startDaemon, which would add the -c option.
    std::vector<std::string> a{
        kBuildDir + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p", std::to_string(port), "-o", rec};
    return env ? spawn(host, a, out, *env) : spawn(host, a, out);
}

// Without a user the program runs as the test process does. Unlike in spawn, out is used as given
// and not placed below the test directory.
TestCluster::Run TestCluster::runTo(const std::string& out, const std::vector<std::string>& argv,
                                    const TestUser* as, const std::vector<std::string>& env,
                                    std::chrono::milliseconds limit) {
    ::unlink(out.c_str());
    std::unique_ptr<Child> c =
        as ? TestUsers::runAs(*as, argv, env, out) : std::make_unique<Child>(argv, env, out);
    int st = c->exitCode(limit);
    // Read after the wait, so that the output of a program that ended in time is complete.
    return {st, readFile(out)};
}

std::string TestCluster::fakeStarter(const std::string& p) {
    writeFile(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

::testing::AssertionResult TestCluster::linkRealStarter(const std::string& binDir) {
    ::mkdir(binDir.c_str(), 0755);
    // A link that already exists makes symlink fail, so a second call for the same directory
    // returns a failure.
    for (const char* p : {"starter/Zorv_starter", "helpers/zvcheckpriv/zvcheckpriv"}) {
        std::string name = p;
        // Drops the directories, so both links land side by side: "starter/Zorv_starter" becomes
        // "Zorv_starter".
        name = name.substr(name.rfind('/') + 1);
        if (::symlink((kBuildDir + "/" + p).c_str(), (binDir + "/" + name).c_str()) != 0)
            return ::testing::AssertionFailure() << "cannot link " << p << " into " << binDir;
    }
    return ::testing::AssertionSuccess();
}

void TestCluster::checkOutput(const std::vector<std::string>& files, bool showEmpty) {
    std::vector<std::pair<std::string, std::string>> l;
    // The name as given becomes the label, while path() finds the file.
    for (const std::string& f : files) l.emplace_back(f, path(f));
    checkOutput(l, showEmpty);
}

void TestCluster::checkOutput(const std::vector<std::pair<std::string, std::string>>& labelled,
                              bool showEmpty) {
    for (const auto& [label, file] : labelled) {
        std::string t = readFile(file);
        // Not fatal, so the remaining files are still checked. Standing before the HasFailure
        // test, it also gets the offending file printed; files earlier in the list are not printed
        // for it. Only what is written by now is seen, so call this once the programs have ended.
        EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << label;
        if ((HasFailure() || std::getenv("ZV_SHOW")) && (showEmpty || !t.empty()))
            std::cerr << "---- " << label << "\n" << t << "----\n";
    }
}

}  // namespace zvtest
