// The master's configuration service for a configuration held in a database: the
// listener on the configuration service port, the raw configuration for configurators
// (RawCfgCmd 79) with the registration of their hosts, their deregistration
// (DeregisterHostCmd 224) and the question whether the configuration changed
// (ConfigStats 13). The part owns the database connections; every use of them holds
// its own lock, so transactions on several threads may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
    int rawBuffers(ZvConfig::Buffers& out);
    // Registration of a host that took its configuration from this master (host names
    // travel as bound parameters). Nothing for a file-held configuration.
    void registerHost(const string& host, const string& configHost);
    void deregisterHost(const string& host);

    // ConfigStats: the statistics of the master's current configuration (encoded) and
    // whether its sources changed since: 0 with stats, -1 not database-held, -2 no
    // statistics. changed is set when the master file or the database differ.
    int statistics(std::vector<uint8_t>& stats, bool& changed);

private:
    Master& master_;
    std::mutex lock_;
    std::unique_ptr<ZvConfig> pool_;  // holds the connections; its stanzas stay empty
    string dsn_;
    std::atomic<bool> database_{false};
    std::unique_ptr<InetListenInfo> listener_;
    int port_ = 0;
};
