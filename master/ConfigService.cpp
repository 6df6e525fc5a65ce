/*
 * Serves configurators from a pool of database connections and tells peers whether the running
 * configuration still matches its sources. setup() opens, keeps or closes the pool, and
 * startConfigConnectionThread() then opens a port only while a database is in use. Requests arrive
 * as inbound transactions, which find the service through the master and leave pool access to its
 * methods. Raw rows are cached under the database's generation value, so an unchanged database is
 * not read again. Locks are taken in the order lock_, build_lock_, cache_lock_; statistics() takes
 * stats_lock_ after lock_.
 */
#include "ConfigService.h"

#include "CommandDriver.h"
#include "Master.h"
#include "MasterCommandBodies.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "cmds/ConfigCmds.h"
#include "config/ZvConfigError.h"
#include "config/ZvConfigReader.h"
#include "config/ZvConfigStats.h"
#include "frame/ListenInfo.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

constexpr int kDefaultConfigServicePort = 9601;
constexpr std::chrono::seconds kEnsureEvery(30);

// Compares only the first file's length and checksum plus the database's checksum and row count.
// With no file entry on either side the sources count as different, which leads to a rebuild.
// Equal lengths with different checksums, for example, give false.
bool sameSource(const ZvConfigStats& a, const ZvConfigStats& b) {
    if (a.files.empty() || b.files.empty()) return false;
    const ZvConfigStats::Stamp& x = a.files[0];
    const ZvConfigStats::Stamp& y = b.files[0];
    return x.length == y.length && x.crc == y.crc && a.dbChecksum == b.dbChecksum && a.dbRows == b.dbRows;
}

}  // namespace

ConfigService::ConfigService(Master& master) : master_(master) {}

ConfigService::~ConfigService() {
    // Exclusive ownership waits for requests still holding the shared lock, so connections are not
    // closed in the middle of a query.
    std::unique_lock<std::shared_mutex> g(lock_);
    if (pool_) pool_->terminateDBConnectionPool();
}

bool ConfigService::setup(ZvConfig* config) {
    ZvMasterConfig* mc = config ? config->masterConfig() : nullptr;
    bool db = mc && (mc->flags & ZvMasterConfig::DB_SOURCE);
    std::unique_lock<std::shared_mutex> g(lock_);
    {
        // The cache is keyed by generation alone, not by data source. Without this reset, another
        // database with an equal generation value would be answered with the previous one's rows.
        std::lock_guard<std::mutex> c(cache_lock_);
        cached_.reset();
        cached_generation_ = string();
    }
    if (!db) {
        if (pool_) pool_->terminateDBConnectionPool();
        pool_.reset();
        dsn_ = string();
        database_ = false;
        return true;
    }
    // An open pool on the same data source is kept, but the generation is ensured again at once,
    // whatever the last attempt's time.
    if (pool_ && pool_->hasDBConnectionPool() && dsn_ == mc->dsn) {
        database_ = true;
        ensureGeneration(true);
        return true;
    }
    // The new pool is opened before the old one is closed. If opening fails, pool_ and dsn_ keep
    // their old values while database_ turns false, so requests answer -1; a later setup() with
    // the old source can take the pool up again.
    auto fresh = std::make_unique<ZvConfig>();
    if (!fresh->initDBConnectionPool(mc->dsn.c_str(), 10, 20)) {
        database_ = false;
        return false;
    }
    if (pool_) pool_->terminateDBConnectionPool();
    pool_ = std::move(fresh);
    dsn_ = mc->dsn;
    database_ = true;
    ensureGeneration(true);
    return true;
}

// Needs a non-null pool_. last_ensure_ has no lock of its own: callers hold lock_ exclusively, or
// shared together with build_lock_. The time is stored before the attempt, so a refused one counts
// too: after a try at 0 s, a call at 12 s returns at once and one at 31 s tries again, unless now
// is set.
void ConfigService::ensureGeneration(bool now) {
    auto at = std::chrono::steady_clock::now();
    if (!now && last_ensure_.time_since_epoch().count() != 0 && at - last_ensure_ < kEnsureEvery) return;
    last_ensure_ = at;
    pool_->ensureConfigGeneration();
}

// An empty generation never matches, since it cannot tell old rows from new. The returned pointer
// shares ownership, so a caller can go on sending the buffers after the cache has been replaced.
std::shared_ptr<const ZvConfig::Buffers> ConfigService::cachedFor(const string& generation) {
    std::lock_guard<std::mutex> c(cache_lock_);
    if (!generation.empty() && cached_ && cached_generation_ == generation) return cached_;
    return nullptr;
}

