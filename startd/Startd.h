// Startd: the node daemon (Zorv_startd) on the multi-threaded frame: the frame's
// hooks and the wiring of the node's parts. Each part owns its state and is made
// here with the parts it uses; the command table (CommandTable.cpp) names the part
// that serves each command.
//
// Life: initialize (options, command table), config (factories, configuration,
// banner, environment, process tracking, the execute directory), set_sigs,
// startThreads (adapter lists, timers, listeners), then the frame serves. SIGTERM
// runs the shutdown on its own thread; SIGHUP re-reads the configuration under the
// configuration write lock. Lock order: configLock(), the starter table's lock, the
// machine's lock, the machine's managed lock. The shutdown lock (NodeFrame) orders
// the shutdown against timer set-up and starter starts.
#pragma once

#include <atomic>
#include <vector>

#include "CkptScheduling.h"
#include "NodeAdapters.h"
#include "NodeControl.h"
#include "NodeFrame.h"
#include "NodeLimits.h"
#include "NodeMachine.h"
#include "NodeMails.h"
#include "NodePoll.h"
#include "NodeTracking.h"
#include "StarterLog.h"
#include "StepExecution.h"
#include "TerminatedScan.h"
#include "UsageAccounting.h"
#include "base/zvstring.h"
#include "frame/AdapterConfig.h"
#include "frame/NetProcess.h"

class Startd : public ZvNetProcess {
public:
    static constexpr int kDefaultStreamPort = NodeFrame::kDefaultStreamPort;
    static constexpr int kDefaultDgramPort = 9615;
    static constexpr int kDefaultCmPort = 9614;
    static constexpr int kDefaultResMgrPort = 9618;
    static constexpr int kDefaultRegMgrPort = 9680;

    explicit Startd(int kind = 1);
    ~Startd() override;

    // The daemon of a command row's run function: the frame's opaque pointer.
    static Startd* of(void* opaque) { return static_cast<Startd*>(static_cast<ZvNetProcess*>(opaque)); }

    // ---- frame operations
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void startThreads() override;
    void usage() override;
    const char* netprocessService() override { return "StartdService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* netprocessUnixPath() override;
    // The starters, which run as the administrator account, connect to it.
    bool netprocessUnixOwner(uid_t& uid, gid_t& gid) override { return daemonUser(uid, gid); }
    const char* netprocessUnixDgramPath() override;
    const char* myName() override { return "Zorv_startd"; }
    const char* myDebugName() override { return "startd_debug"; }
    void init_params() override;
    // -2 when another node daemon holds this node's execute directory, else 0.
    int check_for_multiple_startd();
    void exit(int status) override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;
    int negotiatorPort() override;
    // COLLECTOR_PORT (the central manager port when unset).
    int collectorPort() override;
    int resourceManagerPort() override;
    // A central manager (region manager) silent for more than CENTRAL_MANAGER_TIMEOUT
    // (REGION_MGR_TIMEOUT) seconds: 66 (197) to the local master.
    void cmRecovery(string host, int seconds) override;
    void regmgrRecovery(string host, int seconds) override;
    void check_orphan() override;
    void form_logfilename(string& out) override;
    uint64_t get_debugflags() override;
    int64_t get_max_log_size() override;
    int get_trunc_on_open() override;
    std::vector<string> administrators() override;
    // Sender rules: a machine of the configuration's machine stanzas.
    bool isClusterMachine(Machine* m) override;
    void shutdown() override;

    // The environment starters inherit: the daemon's, PATH extended.
    void init_environ();

    // ---- the parts
    NodeFrame& frame() { return frame_; }
    NodeMachine& machineRecord() { return machine_; }
    NodeControl& control() { return control_; }
    NodePoll& poll() { return poll_; }
    UsageAccounting& usageAccounting() { return usage_; }
    NodeLimits& limits() { return limits_; }
    NodeAdapters& adapters() { return adapters_; }
    NodeCheckpoints& checkpoints() { return checkpoints_; }
    NodeTracking& tracking() { return tracking_; }
    NodeMails& mails() { return mails_; }
    StarterLog& starterLog() { return starter_log_; }
    StepExecution& steps() { return steps_; }
    TerminatedScan& terminated() { return terminated_; }
    // Completed reconfigurations.
    int reconfigurations = 0;

    // ---- dynamic adapters (StartdLife.cpp)
    // On the polls that report the context, before the report: evaluates the node's
    // adapters (the ADAPTERS setting of the newest configuration segment, the
    // interfaces and the switch adapters' stand-ins) and reconfigures for a change.
    void checkReconfigAdapters();
    // The reconfiguration for adapter changes: the daemon's reconfiguration with the
    // dynamic mark set (no process tracking start, no prestarter post).
    void reconfigAdapters();
    void set_reconfig_adapters() { reconfig_adapters_ = 1; }
    void clear_reconfig_adapters() { reconfig_adapters_ = 0; }
    int get_reconfig_adapters() const { return reconfig_adapters_.load(); }
    void set_dynamic_adapters() { dynamic_adapters_ = 1; }
    void clear_dynamic_adapters() { dynamic_adapters_ = 0; }
    int get_dynamic_adapters() const { return 1; }
    // Set while a reconfiguration runs for adapter changes.
    bool dynamicAdapterReconfig() const { return dynamic_reconfig_.load() != 0; }

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    // The command table (CommandTable.cpp).
    void registerCommands();
    void checkProgram(const char* key, const char* kind, bool prolog);
    void sigShutdown();
    void reconfig();
    void do_reconfig();
    void merge_runpolicy();

    // In the order they are made: each takes references to those it uses, some of
    // them made after it (used only once the daemon runs).
    NodeFrame frame_;
    StepExecution steps_;
    NodeMachine machine_;
    NodePoll poll_;
    NodeControl control_;
    NodeMails mails_;
    NodeTracking tracking_;
    StarterLog starter_log_;
    NodeLimits limits_;
    UsageAccounting usage_;
    NodeAdapters adapters_;
    NodeCheckpoints checkpoints_;
    TerminatedScan terminated_;

    bool configured_ = false;
    std::atomic<int> reconfig_adapters_{0}, dynamic_adapters_{0}, dynamic_reconfig_{0};
    // Set by an evaluation whose change was only the interfaces' state; a hang-up's
    // reconfiguration clears it.
    std::atomic<int> ioctl_only_{0};
    ZvAdapterConfig::DynamicState adapter_state_;
    string unix_path_;
    string unix_dgram_path_;
    std::vector<char*> environ_;
};
