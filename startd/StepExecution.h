// StepExecution: the steps the node runs. It owns the starter table (the steps, the
// prestarted starters, the node's control state), the CPU affinity table, the
// counts of ended steps by status, the starter program and the node's networks,
// and serves the step commands of the schedulers and the starters: start, status,
// end, job control, queries, the tree's payloads, and the recovery of the execute
// directory after a restart (the steps of its status files entered again, ended
// steps rebuilt from the terminated directory).
//
// The records the decoder makes (steps, start orders, the tree's payloads) are made
// without arguments: they reach the step execution of the process through
// forRecords(), which the wiring sets for the daemon's life (null without one).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "CpuAffinity.h"
#include "NetworkTables.h"
#include "NodePart.h"
#include "StarterTable.h"
#include "base/zvstring.h"

class Machine;
class NodeAdapters;
class NodeControl;
class NodeLimits;
class NodeMachine;
class NodeMails;
class NodePoll;
class NodeTracking;
class OutboundTransAction;
class StarterLog;
class StartdMachine;
class UsageAccounting;

class StepExecution : public NodePart {
public:
    struct Parts {
        NodeMachine& machine;
        NodeControl& control;
        NodePoll& poll;
        UsageAccounting& usage;
        NodeLimits& limits;
        NodeAdapters& adapters;
        NodeTracking& tracking;
        NodeMails& mails;
        StarterLog& starterLog;
    };
    StepExecution(NodeFrame& frame, const Parts& parts);
    ~StepExecution();

    static StepExecution* forRecords() { return records_.load(); }
    void serveRecords(bool on);

    // ---- the parts the steps use
    StarterTable& table() { return starter_table; }
    StartdMachine* machine();
    NodeMachine& machineRecord() { return parts_.machine; }
    NodeControl& control() { return parts_.control; }
    NodePoll& poll() { return parts_.poll; }
    UsageAccounting& usage() { return parts_.usage; }
    NodeLimits& limits() { return parts_.limits; }
    NodeAdapters& adapters() { return parts_.adapters; }
    NodeTracking& tracking() { return parts_.tracking; }
    NodeMails& mails() { return parts_.mails; }
    StarterLog& starterLog() { return parts_.starterLog; }

    // ---- configuration
    // The factories of the records this daemon decodes (start-up).
    void installFactories();
    // The affinity table (once, at config).
    void makeAffinity();
    // STARTER_PROGRAM (every init_params; a ZvError without one).
    void readStarterProgram();
    const string& starterPath() const { return starter_path_; }

    // ---- counts per reported status code (1, 5, 11, 12, 13 and 15)
    void incrJobCount(int code);
    int jobCount(int code);
    // The node's switch adapter windows and its local table builder.
    StartdNetworkManager& network() { return network_; }
    // The number of networks of the node: its aggregate adapters.
    int getNumberOfNetworks() { return network_.getNumberOfNetworks(); }
    void resetNetworks() { network_.resetNumberOfNetworks(); }

    // ---- recovery of the execute directory
    // The start-up scan of the execute directory.
    void cleanup_execute_dir();
    // Enters again the step of a status file found by the scan: from its running
    // starter, or with a recovery starter when that is gone.
    void reconstruct_step(const std::string& stepId);
    // Rebuilds an ended step from its status file in the terminated directory and
    // reports it (fromTree: asked down the tree; newHost: its new scheduler, or
    // empty): 1, or 0 when the file cannot be read (its files are then removed).
    int reconstruct_terminated_step(const string& path, int fromTree, const string& newHost);
    // Ping (75) to a starter found after a restart: 1 when it answered.
    int pingStarter(int starterPid);
    // Runs t on a connection of its own to the command socket of the starter of
    // that pid (closed with an end-of-transmission); 1 when t succeeded.
    int runOnStarterSocket(int starterPid, OutboundTransAction& t, int timeoutMs);

    // ---- the files of steps
    // Removes the status and usage files of a step in the terminated directory.
    void delete_status_files(const string& stepId);
    // Removes path (no link followed) as uid; 0 or -1.
    int cleanup_file(const char* path, unsigned uid);
    int cleanup_dir(const char* path, unsigned uid);
    // Ends the step of that id on the node (its own thread).
    void removeJob(const string& stepId);

    // The CPU affinity table (CPU_AFFINITY "PHYSICAL" or "LOGICAL").
    std::unique_ptr<StartdLinuxCpuAffinity> cpu_affinity;
    StarterTable starter_table;

private:
    static std::atomic<StepExecution*> records_;
    Parts parts_;
    StartdNetworkManager network_;
    string starter_path_;
    std::atomic<int> number_of_networks_{-1};
    std::mutex job_counts_lock_;
    int job_counts_[16] = {0};
};

// The step execution of the process, as the records reach it (set by the wiring).
inline StepExecution& stepExecution() { return *StepExecution::forRecords(); }
