// The control command object of the administration commands: loads the
// configuration as a command process, tells whether the caller may issue
// administrator commands, and sends the Control transaction (71) to a master.
// Single-threaded; one per command run.
#pragma once

#include <memory>
#include <vector>

#include "base/zvstring.h"

class CtlParms;
class ZvConfig;

class ControlCommand {
public:
    // Loads the configuration: the files themselves when ZvConfig::configurator_force_parse
    // is set, else the segment (built by the configurator named by ZV_CONF_PATH when
    // it is missing). A load failure is kept for verifyConfig.
    explicit ControlCommand(const char* program);
    ~ControlCommand();
    ControlCommand(const ControlCommand&) = delete;
    ControlCommand& operator=(const ControlCommand&) = delete;

    // 0 when the caller (by real uid) may issue administrator commands: root or a
    // user of ADMINISTRATORS. -3 not an administrator, -1 no configuration data, -2
    // no administrator list, -8 the configuration file is missing (configFileName()).
    int verifyConfig();

    // Sends Control 71 with p (user name and id filled in here) to the master of
    // host (daemon must be 3, the master). 1 when the master answered; then status is
    // 0 when it accepted and -3 when it refused the caller. 0 on failure, status -1.
    int sendTransaction(CtlParms* p, int daemon, const char* host);

    // The names of the cluster's machines that the resource manager knows (QueryMachines
    // 32 to the resource manager of the configuration). 1 with the names, 0 when the
    // resource manager could not be asked or its answer could not be read.
    int getClusterMachineNamesFromResd(std::vector<string>& names);
    // The hosts registered in the configuration database, then the configured machines
    // it lacks (QueryRegisteredHosts 223 to the resource manager): their count, -1 when
    // the resource manager could not be asked or gave no list.
    int getRegisteredHostNames(std::vector<string>& names);

    // This machine's name (the frame's local host name).
    const string& hostName() const { return hostName_; }
    // The configuration, or null when none could be loaded.
    ZvConfig* config() const { return config_.get(); }
    // A global setting with its default ("" without a configuration).
    string setting(const char* key) const;
    // 1 when the configuration itself sets the global keyword (not only its default).
    int isSet(const char* key) const;
    // The master program (MASTER), the program directory (BIN), the core directory.
    string masterProgram() const { return setting("MASTER"); }
    string programDirectory() const { return setting("BIN"); }
    // The configuration file the last load was missing, or the master file.
    const string& configFileName() const { return configFile_; }
    // Why the configuration could not be loaded.
    const string& loadError() const { return why_; }
    // Where the configuration came from (ZvMasterConfig flags; 0 when unknown).
    int sourceFlags() const { return sourceFlags_; }

    int status = 0;

private:
    string program_;
    string hostName_;
    string configFile_;
    string why_;
    int loadResult_ = 0;
    int sourceFlags_ = 0;
    std::unique_ptr<ZvConfig> config_;
};
