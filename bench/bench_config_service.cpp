// The configuration database and the master's configuration service with 1,000
// machines (5,000 keywords), on SQLite and on a private PostgreSQL 15, each figure
// beside its raw reference of the same run:
//   zvrconfig -i     the files loaded into the database (raw: the same rows inserted
//                    by one prepared statement in one transaction through ODBC)
//   zvrconfig -d     five keywords on 100 machines
//   RawCfgCmd 79     one configurator's request to a real Zorv_master, new connection
//                    each (raw: the same rows read through ODBC in this process); then
//                    with the generation's triggers dropped (the rows read each time)
//   100 at once      100 Zorv_configurator processes asking that master together,
//                    until the last has its configuration (raw: the same 100 reading
//                    the configuration file themselves)
// Usage: bench_config_service [--gtest_filter=*sqlite*]; ZV_BENCH_ROUNDS (default
// 200) requests. Run as root.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>

#include "../configurator/ConfigServerTx.h"
#include "../tests/master/master_cluster.h"
#include "config/ZvConfigDB.h"
#include "postgres_fixture.h"

namespace zvtest {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string summary(std::vector<double> v) {
    if (v.empty()) return "no samples";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
    char b[200];
    std::snprintf(b, sizeof b, "p50 %.2f ms (p10 %.2f, p90 %.2f, min %.2f, max %.2f, n=%zu)", at(0.5),
                  at(0.1), at(0.9), v.front(), v.back(), v.size());
    return b;
}

class ServiceBench : public MasterCluster, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        MasterCluster::SetUp();
        if (HasFatalFailure()) return;
        ::setenv("ZORV_MUNGE_SOCKET", munge.socketPath().c_str(), 1);
        if (std::string(GetParam()) == "sqlite") {
            dsn = dir.file("config.db");
        } else {
            ZV_REQUIRE(PostgresCluster::available(), "PostgreSQL 15 and odbc-postgresql");
            pg = std::make_unique<PostgresCluster>(dir.path());
            ASSERT_TRUE(pg->ok()) << pg->why();
            dsn = pg->connectionString();
        }
    }
    // The fixture's configuration and 1,000 machines of five keywords each.
    std::string bigConfig() {
        std::string c =
            configText("CONFIG_SERVICE_PORT = " + std::to_string(servicePort) + "\n", kAllDaemons);
        for (int i = 1; i <= 1000; ++i)
            c += "[machine m" + std::to_string(i) + "]\nMAX_STARTERS = " + std::to_string(i % 7 + 1) +
                 "\nSPEED = " + std::to_string(i % 3 + 1) + "\nCLASS = batch small\nFEATURE = f" +
                 std::to_string(i % 10) + "\nMACHINE_MODE = general\n";
        return c;
    }
    // The rows zvrconfig stores for text: seq, stanza type, name, keyword, value.
    static std::vector<std::vector<string>> rowsOf(const std::string& text) {
        std::vector<std::vector<string>> rows;
        std::string type, name, line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            std::string seq = std::to_string(rows.size() + 1);
            if (line[0] == '[') {
                std::istringstream h(line.substr(1, line.find(']') - 1));
                h >> type >> name;
                rows.push_back({string(seq.c_str()), string(type.c_str()), string(name.c_str()), "", ""});
                continue;
            }
            size_t eq = line.find(" = ");
            rows.push_back({string(seq.c_str()), string(type.c_str()), string(name.c_str()),
                            string(line.substr(0, eq).c_str()), string(line.substr(eq + 3).c_str())});
        }
        return rows;
    }
    std::vector<std::string> adminEnv() {
        return {"ZORV_CONFIG=" + dir.file("admin.cfg"), "ZORV_CFGLOC=" + dir.file("cfgloc"),
                "ZORV_SAMPLE_CONFIG=" + dir.file("none")};
    }
    int runAdmin(const std::vector<std::string>& args) {
        std::vector<std::string> a = {kBuild + "/commands/zvrconfig/zvrconfig"};
        a.insert(a.end(), args.begin(), args.end());
        Child c(a, adminEnv(), dir.file("zvrconfig.out"));
        return c.exitCode(std::chrono::seconds(120));
    }
    // One RawCfgCmd on a new connection; the acknowledgement (-9 undelivered).
    int rawCfg(ZvConfig::Buffers& b) {
        auto* t = new RawConfigOutboundConfiguratorTx(b, {string(host.c_str())});
        t->get_ref("bench");
        int ok = t->deliver(servicePort);
        int ack = ok ? t->acknowledgement : -9;
        t->rel_ref("bench");
        return ack;
    }

    std::unique_ptr<PostgresCluster> pg;
    std::string dsn;
    int servicePort = freePort();
};

