// NodeFrame: the process frame as the node daemon's parts see it: the daemon's
// settings (the cluster configuration and this machine's stanza), its directories
// and ports, the shutdown mark with the lock that orders the shutdown against timer
// set-up and starter starts, and the frame's own services (process()).
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "NodePart.h"
#include "base/zvstring.h"
#include "sync/Semaphore.h"

class Machine;
class OutboundTransAction;
class ZvConfig;
class ZvNetProcess;
class ZvStanza;

class NodeFrame : public NodePart {
public:
    static constexpr int kDefaultStreamPort = 9611;

    explicit NodeFrame(ZvNetProcess& process) : NodePart(*this), process_(process) {}

    ZvNetProcess& process() const { return process_; }
    ZvConfig* configuration() const;

    // ---- settings
    string setting(const char* key);
    // Decimal; the fallback when empty or not a number.
    int intSetting(const char* key, int fallback);
    bool boolSetting(const char* key);
    // The machine stanza of this host (null when the configuration has none).
    // Of the daemon's configuration, or of the one given.
    ZvStanza* machineStanza(ZvConfig* from = nullptr);
    string machineSetting(const char* key, ZvConfig* from = nullptr);
    // A number of the class stanza (fallback when the class or the value is missing).
    long long classSetting(const string& className, const char* key, long long fallback);
    string executeDirectory();
    // The terminated directory of the execute directory.
    string terminatedDirectory();
    std::vector<string> administrators();
    int accountingFlags();
    // Both the cluster's ENFORCE_RESOURCE_USAGE and this machine's ENFORCE_RESOURCES.
    bool resourceEnforcement();
    int mailLogLines();
    int streamPort();
    int scheddStreamPort();
    int scheddStatusPort();
    // Queues t, a report on step stepId, to the scheduler m's status port. Each step's
    // reports keep their order on one of kScheddStatusLanes kept connections (chosen
    // by the step id), so the reports of different steps are answered side by side.
    static constexpr int kScheddStatusLanes = 8;
    static int scheddStatusLane(const string& stepId);
    void queueStepReport(Machine* m, const string& stepId, OutboundTransAction* t);
    // A machine of the configuration's machine stanzas.
    bool isClusterMachine(Machine* m);
    // A machine of the configuration that runs a scheduler (SCHEDD_HOST true).
    bool isScheddMachine(Machine* m);

    // ---- the frame
    const string& commDirectory();
    string localHostName();
    const char* myName();
    void exit(int status);
    // Runs f; a configuration error (ZvError) it throws is explained and ends the
    // daemon.
    static void exitOnError(const std::function<void()>& f);

    // ---- the daemon's life
    int shuttingDown() const { return shutting_down_.load(); }
    void markShuttingDown() { shutting_down_ = 1; }
    Semaphore& shutdownLock() { return shutdown_lock_; }
    // Until the first configuration has been taken.
    bool firstConfiguration() const { return first_config_; }
    void configurationTaken() { first_config_ = false; }

private:
    ZvNetProcess& process_;
    std::atomic<int> shutting_down_{0};
    Semaphore shutdown_lock_{1, 0, 0};
    bool first_config_ = true;
};

namespace zv {
// The words of a setting, separated by blanks, tabs or commas.
std::vector<string> settingWords(const string& v);
}  // namespace zv