int ConfigService::startConfigConnectionThread() {
    if (!databaseHeld() || listener_) return 0;
    port_ = master_.configuration() ? master_.configInt("CONFIG_SERVICE_PORT") : kDefaultConfigServicePort;
    // A missing or non-positive setting falls back to the default: 0 becomes 9601.
    if (port_ <= 0) port_ = kDefaultConfigServicePort;
    listener_ = std::make_unique<InetListenInfo>(port_, MasterConfigService, ListenInfo::STREAM);
    if (master_.startStreamConnectionThread(listener_.get()) < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the configuration service port %d.\n", master_.myName(), port_);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: configuration service on stream port %d\n", master_.myName(), port_);
    return 0;
}

int ConfigService::rawBuffers(std::shared_ptr<const ZvConfig::Buffers>& out) {
    out.reset();
    std::shared_lock<std::shared_mutex> g(lock_);
    if (!database_ || !pool_) return -1;
    // The generation before the rows: rows read after it are at least that new.
    if ((out = cachedFor(pool_->configGeneration()))) return 0;
    // Requests that miss the cache queue here, and the generation is read again afterwards. Of
    // three simultaneous misses, the first reads the rows and the other two normally find them
    // cached.
    std::lock_guard<std::mutex> b(build_lock_);
    string generation = pool_->configGeneration();
    if ((out = cachedFor(generation))) return 0;  // read by the request before this one
    // Without a generation the old cache is dropped, so that a recreated generation with an equal
    // value cannot revive old rows. If it is still empty after the attempt, the rows are read and
    // returned but not cached.
    if (generation.empty()) {
        {
            std::lock_guard<std::mutex> c(cache_lock_);
            cached_.reset();
            cached_generation_ = string();
        }
        ensureGeneration(false);
        generation = pool_->configGeneration();
    }
    // Read afresh, as a configurator reading the database itself would.
    ZvConfig raw;
    // The temporary configuration borrows the pool's connections; the shared hold on lock_ keeps
    // setup() from replacing the pool during the read.
    raw.shareDBConnectionPool(*pool_);
    try {
        raw.getRawConfigFromDB(nullptr);
    } catch (ZvError& e) {
        e.explain(D_ALWAYS);
        return -2;
    }
    raw.splitGlobalStrings();
    auto built = std::make_shared<const ZvConfig::Buffers>(raw.prepareRawConfigBuffers());
    if (!generation.empty()) {
        std::lock_guard<std::mutex> c(cache_lock_);
        cached_ = built;
        cached_generation_ = generation;
    }
    out = std::move(built);
    return 0;
}

// Takes lock_ itself, so it must not be called with that lock held: std::shared_mutex is not
// recursive.
void ConfigService::registerHost(const string& host, const string& configHost) {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (database_ && pool_) pool_->registerHost(host.c_str(), configHost.c_str());
}

void ConfigService::deregisterHost(const string& host) {
    std::shared_lock<std::shared_mutex> g(lock_);
    if (database_ && pool_) pool_->deregisterHost(host.c_str());
}

int ConfigService::statistics(std::vector<uint8_t>& stats, bool& changed) {
    stats.clear();
    changed = false;
    std::shared_lock<std::shared_mutex> g(lock_);
    std::lock_guard<std::mutex> one(stats_lock_);
    if (!database_ || !pool_) return -1;
    // The sources now (the database's rows and the master file) ...
    std::unique_ptr<ZvConfigStats> now(pool_->getConfigStats());
    // A negative row count is treated like missing statistics and gives -2.
    if (!now || now->dbRows < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to get ZvConfigDBStats object.\n", __PRETTY_FUNCTION__);
        return -2;
    }
    // ... against what the master's configuration was built from.
    ZvConfig* current = master_.configuration();
    ZvConfigStats held;
    if (!current || current->sourceData().empty() || !held.decode(current->sourceData())) {
        dprintfx(D_ALWAYS, "%s: Unable to get ZvConfigDBStats object.\n", __PRETTY_FUNCTION__);
        return -2;
    }
    changed = !sameSource(held, *now);
    // The answer carries the statistics of the configuration in use, not the fresh ones, which
    // serve only for the comparison.
    stats = current->sourceData();
    return 0;
}

