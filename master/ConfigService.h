// The master's configuration service for a configuration held in a database: the
// listener on the configuration service port, the raw configuration for configurators
// (RawCfgCmd 79) with the registration of their hosts, their deregistration
// (DeregisterHostCmd 224) and the question whether the configuration changed
// (ConfigStats 13). The part owns the database connections; every use of them holds
// its own lock, so transactions on several threads may call it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/zvstring.h"
#include "config/ZvConfig.h"

class InetListenInfo;
class Master;

class ConfigService {
public:
    explicit ConfigService(Master& master);
    ~ConfigService();
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    // At every reading of the parameters: for a database-held configuration opens the
    // pool (10 to 20 connections) unless it is open on the same data source; otherwise
    // closes it. False when the pool cannot be opened (logged).
    bool setup(ZvConfig* config);
    bool databaseHeld() const { return database_.load(); }
    // Opens the configuration service port (CONFIG_SERVICE_PORT) and serves it with the
    // master's command table; 0 when served or not needed (file-held), negative on failure.
    int startConfigConnectionThread();
    int port() const { return port_; }

    // The raw configuration as the database holds it now: 0 and the buffers, -1 when the
    // configuration is not held in a database, -2 when it cannot be read (logged).
    int rawBuffers(std::shared_ptr<const ZvConfig::Buffers>& out);
    // Registration of a host that took its configuration from this master (host names
    // travel as bound parameters). Nothing for a file-held configuration.
    void registerHost(const string& host, const string& configHost);
    void deregisterHost(const string& host);

    // ConfigStats: the statistics of the master's current configuration (encoded) and
    // whether its sources changed since: 0 with stats, -1 not database-held, -2 no
    // statistics. changed is set when the master file or the database differ.
    int statistics(std::vector<uint8_t>& stats, bool& changed);

private:
    std::shared_ptr<const ZvConfig::Buffers> cachedFor(const string& generation);
    // Keeps the generation usable: creates its table and triggers where missing, at
    // most once in kEnsureEvery (a database that refuses them is not asked each time).
    void ensureGeneration(bool now);

    Master& master_;
    // Shared by the users of the pool, exclusive to its replacement.
    std::shared_mutex lock_;
    // One reading of the rows at a time; held before cache_lock_.
    std::mutex build_lock_;
    // One statistics request at a time (the pool's master record is read on first use).
    std::mutex stats_lock_;
    std::mutex cache_lock_;
    string cached_generation_;
    std::shared_ptr<const ZvConfig::Buffers> cached_;
    std::chrono::steady_clock::time_point last_ensure_{};
    std::unique_ptr<ZvConfig> pool_;  // holds the connections; its stanzas stay empty
    string dsn_;
    std::atomic<bool> database_{false};
    std::unique_ptr<InetListenInfo> listener_;
    int port_ = 0;
};