TEST_P(ServiceBench, DatabaseAndService) {
    const int rounds = std::getenv("ZV_BENCH_ROUNDS") ? std::atoi(std::getenv("ZV_BENCH_ROUNDS")) : 200;
    std::string text = bigConfig();
    writeFile(dir.file("big_config"), text);
    writeFile(dir.file("cfgloc"), "ZorvDB = " + dsn + "\n");
    std::vector<std::vector<string>> rows = rowsOf(text);
    std::printf("[%s] %zu rows\n", GetParam(), rows.size());

    // zvrconfig -i beside the plain insert of the same rows in one transaction.
    std::vector<double> init, insert, show;
    zv::OdbcPool pool;
    ASSERT_EQ(pool.open(dsn.c_str(), 1, 1), 1) << pool.error().c_str();
    std::string hosts;
    for (int i = 1; i <= 100; ++i) hosts += " m" + std::to_string(i);
    for (int r = 0; r < 5; ++r) {
        writeFile(dir.file("admin.cfg"), "ZorvUserid = root\n");
        auto t0 = Clock::now();
        ASSERT_EQ(runAdmin({"-i", "-q", "-f", dir.file("big_config")}), 0)
            << readFile(dir.file("zvrconfig.out"));
        init.push_back(ms(t0, Clock::now()));
        pool.exec("DROP TABLE zv_config_raw");
        ASSERT_TRUE(
            pool.exec("CREATE TABLE zv_config_raw (seq INTEGER, stanza_type VARCHAR(4096), stanza_name "
                      "VARCHAR(4096), keyword VARCHAR(4096), value VARCHAR(4096))"));
        t0 = Clock::now();
        ASSERT_TRUE(pool.begin());
        ASSERT_TRUE(
            pool.execRows("INSERT INTO zv_config_raw (seq, stanza_type, stanza_name, keyword, value) VALUES "
                          "(?, ?, ?, ?, ?)",
                          rows))
            << pool.error().c_str();
        ASSERT_TRUE(pool.commit());
        insert.push_back(ms(t0, Clock::now()));
        std::vector<std::string> d = {"-h"};
        std::istringstream hs(hosts);
        for (std::string h; hs >> h;) d.push_back(h);
        for (const char* k : {"-d", "MAX_STARTERS", "SPEED", "CLASS", "FEATURE", "MACHINE_MODE"})
            d.push_back(k);
        t0 = Clock::now();
        ASSERT_EQ(runAdmin(d), 0) << readFile(dir.file("zvrconfig.out")).substr(0, 2000);
        show.push_back(ms(t0, Clock::now()));
    }
    std::printf("[%s] zvrconfig -i, 1,000 machines, 5,000 keywords: %s\n", GetParam(), summary(init).c_str());
    std::printf("[%s]   raw: the same rows, one prepared insert, one transaction: %s\n", GetParam(),
                summary(insert).c_str());
    std::printf("[%s] zvrconfig -d, five keywords on 100 machines: %s\n", GetParam(), summary(show).c_str());

    // The master serves the database it was pointed at.
    char base[32];
    std::snprintf(base, sizeof base, "0x%08x", keys.base);
    writeFile(dir.file("Zorv.cfg"),
              "ZorvUserid = root\nZorvDB = " + dsn + "\nZorvConfigShmKeyBase = " + base + "\n");
    {
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(std::chrono::seconds(60)), 0) << readFile(dir.file("configurator.out"));
    }
    startMaster({"-f"});
    ASSERT_TRUE(masterLogHas("configuration service on stream port " + std::to_string(servicePort), 1,
                             std::chrono::seconds(60)))
        << masterLog();

    std::vector<double> serve, read;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        ZvConfig::Buffers b;
        auto t0 = Clock::now();
        int ack = rawCfg(b);
        serve.push_back(ms(t0, Clock::now()));
        ASSERT_EQ(ack, 0) << masterLog().substr(0, 3000);
        if (r == 0)
            for (auto& x : b) bytes += x.size();
        std::vector<std::vector<string>> got;
        t0 = Clock::now();
        ASSERT_TRUE(pool.query(
            "SELECT seq, stanza_type, stanza_name, keyword, value FROM zv_config ORDER BY seq", got));
        read.push_back(ms(t0, Clock::now()));
        ASSERT_EQ(got.size(), rows.size());
    }
    std::printf("[%s] RawCfgCmd 79 (%zu bytes in 8 buffers): %s\n", GetParam(), bytes,
                summary(serve).c_str());
    std::printf("[%s]   raw: the rows read through ODBC here: %s\n", GetParam(), summary(read).c_str());
    // 100 configurators at once, each with a master file naming this master as its
    // server and a segment key base of its own; raw: the same 100 reading the same
    // configuration from a file themselves (no master).
    auto hundred = [&](const std::string& source, int& failed) {
        std::vector<std::unique_ptr<Child>> clients;
        std::vector<unsigned> bases;
        for (int i = 0; i < 100; ++i) {
            unsigned b = 0x7C500000u | (static_cast<unsigned>(i + 1) << 8);
            removeKeyRange(b);
            bases.push_back(b);
            char kb[32];
            std::snprintf(kb, sizeof kb, "0x%08x", b);
            writeFile(dir.file("client" + std::to_string(i) + ".cfg"),
                      source + "ZorvConfigShmKeyBase = " + kb + "\n");
        }
        auto t0 = Clock::now();
        for (int i = 0; i < 100; ++i)
            clients.push_back(std::make_unique<Child>(
                std::vector<std::string>{kBuild + "/configurator/Zorv_configurator"},
                std::vector<std::string>{munge.envEntry(),
                                         "ZORV_CONFIG=" + dir.file("client" + std::to_string(i) + ".cfg")},
                dir.file("client" + std::to_string(i) + ".out")));
        failed = 0;
        for (auto& c : clients) failed += c->exitCode(std::chrono::seconds(60)) != 0;
        double all = ms(t0, Clock::now());
        for (unsigned b : bases) removeKeyRange(b);
        return all;
    };
    int failed = 0, failedFiles = 0;
    double all = hundred(
        "ZorvConfigServers = " + host + "\nZorvConfigServicePort = " + std::to_string(servicePort) + "\n",
        failed);
    if (failed) std::printf("%s\n", readFile(dir.file("client0.out")).c_str());
    double files = hundred("ZorvConfig = " + dir.file("big_config") + "\n", failedFiles);
    std::printf("[%s] 100 configurators at once: all served in %.0f ms, %d failed (target 2000 ms)\n",
                GetParam(), all, failed);
    std::printf("[%s]   raw: the same 100 reading the configuration file themselves: %.0f ms, %d failed\n",
                GetParam(), files, failedFiles);
    // The same with the generation's triggers gone: every request reads the rows.
    ASSERT_TRUE(pool.exec(GetParam() == std::string("sqlite") ? "DROP TRIGGER zv_config_bump_u"
                                                              : "DROP TRIGGER zv_config_bump ON zv_config"))
        << pool.error().c_str();
    std::vector<double> unseen;
    for (int r = 0; r < rounds / 4; ++r) {
        ZvConfig::Buffers b;
        auto t0 = Clock::now();
        ASSERT_EQ(rawCfg(b), 0);
        unseen.push_back(ms(t0, Clock::now()));
    }
    std::printf("[%s]   without the generation (rows read at each request): %s\n", GetParam(),
                summary(unseen).c_str());

    std::printf("[%s] load: %s", GetParam(), readFile("/proc/loadavg").c_str());
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, ServiceBench, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace zvtest
