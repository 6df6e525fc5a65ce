// The database source through unixODBC and the SQLite ODBC driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "config/ZvConfig.h"
#include "config/ZvConfigDB.h"
#include "config/ZvConfigReader.h"
#include "postgres_fixture.h"
#include "shmguard.h"
#include "testsupport.h"

namespace {

// Starts exe without arguments, waits for it and gives its exit status, or -1 when it did not exit
// normally, as after a signal. A child whose exec fails leaves through _exit with 127, so it does
// not carry on as a second copy of the test program.
int run(const std::string& exe) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(exe.c_str(), exe.c_str(), (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Gives each test its own directory, database, key range and connection pool. The order of the
// members matters: dir is built before db, whose path comes from it, and pool is destroyed before
// dir.
class DatabaseTest : public ::testing::Test {
protected:
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    std::string db = dir.file("config.db");
    zv::OdbcPool pool;

    // Builds a database of schema version 1 and a Zorv.cfg that names it, so that a configurator
    // started by run() needs no arguments. ASSERT_* ends only this function, and the framework
    // then skips the test body.
    void SetUp() override {
        ZV_REQUIRE(access(ZV_SQLITE_ODBC_DRIVER, R_OK) == 0, "no SQLite ODBC driver");
        ASSERT_EQ(pool.open(db.c_str(), 1, 1), 1) << pool.error().c_str();
        ASSERT_TRUE(pool.exec("CREATE TABLE zv_schema(version INTEGER)"));
        ASSERT_TRUE(
            pool.exec("CREATE TABLE zv_config(seq INTEGER, stanza_type TEXT, stanza_name TEXT, keyword TEXT, "
                      "value TEXT)"));
        ASSERT_TRUE(pool.exec("INSERT INTO zv_schema VALUES(1)"));
        // The columns are seq, stanza type, stanza name, keyword and value. Empty type and name
        // make a global setting. The db2 row has an empty keyword: it declares a machine stanza
        // without settings, which must still be found after loading.
        const char* rows[] = {
            "(1, '', '', 'ADMINISTRATORS', 'root')",
            "(2, 'machine', 'db1', 'CENTRAL_MANAGER', 'true')",
            "(3, 'machine', 'db2', '', '')",
            "(4, 'class', 'batch', 'PRIORITY', '3')",
        };
        for (const char* r : rows)
            ASSERT_TRUE(pool.exec((std::string("INSERT INTO zv_config VALUES") + r).c_str()));
        // The text is "0x", at least eight digits padded with zeros, and the terminator: a base of
        // 0x1a2b gives "0x00001a2b".
        char base[32];
        snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(dir.file("Zorv.cfg"), "ZorvDB = " + db + "\nZorvConfigShmKeyBase = " + base + "\n");
        // Set in this process because the programs it forks inherit the environment through execl.
        setenv("ZORV_CONFIG", dir.file("Zorv.cfg").c_str(), 1);
    }
    // The environment belongs to the whole test program, so the variable would otherwise outlast
    // this test.
    void TearDown() override { unsetenv("ZORV_CONFIG"); }
};

// Three runs of the configurator against one segment: the first loads it, the second finds the
// database unchanged, and the third must pick up an added row.
TEST_F(DatabaseTest, ConfiguratorLoadsTheDatabaseAndSkipsACurrentOne) {
    ASSERT_EQ(run(ZV_CONFIGURATOR), 0);
    string why;
    auto cfg = ZvConfigReader::fromSegment(why);
    ASSERT_TRUE(cfg) << why.c_str();
    EXPECT_TRUE(cfg->get_stanza("db2", ZV_MachineType));
    EXPECT_EQ(cfg->intValue(cfg->get_stanza("batch", ZV_ClassType), "PRIORITY"), 3);
    // Kept to compare after the second run: an equal generation shows that a run with nothing new
    // did not publish the configuration again.
    uint32_t gen = cfg->shmGeneration;

    ASSERT_EQ(run(ZV_CONFIGURATOR), 0);
    EXPECT_EQ(ZvConfigReader::fromSegment(why)->shmGeneration, gen);
    ASSERT_TRUE(pool.exec("INSERT INTO zv_config VALUES(5, 'user', 'carol', 'MAXJOBS', '2')"));
    ASSERT_EQ(run(ZV_CONFIGURATOR), 0);
    auto next = ZvConfigReader::fromSegment(why);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->get_stanza("carol", ZV_UserType));
}

// Replaces the version row by 0 and checks the refusal twice: in this process as a negative
// result, and as exit status 8 of the configurator.
TEST_F(DatabaseTest, OldSchemaFailsWithTheCatalogueMessage) {
    ASSERT_TRUE(pool.exec("DELETE FROM zv_schema"));
    ASSERT_TRUE(pool.exec("INSERT INTO zv_schema VALUES(0)"));
    ZvConfig cfg;
    // This pool belongs to cfg and is separate from the fixture's pool; both work on the same
    // database file.
    ASSERT_EQ(cfg.initDBConnectionPool(db.c_str(), 1, 2), 1);
    EXPECT_LT(cfg.verifyDBVersion(), 0);
    EXPECT_EQ(run(ZV_CONFIGURATOR), 8);
}

// The first configurator run puts BIN from the database into the segment. The fake master is then
// started from that directory, and a second run with "-u reconfig" must reach it, which the
// master's log shows.
TEST_F(DatabaseTest, ReconfigFindsTheMasterThroughTheDatabase) {
    // The master's program directory is only in the database; a private copy of the
    // stand-in master, as other test programs run masters of their own meanwhile.
    std::string bin = dir.file("masterbin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::filesystem::copy_file(std::string(ZV_FAKE_MASTER_DIR) + "/Zorv_master", bin + "/Zorv_master");
    // The copy must be executable whatever mode the source file has.
    chmod((bin + "/Zorv_master").c_str(), 0755);
    // The fixture's rows use 1 to 4, so 0 is free. Empty type and name make BIN a global setting.
    ASSERT_TRUE(pool.exec(("INSERT INTO zv_config VALUES(0, '', '', 'BIN', '" + bin + "')").c_str()));
    ASSERT_EQ(run(ZV_CONFIGURATOR), 0);
    std::string log = dir.file("master.log");
    std::string exe = bin + "/Zorv_master";
    // run() would wait for the program to end, but the master has to stay alive while the
    // configurator runs, so it is forked here.
    pid_t m = fork();
    if (m == 0) {
        execl(exe.c_str(), exe.c_str(), log.c_str(), (char*)nullptr);
        _exit(127);
    }
    // The master has to be up before it is told to reconfigure. A process without a handler for
    // SIGHUP is ended by it.
    ASSERT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(log).find("READY") != std::string::npos; }));
    pid_t c = fork();
    if (c == 0) {
        execl(ZV_CONFIGURATOR, ZV_CONFIGURATOR, "-u", "reconfig", (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(c, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // The log is polled because its line may come after the configurator has exited. Comparing the
    // whole text also shows that READY was written once, so the master was not restarted on the
    // same log.
    EXPECT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(log) == "READY\nHUP\n"; }))
        << zvtest::readFile(log);
    string why;
    EXPECT_TRUE(ZvConfigReader::fromSegment(why)) << "the segment was removed: " << why.c_str();
    // The master is still running at this point; waitpid then collects it so that no zombie is
    // left behind.
    kill(m, SIGKILL);
    waitpid(m, nullptr, 0);
}

// Each case adds one row to the fixture's database. Accepted settings give status 0 and a segment,
// refused ones give status 8 and none. In 'batch nosuch' the first name is valid, so the check has
// to go through the whole list.
TEST_F(DatabaseTest, PreemptionAndResourceSetSettingsAreChecked) {
    struct Case {
        const char* name;
        const char* row;
        int status;
    } cases[] = {
        {"PREEMPT_CLASS naming a class", "(5, 'class', 'batch', 'PREEMPT_CLASS', 'batch')", 0},
        {"PREEMPT_CLASS naming no class", "(5, 'class', 'batch', 'PREEMPT_CLASS', 'batch nosuch')", 8},
        {"RSET_SUPPORT known", "(5, 'machine', 'db9', 'RSET_SUPPORT', 'affinity')", 0},
        {"RSET_SUPPORT unknown", "(5, 'machine', 'db9', 'RSET_SUPPORT', 'sometimes')", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the row of the case before. The first time round no row has seq 5, and exec must
        // count a delete of nothing as success.
        ASSERT_TRUE(pool.exec("DELETE FROM zv_config WHERE seq = 5"));
        ASSERT_TRUE(pool.exec((std::string("INSERT INTO zv_config VALUES") + c.row).c_str()));
        zvtest::removeKeyRange(keys.base);  // a fresh segment each time, so the sources are read
        EXPECT_EQ(run(ZV_CONFIGURATOR), c.status);
        string why;
        // The key range was emptied before the run, so a segment found here can only come from
        // this case.
        EXPECT_EQ(ZvConfigReader::fromSegment(why) != nullptr, c.status == 0) << why.c_str();
    }
}

// ZORV_CONFIG still names the same path, so rewriting the file is enough to redirect the
// configurator. A pool that cannot open gives 1, apart from the 8 for a refused configuration.
TEST_F(DatabaseTest, UnopenablePoolEndsWithStatusOne) {
    zvtest::writeFile(dir.file("Zorv.cfg"), "ZorvDB = DRIVER=/nonexistent/driver.so;Database=x\n");
    EXPECT_EQ(run(ZV_CONFIGURATOR), 1);
}

// The host registrations on both back ends: a database of the first schema (no table
// of registrations) gains it, the order of first registration holds, a host that
// registers again keeps its place, names travel as parameters (a hostile name is
// stored as it is and changes no other table).
class HostRegistrationTest : public ::testing::TestWithParam<const char*> {
protected:
    // Holds the SQLite file or is handed to the PostgreSQL cluster. As a fixture member it
    // outlives both the cluster and the pools, which are local to the test.
    zvtest::TempDir dir;
};

TEST_P(HostRegistrationTest, RegisterAgainDeregisterAndHostileNames) {
    std::string dsn;
    // Declared before cfg and the later pool, so it is destroyed after them and the cluster
    // outlives their connections.
    std::unique_ptr<zvtest::PostgresCluster> pg;
    if (std::string(GetParam()) == "sqlite") {
        ZV_REQUIRE(access(ZV_SQLITE_ODBC_DRIVER, R_OK) == 0, "the SQLite ODBC driver (libsqliteodbc)");
        dsn = dir.file("config.db");
    } else {
        ZV_REQUIRE(zvtest::PostgresCluster::available(),
                   "PostgreSQL 15 (postgresql-15) and its ODBC driver (odbc-postgresql)");
        pg = std::make_unique<zvtest::PostgresCluster>(dir.path());
        ASSERT_TRUE(pg->ok()) << pg->why();
        dsn = pg->connectionString();
    }
    {
        // This pool lives only in the block, so it is gone before cfg opens its own. It creates
        // the configuration tables but no table of registrations.
        zv::OdbcPool p;
        ASSERT_EQ(p.open(dsn.c_str(), 1, 1), 1) << p.error().c_str();
        ASSERT_TRUE(p.exec("CREATE TABLE zv_schema (version INTEGER)"));
        ASSERT_TRUE(
            p.exec("CREATE TABLE zv_config (seq INTEGER, stanza_type VARCHAR(64), stanza_name VARCHAR(64), "
                   "keyword VARCHAR(64), value VARCHAR(64))"));
        ASSERT_TRUE(p.exec("INSERT INTO zv_schema (version) VALUES (1)"));
        ASSERT_TRUE(p.exec("INSERT INTO zv_config VALUES (1, '', '', 'ADMINISTRATORS', 'root')"));
    }
    ZvConfig cfg;
    ASSERT_EQ(cfg.initDBConnectionPool(dsn.c_str(), 1, 2), 1);
    EXPECT_EQ(cfg.verifyDBVersion(), 0);
    std::vector<string> hosts;
    // With no host registered the result is 0, an empty list and not a failure.
    EXPECT_EQ(cfg.getRegisteredHostList(hosts), 0);

    // Pasted into an SQL statement, the quote and parenthesis would close the value list, the
    // DELETE and DROP would run, and the dashes would hide the rest. As a bound parameter it is
    // just a name.
    const std::string hostile = "x'); DELETE FROM zv_config; DROP TABLE zv_schema; --\"";
    EXPECT_EQ(cfg.registerHost("n2", "cm1"), 1);
    EXPECT_EQ(cfg.registerHost("n1", "cm1"), 1);
    EXPECT_EQ(cfg.registerHost(hostile.c_str(), "cm1"), 1);
    EXPECT_EQ(cfg.registerHost("n2", "cm2"), 1);
    // The same registration again is taken and changes nothing.
    EXPECT_EQ(cfg.registerHost("n2", "cm2"), 1);
    // Five calls named three different hosts, so three are listed. n2 stays first although its
    // last registration came after the others.
    ASSERT_EQ(cfg.getRegisteredHostList(hosts), 3);
    EXPECT_EQ(std::string(hosts[0].c_str()), "n2");
    EXPECT_EQ(std::string(hosts[1].c_str()), "n1");
    EXPECT_EQ(std::string(hosts[2].c_str()), hostile);

    EXPECT_EQ(cfg.deregisterHost("n1"), 1);
    // Removing a host that is not there also gives 1.
    EXPECT_EQ(cfg.deregisterHost("never-registered"), 1);
    EXPECT_EQ(cfg.deregisterHost(hostile.c_str()), 1);
    ASSERT_EQ(cfg.getRegisteredHostList(hosts), 1);
    EXPECT_EQ(std::string(hosts[0].c_str()), "n2");

    // The configuration and its schema are untouched; the second registration of n2
    // changed its configuration host.
    zv::OdbcPool p;
    ASSERT_EQ(p.open(dsn.c_str(), 1, 1), 1);
    std::vector<std::vector<string>> rows;
    // Reads the tables directly, not through cfg. The one row is the ADMINISTRATORS setting
    // inserted above; the DELETE in the hostile name would have left 0.
    ASSERT_TRUE(p.query("SELECT COUNT(*) FROM zv_config", rows));
    EXPECT_EQ(std::string(rows.at(0).at(0).c_str()), "1");
    EXPECT_EQ(cfg.verifyDBVersion(), 0);
    ASSERT_TRUE(p.query("SELECT config_host FROM zv_registered_hosts WHERE host = ?", {string("n2")}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::string(rows[0][0].c_str()), "cm2");
}

// The strings choose the branch in the test body, where anything but "sqlite" means PostgreSQL.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, HostRegistrationTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