namespace {

// RawCfgCmd: the status; with status 0 the count and the buffers; the end of the
// record; then the peer (its authenticated host) is registered unless the count could
// not be sent.
class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        static const char* const kFn = "virtual void InboundRawConfiguratorTransAction::do_command()";
        Master* m = masterOf(opaque);
        const char* from = peer->name().c_str();
        dprintfx(D_TRANSARRIVAL, "@@@ RawCfgCmd machine %s\n", from);
        dprintfx(D_CONFIG, "%s: inbound raw trans action from machine %s.\n", kFn, from);
        std::shared_ptr<const ZvConfig::Buffers> held;
        int status = m->configService().rawBuffers(held);
        if (status == -1) dprintfx(D_ALWAYS, "%s: Zorvane is not configured to use a database.\n", kFn);
        // -2: the database cannot be read here; the configurator asks its next server.
        static const ZvConfig::Buffers kNone;
        // held keeps the buffers alive for the whole send, even if setup() clears the cache
        // meanwhile.
        const ZvConfig::Buffers& buffers = held ? *held : kNone;
        int count = static_cast<int>(buffers.size());
        stream->encode();
        bool sent = stream->route(status) != 0;
        if (!sent) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", kFn, from);
        // Two buffers travel as 0, 2, first, second, end of record; a status of -1 is followed
        // directly by the end of the record.
        if (sent && status == 0) {
            dprintfx(D_CONFIG, "%s: Writing count of raw buffers to configurator.\n", kFn);
            if (!stream->route(count)) {
                dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from);
                return;
            }
            for (const auto& one : buffers) {
                // The cached buffers are const and shared between requests, so a private copy is
                // routed.
                std::vector<char> bytes(one.begin(), one.end());
                if (!stream->routeBytes(bytes)) {
                    dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from);
                    sent = false;
                    break;
                }
            }
        } else if (!sent) {
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from);
        }
        if (sent && !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from);
        m->configService().registerHost(peer->name(), m->ownMachine()->name());
    }
};

// DeregisterHostCmd: the peer's registration goes; nothing is read or written.
class DeregisterHostCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL | D_CONFIG, "@@@ DeregisterHostCmd machine %s\n", peer->name().c_str());
        masterOf(opaque)->configService().deregisterHost(peer->name());
    }
};

// ConfigStats: 0 and the statistics of the master's configuration, -1 when it is not
// held in a database, -2 when there are none; a configuration whose sources changed
// is rebuilt and taken first.
class ZvConfigStatsInboundTx : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        static const char* const kFn = "virtual void ZvConfigStatsInboundTx::do_command()";
        Master* m = masterOf(opaque);
        const char* from = peer->name().c_str();
        dprintfx(D_CONFIG, "%s: Received ConfigStats request from machine = %s\n", kFn, from);
        dprintfx(D_TRANSARRIVAL, "@@@ ConfigStats machine %s\n", from);
        std::vector<uint8_t> stats;
        bool changed = false;
        int status = m->configService().statistics(stats, changed);
        if (status == 0 && changed) {
            int rc = ZvConfigReader::refreshSegment();
            if (rc != 0) dprintfx(D_ALWAYS, "%s: The configurator ended with status %d.\n", kFn, rc);
            // Runs even when the configurator failed. statistics() has released its locks by now,
            // so a setup() reached from here can take lock_ exclusively.
            m->reconfigCmd();
            // Fetches the statistics again because the first set described the replaced
            // configuration. changed is not tested again, so one request causes at most one
            // rebuild.
            status = m->configService().statistics(stats, changed);
        }
        if (status == -1) dprintfx(D_ALWAYS, "%s: Zorvane is not configured to use a database.\n", kFn);
        stream->encode();
        result = stream->route(status) ? 1 : 0;
        if (!result) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", kFn, from);
        if (result && status == 0) {
            dprintfx(D_ALWAYS, "Routing ZvConfigDBStats.\n");
            // The other route flag applies to the statistics bytes only; it is restored whether or
            // not they were sent, before the record is ended.
            uint32_t saved = stream->routeFlag();
            stream->setRouteFlag(0xd900000du);
            std::vector<char> bytes(stats.begin(), stats.end());
            result = stream->routeBytes(bytes) ? 1 : 0;
            stream->setRouteFlag(saved);
        }
        if (result) result = stream->endofrecord(TRUE) ? 1 : 0;
        if (!result) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", kFn, from);
    }
};

}  // namespace

ZV_MASTER_COMMAND_BODY(configStats, ZvConfigStatsInboundTx)
ZV_MASTER_COMMAND_BODY(rawConfig, InboundRawConfiguratorTransAction)
ZV_MASTER_COMMAND_BODY(deregisterHost, DeregisterHostCommandIn)
