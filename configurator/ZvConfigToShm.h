// The configurator's configuration object: reads the sources and writes them into the
// configuration segment, removes segments, and signals the running master.
// Single-threaded; runs as root.
#pragma once

#include <sys/types.h>

#include "config/ZvConfig.h"

class ZvShmConfig;
class ZvConfigStats;
class ZvConfigOutboundTx;

class ZvConfigToShm : public ZvConfig {
public:
    // Options of the run (the configurator's flag word bits and -u action).
    enum : int { OPT_C = 1, OPT_R = 2, OPT_D = 4, OPT_S = 8, OPT_P = 16, OPT_U = 32 };
    enum : int { ACTION_NONE = -1, ACTION_STOP = 1, ACTION_RECYCLE = 2, ACTION_RECONFIG = 3 };

    ZvConfigToShm(int flagWord, int action) : flags_(flagWord), action_(action) {}
    ~ZvConfigToShm() override = default;

    // Sends with -s: the attempt limit of configuration server transactions.
    static constexpr int STRICT_ATTEMPTS = 5;

    // Builds or refreshes the segment; 0 or throws ZvError*.
    int read() override;
    // Removes every configuration segment of this configuration's key range except
    // keep (0: none), with its semaphore; counters when given. Returns 0.
    int deleteShm(key_t keep, int* semaphores, int* segments) override;
    // Signals the running master for the -u action, or removes the segments when no
    // master runs. The result of kill (0 or -1), or 0. Throws ZvError* (and removes
    // nothing) when the configuration cannot be read to find the master.
    int updateShm() override;
    int runConfigurator(string&) override { return 0; }

    Buffers prepareShmBuffers(int command) const { return ZvConfig::prepareShmBuffers(command); }
    int copyToSharedSegment(ZvConfigStats* stats, ZvShmConfig* segment);
    // Replaces the "ZorvConfigShmKey" line of the file at path, through a temporary
    // file and rename. 0 on success, -1 (reported) on failure.
    int saveShmKey(int key, const string& path);
    // The change marks of the machine fields that only the local machine reports
    // (25005, 25033, 25053, 25073, 25086): taken off every registered machine, then set
    // on the local machine alone. 0.
    int localChangeBits();
    // Fetches the eight raw buffers from a configuration server (RawCfg) and decodes
    // them into this configuration; 0 or throws ZvError*.
    int getRawConfigFromServer();
    // Builds the RawCfg transaction on rawBuffers and sends it: 0 or -1.
    int getBufferFromServer();
    // Sends tx (ownership taken) to the first server that takes it: 0 or -1.
    int sendTransactionToConfigServer(ZvConfigOutboundTx* tx);
    // With a configuration segment in place, drops this host's registration at the
    // configuration servers (DeregisterHost; nothing is awaited or reported). 0.
    int deregisterLocalHost();

    // The master's process id: the root process whose executable is exactly
    // <bin>/Zorv_master (under /proc); 0 when none runs.
    pid_t findMaster(const string& bin);
    // The master's program directory (BIN) from the configuration, read from its source
    // (database, files or servers): 1, or 0 with the reason in why.
    int masterProgramDirectory(string& bin, string& why);

    // Raw buffers of the last -r read (positions 0..7).
    Buffers rawBuffers;
    // Set by the configurator: where raw buffers go with -r (throws on failure).
    void (*sendRaw)(const Buffers&) = nullptr;

private:
    int flags_;
    int action_;
};
