// The configuration service of a real Zorv_master over a configuration held in a
// database (SQLite, and a private PostgreSQL 15): configurators of the cluster take
// the raw configuration from the master (RawCfgCmd 79) and are registered, -d removes
// the registration (DeregisterHostCmd 224), ConfigStats (13) answers and, when the
// database changed, reconfigures the master first; the real resource manager lists
// the registered hosts (223) and zvrctl -g reaches them. A master file-held answers
// -1; a master whose database cannot be opened ends with status 1.
#include <memory>

#include "../../configurator/ConfigServerTx.h"
#include "config/ZvConfigDB.h"
#include "config/ZvConfigReader.h"
#include "master_cluster.h"
#include "postgres_fixture.h"

namespace zvtest {
namespace {

class MasterConfigService : public MasterCluster, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        MasterCluster::SetUp();
        if (HasFatalFailure()) return;
        if (std::string(GetParam()) == "sqlite") {
            ZV_REQUIRE(::access(ZV_SQLITE_ODBC_DRIVER, R_OK) == 0, "the SQLite ODBC driver (libsqliteodbc)");
            dsn = dir.file("config.db");
        } else {
            ZV_REQUIRE(PostgresCluster::available(),
                       "PostgreSQL 15 (postgresql-15) and its ODBC driver (odbc-postgresql)");
            pg = std::make_unique<PostgresCluster>(dir.path());
            ASSERT_TRUE(pg->ok()) << pg->why();
            dsn = pg->connectionString();
        }
    }

    // The configuration of the fixture (plus extra and machine settings) as rows of the
    // database, the master file pointing at it, and the segment loaded from it.
    void writeDatabaseConfig(const std::string& extra = "", const std::string& machine = kAllDaemons) {
        loadConfigurationFrom(
            dsn, configText("CONFIG_SERVICE_PORT = " + std::to_string(servicePort) + "\n" + extra, machine));
    }
    void writeMasterFile(const std::string& source) { writeMasterFileAt(dir.path(), keys.base, source); }
    // A configurator of this machine whose master file names this master as its
    // configuration server (its own segment keys).
    int clientConfigurator(const std::vector<std::string>& args, int port, const std::string& servers = "") {
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", clientKeys.base);
        writeFile(dir.file("client.cfg"), "ZorvConfigServers = " + (servers.empty() ? host : servers) +
                                              "\nZorvConfigServicePort = " + std::to_string(port) +
                                              "\nZorvConfigShmKeyBase = " + base + "\n");
        std::vector<std::string> a = {kBuild + "/configurator/Zorv_configurator"};
        a.insert(a.end(), args.begin(), args.end());
        Child c(a, {munge.envEntry(), "ZORV_CONFIG=" + dir.file("client.cfg")}, dir.file("client.out"));
        return c.exitCode(std::chrono::seconds(60));
    }
    // A machine's setting in the segment of a master file.
    std::string segmentValue(const std::string& masterFile, const std::string& machine, const char* key) {
        ::setenv("ZORV_CONFIG", masterFile.c_str(), 1);
        string why;
        auto cfg = ZvConfigReader::fromSegment(why);
        ::unsetenv("ZORV_CONFIG");
        if (!cfg) return "<no segment: " + std::string(why.c_str()) + ">";
        return cfg->value(cfg->get_stanza(string(machine.c_str()), ZV_MachineType), key).c_str();
    }
    std::vector<std::string> registered() {
        ZvConfig c;
        std::vector<string> hosts;
        std::vector<std::string> out;
        if (c.initDBConnectionPool(dsn.c_str(), 1, 1) && c.getRegisteredHostList(hosts) >= 0)
            for (const string& h : hosts) out.push_back(h.c_str());
        return out;
    }
    std::string configStats() {
        std::string out = dir.file("stats.out");
        ::unlink(out.c_str());
        Child c({kBuild + "/tests/master/zv_mctlclient", "-p", std::to_string(servicePort), "-h", host, "-S",
                 "1"},
                env(), out);
        c.exitCode();
        std::string t = readFile(out);
        return t.substr(0, t.find('\n'));
    }

    std::unique_ptr<PostgresCluster> pg;
    std::string dsn;
    int servicePort = freePort();
    KeyRange clientKeys;
};

TEST_P(MasterConfigService, ConfiguratorsAreServedRegisteredAndDeregistered) {
    writeDatabaseConfig("ZV_CONF_PATH = " + kBuild + "/configurator/Zorv_configurator\n",
                        std::string(kAllDaemons) + "MAX_STARTERS = 3\n");
    startMaster({"-f"});
    ASSERT_TRUE(masterLogHas("configuration service on stream port " + std::to_string(servicePort)))
        << masterLog();

    // Another user of a machine of the cluster is neither served nor registered.
    for (int command : {79, 224}) {
        Child c({"/usr/sbin/runuser", "-u", "nobody", "--", kBuild + "/tests/startd/zv_node_client", "-h",
                 host, "-p", std::to_string(servicePort), std::to_string(command)},
                env(), dir.file("nobody.out"));
        c.exitCode();
        EXPECT_TRUE(masterLogHas("Command " + std::to_string(command))) << masterLog();
    }
    EXPECT_TRUE(registered().empty());

    // A configurator of the cluster builds its segment from what the master served.
    ASSERT_EQ(clientConfigurator({}, servicePort), 0) << readFile(dir.file("client.out")) << masterLog();
    EXPECT_EQ(segmentValue(dir.file("client.cfg"), host, "MAX_STARTERS"), "3");
    EXPECT_TRUE(waitFor([&] { return registered() == std::vector<std::string>{host}; })) << masterLog();
    // -r passes the same configuration on to the parent; a dead first server is skipped.
    {
        ::setenv("ZORV_CONFIG", dir.file("client.cfg").c_str(), 1);
        ::setenv("ZORV_MUNGE_SOCKET", munge.socketPath().c_str(), 1);
        ZvConfig raw;
        raw.configuratorPath = string((kBuild + "/configurator/Zorv_configurator").c_str());
        string why;
        int rc = raw.runConfigurator(why);
        ::unsetenv("ZORV_CONFIG");
        ::unsetenv("ZORV_MUNGE_SOCKET");
        ASSERT_EQ(rc, 0) << why.c_str();
        ::setenv("ZORV_CONFIG", dir.file("Zorv.cfg").c_str(), 1);
        auto served = ZvConfigReader::fromSegment(why);
        ::unsetenv("ZORV_CONFIG");
        ASSERT_TRUE(served) << why.c_str();
        EXPECT_TRUE(raw.sameAs(*served));
    }
    ASSERT_EQ(clientConfigurator({}, servicePort, "no-such-host.invalid " + host), 0)
        << readFile(dir.file("client.out"));

    // The master's configuration is current: 0 and its statistics, no reconfiguration.
    std::string s = configStats();
    EXPECT_EQ(s.rfind("answer 0 bytes ", 0), 0u) << s << masterLog();
    EXPECT_NE(s, "answer 0 bytes 0");
    EXPECT_EQ(countOf(masterLog(), "reconfiguration 1 done."), 0u);

    // The database changes: ConfigStats rebuilds the segment and reconfigures first.
    {
        zv::OdbcPool p;
        ASSERT_EQ(p.open(dsn.c_str(), 1, 1), 1);
        ASSERT_TRUE(p.exec("UPDATE zv_config SET value = ? WHERE stanza_name = ? AND keyword = ?",
                           {string("5"), string(host.c_str()), string("MAX_STARTERS")}))
            << p.error().c_str();
    }
    s = configStats();
    EXPECT_EQ(s.rfind("answer 0 bytes ", 0), 0u) << s;
    EXPECT_TRUE(masterLogHas("reconfiguration 1 done.")) << masterLog();
    EXPECT_EQ(segmentValue(dir.file("Zorv.cfg"), host, "MAX_STARTERS"), "5");
    // Asked again, nothing changed since.
    EXPECT_EQ(configStats().rfind("answer 0 bytes ", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countOf(masterLog(), "reconfiguration 2 done."), 0u);

    // -d removes the segment and, through the master, the registration.
    ASSERT_EQ(clientConfigurator({"-d"}, servicePort), 0) << readFile(dir.file("client.out"));
    EXPECT_TRUE(waitFor([&] { return registered().empty(); })) << masterLog();
}

// RawCfgCmd answers from the configuration last read while the database's generation
// says nothing changed; every kind of change is served at the very next request, also
// one made while the generation's triggers were missing or disabled, and after the
// table was replaced whole. Requests go straight to the service (no ConfigStats, whose
// reconfiguration would read the database anyway).
TEST_P(MasterConfigService, EveryChangeOfTheDatabaseIsServedAtTheNextRequest) {
    const bool sqlite = std::string(GetParam()) == "sqlite";
    writeDatabaseConfig("", std::string(kAllDaemons) + "MAX_STARTERS = 3\n");
    startMaster({"-f"});
    ASSERT_TRUE(masterLogHas("configuration service on stream port " + std::to_string(servicePort)))
        << masterLog();
    ::setenv("ZORV_MUNGE_SOCKET", munge.socketPath().c_str(), 1);
    auto served = [&]() -> std::string {
        ZvConfig::Buffers b;
        auto* t = new RawConfigOutboundConfiguratorTx(b, {string(host.c_str())});
        t->get_ref("test");
        int ok = t->deliver(servicePort);
        int ack = ok ? t->acknowledgement : -9;
        t->rel_ref("test");
        if (ack != 0) return "<answer " + std::to_string(ack) + ">";
        ZvConfig c;
        c.readBuffers(b);
        return c.value(c.get_stanza(string(host.c_str()), ZV_MachineType), "MAX_STARTERS").c_str();
    };
    zv::OdbcPool p;
    ASSERT_EQ(p.open(dsn.c_str(), 1, 1), 1) << p.error().c_str();
    auto run = [&](const std::string& sql) {
        ASSERT_TRUE(p.exec(sql.c_str())) << sql << ": " << p.error().c_str();
    };
    const std::string row = "stanza_name = '" + host + "' AND keyword = 'MAX_STARTERS'";
    const std::string dropTriggers =
        sqlite ? "DROP TRIGGER zv_config_bump_u" : "DROP TRIGGER zv_config_bump ON zv_config";
    const std::string columns =
        "(seq INTEGER, stanza_type VARCHAR(4096), stanza_name VARCHAR(4096), keyword "
        "VARCHAR(4096), value VARCHAR(4096))";
    struct Case {
        const char* what;
        std::vector<std::string> sql;
        const char* value;
    };
    std::vector<Case> cases = {
        {"value updated in place", {"UPDATE zv_config SET value = '4' WHERE " + row}, "4"},
        {"row deleted, then inserted again",
         {"CREATE TABLE zv_keep AS SELECT * FROM zv_config WHERE " + row,
          "DELETE FROM zv_config WHERE " + row, "UPDATE zv_keep SET value = '5'",
          "INSERT INTO zv_config SELECT * FROM zv_keep", "DROP TABLE zv_keep"},
         "5"},
    };
    // The trigger out of action while the value changes and back before the next request.
    if (sqlite)
        cases.push_back({"a trigger dropped, the value updated, the trigger created again",
                         {"DROP TRIGGER zv_config_bump_u", "UPDATE zv_config SET value = '6' WHERE " + row,
                          "CREATE TRIGGER zv_config_bump_u AFTER UPDATE ON zv_config BEGIN UPDATE "
                          "zv_config_generation SET n = n + 1; END"},
                         "6"});
    else
        cases.push_back(
            {"the trigger disabled, the value updated, the trigger enabled again",
             {"ALTER TABLE zv_config DISABLE TRIGGER ALL", "UPDATE zv_config SET value = '6' WHERE " + row,
              "ALTER TABLE zv_config ENABLE TRIGGER ALL"},
             "6"});
    std::vector<Case> more = {
        {"a trigger dropped, then the value updated",
         {dropTriggers, "UPDATE zv_config SET value = '7' WHERE " + row},
         "7"},
        {"still without the trigger", {"UPDATE zv_config SET value = '8' WHERE " + row}, "8"},
        {"the table replaced whole",
         {"CREATE TABLE zv_next " + columns, "INSERT INTO zv_next SELECT * FROM zv_config",
          "UPDATE zv_next SET value = '9' WHERE " + row, "DROP TABLE zv_config",
          "ALTER TABLE zv_next RENAME TO zv_config"},
         "9"},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    ASSERT_EQ(served(), "3") << masterLog();
    ASSERT_EQ(served(), "3") << masterLog();
    for (const Case& c : cases) {
        for (const std::string& sql : c.sql) run(sql);
        EXPECT_EQ(served(), c.value) << c.what << "\n" << masterLog();
        EXPECT_EQ(served(), c.value) << c.what << " (asked again)";
    }
    ::unsetenv("ZORV_MUNGE_SOCKET");
}

// Configurators asking together are served together, while the database changes under
// them: each builds a complete segment of the configuration before or after the
// change, and the ones asking after it have the new one.
TEST_P(MasterConfigService, ConfiguratorsAskingAtOnceAreServedAcrossAChange) {
    writeDatabaseConfig("ZV_CONF_PATH = " + kBuild + "/configurator/Zorv_configurator\n",
                        std::string(kAllDaemons) + "MAX_STARTERS = 3\n");
    startMaster({"-f"});
    ASSERT_TRUE(masterLogHas("configuration service on stream port " + std::to_string(servicePort)))
        << masterLog();
    constexpr int kClients = 12;
    // Segment key bases of their own (a fixture's key ranges repeat every four).
    std::vector<unsigned> bases;
    for (int i = 0; i < 2 * kClients; ++i) {
        bases.push_back(0x7D000000u | ((static_cast<unsigned>(getpid()) & 0x3FFu) << 14) |
                        (static_cast<unsigned>(i) << 8));
        removeKeyRange(bases.back());
    }
    struct Cleanup {
        std::vector<unsigned>& b;
        ~Cleanup() {
            for (unsigned x : b) removeKeyRange(x);
        }
    } cleanup{bases};
    auto wave = [&](int first) {
        std::vector<std::unique_ptr<Child>> clients;
        for (int i = first; i < first + kClients; ++i) {
            char base[32];
            std::snprintf(base, sizeof base, "0x%08x", bases[static_cast<size_t>(i)]);
            std::string cfg = dir.file("client" + std::to_string(i) + ".cfg");
            writeFile(cfg, "ZorvConfigServers = " + host + "\nZorvConfigServicePort = " +
                               std::to_string(servicePort) + "\nZorvConfigShmKeyBase = " + base + "\n");
            clients.push_back(
                std::make_unique<Child>(std::vector<std::string>{kBuild + "/configurator/Zorv_configurator"},
                                        std::vector<std::string>{munge.envEntry(), "ZORV_CONFIG=" + cfg},
                                        dir.file("client" + std::to_string(i) + ".out")));
        }
        return clients;
    };
    auto first = wave(0);
    {
        zv::OdbcPool p;
        ASSERT_EQ(p.open(dsn.c_str(), 1, 1), 1);
        ASSERT_TRUE(p.exec("UPDATE zv_config SET value = ? WHERE stanza_name = ? AND keyword = ?",
                           {string("5"), string(host.c_str()), string("MAX_STARTERS")}))
            << p.error().c_str();
    }
    auto second = wave(kClients);
    for (int i = 0; i < 2 * kClients; ++i) {
        Child& c = *(i < kClients ? first[i] : second[i - kClients]);
        std::string name = "client" + std::to_string(i);
        ASSERT_EQ(c.exitCode(std::chrono::seconds(60)), 0)
            << readFile(dir.file(name + ".out")) << masterLog();
        std::string v = segmentValue(dir.file(name + ".cfg"), host, "MAX_STARTERS");
        if (i < kClients)
            EXPECT_TRUE(v == "3" || v == "5") << name << ": " << v;
        else
            EXPECT_EQ(v, "5") << name;
    }
}

TEST_P(MasterConfigService, ResourceManagerListsRegisteredHostsAndZvrctlReachesThem) {
    // zvrctl's configurator and remote shell log what they were asked to do.
    writeFile(dir.file("fakeconf"), "#!/bin/sh\necho \"local $*\" >> " + dir.file("ran") + "\n");
    writeFile(dir.file("fakersh"), "#!/bin/sh\necho \"remote $*\" >> " + dir.file("ran") + "\n");
    ::chmod(dir.file("fakeconf").c_str(), 0755);
    ::chmod(dir.file("fakersh").c_str(), 0755);
    writeDatabaseConfig(
        "RESOURCE_MGR_PROGRAM = " + kBuild + "/resmgr/Zorv_resource_mgr\nRESOURCE_MGR_LOG = " +
            dir.file("log/ResourceMgrLog") + "\nSPOOL = " + dir.file("spool") +
            "\nZV_CONF_PATH = " + dir.file("fakeconf") + "\nZV_RSH_COMMAND = " + dir.file("fakersh") + "\n",
        std::string(kAllDaemons) + "[machine n2]\n[machine n3]\n");
    ::mkdir(dir.file("spool").c_str(), 0755);
    // n3 registered before this host; n2 only configured.
    {
        ZvConfig c;
        ASSERT_EQ(c.initDBConnectionPool(dsn.c_str(), 1, 1), 1);
        ASSERT_EQ(c.registerHost("n3", host.c_str()), 1);
    }
    startMaster({"-f"});
    ASSERT_TRUE(masterLogHas("configuration service on stream port")) << masterLog();
    ASSERT_TRUE(waitFor([&] {
        return readFile(dir.file("log/ResourceMgrLog")).find("STARTING UP") != std::string::npos;
    })) << readFile(dir.file("log/ResourceMgrLog"));
    ASSERT_EQ(clientConfigurator({}, servicePort), 0) << readFile(dir.file("client.out"));
    // The master registers the peer after its answer: the configurator may be done first.
    std::vector<std::string> both{"n3", host};
    ASSERT_TRUE(waitFor([&] { return registered() == both; })) << masterLog();

    // -g: the database's hosts in their order, then the configured machine it lacks.
    std::string out = dir.file("zvrctl.out");
    bool listed = waitFor([&] {
        ::unlink(dir.file("ran").c_str());
        Child c({kBuild + "/commands/zvrctl/zvrctl", "-g", "reconfig"}, env(), out);
        return c.exitCode(std::chrono::seconds(30)) == 0 && countOf(readFile(dir.file("ran")), "\n") == 3;
    });
    std::string ran = readFile(dir.file("ran"));
    EXPECT_TRUE(listed) << ran << readFile(out) << readFile(dir.file("log/ResourceMgrLog"));
    EXPECT_EQ(ran, "remote n3 -n " + dir.file("fakeconf") + " -u reconfig\nlocal -u reconfig\nremote n2 -n " +
                       dir.file("fakeconf") + " -u reconfig\n");
}

// The database cannot be read while the master serves: the master answers -2 (the
// configurator fails over to its next server, here none) and serves again once the
// database can be read.
TEST_P(MasterConfigService, UnreadableDatabaseAnswersMinusTwoUntilItCanBeReadAgain) {
    writeDatabaseConfig("", std::string(kAllDaemons) + "MAX_STARTERS = 4\n");
    startMaster({"-f"});
    ASSERT_TRUE(masterLogHas("configuration service on stream port " + std::to_string(servicePort)))
        << masterLog();
    auto rename = [&](const char* from, const char* to) {
        zv::OdbcPool p;
        ASSERT_EQ(p.open(dsn.c_str(), 1, 1), 1) << p.error().c_str();
        ASSERT_TRUE(p.exec(("ALTER TABLE " + std::string(from) + " RENAME TO " + to).c_str()))
            << p.error().c_str();
    };
    rename("zv_config", "zv_config_away");
    EXPECT_EQ(clientConfigurator({}, servicePort), 8) << readFile(dir.file("client.out"));
    EXPECT_NE(readFile(dir.file("client.out"))
                  .find("The master daemon on " + host + " was unable to provide configuration statistics."),
              std::string::npos)
        << readFile(dir.file("client.out")) << masterLog();
    EXPECT_NE(segmentValue(dir.file("client.cfg"), host, "MAX_STARTERS"), "4");
    rename("zv_config_away", "zv_config");
    ASSERT_EQ(clientConfigurator({}, servicePort), 0) << readFile(dir.file("client.out")) << masterLog();
    EXPECT_EQ(segmentValue(dir.file("client.cfg"), host, "MAX_STARTERS"), "4");
}

// The segment is there, but the database it came from cannot be opened any more.
TEST_P(MasterConfigService, UnopenableDatabaseEndsTheMasterWithOne) {
    writeDatabaseConfig();
    writeMasterFile("ZorvDB = DRIVER=" + dir.file("no-such-driver.so") + ";Database=x;\n");
    Child& m = startMaster({"-f"});
    EXPECT_EQ(m.exitCode(std::chrono::seconds(30)), 1) << masterOut() << masterLog();
    EXPECT_NE((masterOut() + masterLog()).find("Unable to open the configuration database"),
              std::string::npos)
        << masterOut() << masterLog();
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, MasterConfigService, ::testing::Values("sqlite", "postgres"));

class MasterConfigServiceFiles : public MasterCluster {};

// A file-held configuration has no configuration port; asked on the master's own port
// the master answers -1 (the configurator fails on its empty buffers) and ConfigStats -1.
TEST_F(MasterConfigServiceFiles, FileHeldConfigurationAnswersMinusOne) {
    writeConfig();
    startMaster({"-f"});
    ASSERT_TRUE(daemonReady("Zorv_startd"));
    EXPECT_EQ(countOf(masterLog(), "configuration service on stream port"), 0u);
    KeyRange clientKeys;
    char base[32];
    std::snprintf(base, sizeof base, "0x%08x", clientKeys.base);
    writeFile(dir.file("client.cfg"), "ZorvConfigServers = " + host +
                                          "\nZorvConfigServicePort = " + std::to_string(masterPort) +
                                          "\nZorvConfigShmKeyBase = " + base + "\n");
    Child c({kBuild + "/configurator/Zorv_configurator"},
            {munge.envEntry(), "ZORV_CONFIG=" + dir.file("client.cfg")}, dir.file("client.out"));
    EXPECT_EQ(c.exitCode(std::chrono::seconds(60)), 8);
    EXPECT_NE(readFile(dir.file("client.out"))
                  .find("Failed to read configuration data from raw configuration buffers."),
              std::string::npos)
        << readFile(dir.file("client.out"));
    EXPECT_TRUE(masterLogHas("Zorvane is not configured to use a database.")) << masterLog();
    std::string out = dir.file("stats.out");
    Child s({kBuild + "/tests/master/zv_mctlclient", "-p", std::to_string(masterPort), "-S", "1"}, env(),
            out);
    s.exitCode();
    EXPECT_EQ(readFile(out), "answer -1 bytes -1\n");
}

}  // namespace
}  // namespace zvtest
