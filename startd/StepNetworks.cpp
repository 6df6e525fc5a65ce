// A parallel step's network tables on this node: the local tables built from the
// node's switch adapter windows, saved in the step's status file (31, 110) and
// restored after a restart, the exchange over the step's tree (NetworkTable 212),
// the loads on the adapters and the READY that waits for them.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

#include "CommandDriver.h"
#include "Control.h"
#include "NodeAdapters.h"
#include "NodeCommands.h"
#include "NodeStep.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "StepExecution.h"
#include "SwitchAdapters.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "cmds/StepCmds.h"
#include "frame/FrameThread.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

// NetworkTable (212) to a node daemon: the table, end of record; one int back.
class NetworkTableOut : public OutboundTransAction {
public:
    // Takes over the reference that zv_sendNetworkTable took on the table and adds none of its
    // own; the destructor gives it back, so the table lives as long as this transaction, through
    // the attempts made again.
    explicit NetworkTableOut(ZvSwitchTable* t)
        : OutboundTransAction(CMD_NetworkTableCmd, ZV_STREAM_SOCKET), table_(t) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_STARTD;
    }
    ~NetworkTableOut() override { table_->rel_ref("NetworkTableOutboundTransaction"); }
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        static const char* const kFn = "virtual void NetworkTableOutboundTransaction::do_command()";
        dprintfx(D_JOB, "KOVL: Routing Network Table to %s for job step %s.\n", host().c_str(),
                 table_->step_id.c_str());
        // A table that did not go out whole leaves result 0 and returns before the sent mark is
        // touched.
        switch (zv::sendNetworkTable(*stream, table_, ack_)) {
            case zv::TableSent::NotRouted:
                dprintfx(D_ALWAYS, "KOVL:%s: Cannot send Network Table %s.\n", kFn, table_->step_id.c_str());
                result = 0;
                return;
            case zv::TableSent::NoEndOfRecord:
                dprintfx(D_ALWAYS, "KOVL:%s: Cannot send end of record for step %s Network Table.\n", kFn,
                         table_->step_id.c_str());
                result = 0;
                return;
            case zv::TableSent::NoAnswer:
                dprintfx(D_ALWAYS, "KOVL:%s: Error receiving acknowledgement for step %s.\n", kFn,
                         table_->step_id.c_str());
                break;
            case zv::TableSent::Answered:
                break;
        }
        // NetworkTableIn answers -1 when it could not read the table or has no entry for the step,
        // so a negative answer marks the table as not sent.
        if (ack_ < 0) {
            dprintfx(D_ALWAYS, "%s: The remote host (%s) does not know the Job Step %s .\n", kFn,
                     host().c_str(), table_->step_id.c_str());
            table_->isSent(0);
        } else {
            table_->isSent(1);
        }
        // Answered: no attempt again, whatever the answer.
        result = 1;
    }
    // Decides on another attempt after a failure: 1 asks for one, 0 gives up. Failures 1 to 9
    // return 1; the tenth rejects the step with reason 28 and the name of the host that could not
    // be reached. A daemon that is shutting down gives up at once and leaves the step unrejected.
    int reInit(int) override {
        if (stepExecution().frame().shuttingDown()) return 0;
        ++retries_;
        dprintfx(D_ALWAYS, "JOB_START: NetworkTableOutboundTransaction failed, retry_count=%d.\n", retries_);
        if (retries_ <= 9) return 1;
        // The entry comes with a reference, given back below. A null entry means the step has left
        // the table meanwhile, and there is nothing to reject.
        if (StartdStep* s = stepExecution().starter_table.getEntry(table_->step_id)) {
            s->rejectJob(28, host());
            s->unref("NetworkTableOutboundTransaction::reInit");
        }
        return 0;
    }

private:
    string host() const { return machine() ? machine()->name() : string(""); }
    ZvSwitchTable* table_;
    int ack_ = 0;
    int retries_ = 0;
};

// NetworkTable (212) from a node daemon of the step's tree.
class NetworkTableIn : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        static const char* const kTag = "virtual void NetworkTableInboundTransaction::do_command()";
        string from = peer ? peer->name() : string("");
        dprintfx(D_ALWAYS, "KOVL: Received Partial Network Table from %s.\n", from.c_str());
        auto* t = new ZvSwitchTable();
        t->get_ref(kTag);
        // Stays -1 unless the table is read and its step found; the sender takes a negative answer
        // as "step not known here".
        int ack = -1;
        if (!zv::receiveNetworkTable(*stream, t)) {
            dprintfx(D_ALWAYS, "KOVL: Error while receiving Network Table form %s .\n", from.c_str());
        } else {
            dprintfx(D_ALWAYS, "KOVL: Received Partial Network Table Step %s.\n", t->step_id.c_str());
            dprintfx(D_TRANSARRIVAL, "@@@ NetworkTableCmd stepid %s\n", t->step_id.c_str());
            StartdStep* s = stepExecution().starter_table.getEntry(t->step_id);
            if (!s) {
                dprintfx(D_ALWAYS,
                         "KOVL: Network Table for Step %s , which does not exist, received from  child %s.\n",
                         t->step_id.c_str(), from.c_str());
            } else {
                // The tree's own names: the parent as the order named it, a child by
                // its name in the step's list.
                string name = from;
                if (s->tree_level > 0 && peer && Machine::nameCompare(peer, s->parent_name.c_str()) == 0)
                    name = s->parent_name;
                else if (peer) {
                    string child = s->treeChildName(peer);
                    if (child.length()) name = child;
                }
                // What the exchange returns is the answer to the peer, so its sign decides whether
                // the sender marks its table as sent.
                ack = s->networks.receivedFromPeer(name, t);
                s->unref(kTag);
            }
        }
        // Gives back this command's own reference, on the failed paths too; t is not to be used
        // after this.
        t->rel_ref(kTag);
        // The answer goes out even when the table could not be read or its step is unknown, since
        // the sender waits for one int in each case.
        if (!zv::answerNetworkTable(*stream, ack)) {
            dprintfx(D_ALWAYS, "KOVL: Cannot send ack. errno  = %d .\n", errno);
            result = 0;
            return;
        }
        result = 1;
    }
};

}  // namespace

ZV_NODE_COMMAND_BODY(networkTable, NetworkTableIn)

bool zv_sendNetworkTable(const string& host, ZvSwitchTable* t) {
    // An empty or unknown host returns false before any reference is taken, so the caller has
    // nothing to undo.
    Machine* m = host.length() ? Machine::get_machine(host.c_str()) : nullptr;
    if (!m) return false;
    // The transaction's reference, taken before it is queued: the table must not go away while it
    // waits for its turn. The destructor of NetworkTableOut is the other half of this pair.
    t->get_ref("void StartdStep::sendNetworkTable(String&, ZvSwitchTable*)");
    auto* tx = new NetworkTableOut(t);
    tx->setMachine(m);
    m->queueTransaction(stepExecution().frame().streamPort(), tx);
    dprintfx(D_JOB, "%s : %s : The Network Table %s  is sent to host (%s).\n",
             "void StartdStep::sendNetworkTable(String&, ZvSwitchTable*)", t->step_id.c_str(),
             t->label().c_str(), host.c_str());
    return true;
}

// ---- the step's side

int StartdStep::prepareNetworks() {
    // Starts from an empty list, so that a repeated call does not add the usages twice. No
    // statements is no error: it returns 0 with the list empty, and buildLocalNetworks then starts
    // the step without any tables. Statements that cannot be read return -1.
    network_usages.clear();
    if (stepRare().network_usages.length() == 0) return 0;
    string why;
    if (zv::parseNetworkUsages(stepRare().network_usages, network_usages, why) != 0) {
        dprintfx(D_ALWAYS, "%s: The network statements of step %s cannot be read: %s.\n",
                 "StartdStep::initialize", id().c_str(), why.c_str());
        return -1;
    }
    return 0;
}

// Tells the exchange the step's place in the tree, how many tasks the finished tables must cover,
// and what to call back. buildLocalNetworks runs it before it makes tables, and so before
// startNetworkThread lets the exchange work with them.
void StartdStep::setupNetworkExchange() {
    string me = stepExecution().machine() ? stepExecution().machine()->name() : string("");
    networks.setTree(me, parent_name, tree_level > 0 ? tree_level : 0, treeChildren());
    // A positive network_tasks is taken as it is; otherwise the task instances are counted. For
    // example, a step whose job type is not 1, with 4 instances of which one belongs to the master
    // task, gives 3.
    int total = network_tasks;
    if (total <= 0) {
        total = taskInstanceCount();
        // The master task of a batch step has no entry in the tables.
        if (!(job() && job()->job_type_ == 1) && masterTask()) total -= 1;
    }
    networks.setTotalTasks(total);
    StepNetworks::Hooks h;
    h.send = [](const string& host, ZvSwitchTable* t) { return zv_sendNetworkTable(host, t); };
    // The hooks hold a plain pointer, not a reference: whoever runs the exchange must keep the
    // step alive, as startNetworkThread does with its own ref.
    StartdStep* self = this;
    // The return value can be dropped here because loadSwitchTable itself rejects the step when a
    // load fails.
    h.load = [self](ZvSwitchTable* f) { self->loadSwitchTable(f); };
    h.ready = [self] { self->processReadyStatus(); };
    networks.setHooks(h);
}

// Lists the task instances that run on this node, each with its task id and whether its task is of
// type 1. An instance without a machine name counts as this node's; one with a name must match
// this daemon's machine.
std::vector<StartdNetworkManager::NodeTask> StartdStep::nodeTasks() {
    std::vector<StartdNetworkManager::NodeTask> out;
    string me = stepExecution().machine() ? stepExecution().machine()->name() : string("");
    for (Node* n : nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances())
                if (ti->machine_name.length() == 0 ||
                    Machine::nameCompare(Machine::get_machine(me.c_str()), ti->machine_name.c_str()) == 0)
                    out.push_back({ti->task_id, t->task_type == 1});
    return out;
}

// Builds this node's tables, saves them and starts the step, in that order. It returns what
// start_job_request returns, but also 0 when the step was rejected on the way, so 0 alone does not
// tell the caller that a starter runs.
int StartdStep::buildLocalNetworks() {
    static const char* const kFn = "void StartdStep::buildLocalNetworks()";
    StarterTable& table = stepExecution().starter_table;
    dprintfx(D_JOB, "%s: The Network Usages received is %d.\n", kFn, static_cast<int>(network_usages.size()));
    if (network_usages.empty()) {
        dprintfx(D_JOB, "KOVL:%s: No Network Usages are specified .\n", kFn);
        return table.start_job_request(this);
    }
    setupNetworkExchange();
    StartdNetworkManager& nm = stepExecution().network();
    int reason = 0;
    std::vector<StartdNetworkManager::NodeTask> tasks = nodeTasks();
    // One running number for each usage index, kept across networks. With 2 instances on two
    // networks, the tables of a usage get table_index 0 and 1 on the first network and 2 and 3 on
    // the second, while instance starts at 0 again. The mask keeps the index inside the array, so
    // indexes 0 and 1024 would share a counter.
    int counters[1024] = {0};
    // Without named steps, the stopped ones that gave up their windows are taken. This is done
    // before nm.p(), so the step locks that stepsWithWindowsGivenUp takes are not taken under the
    // network manager's lock.
    if (preempt_step_ids.empty()) preempt_step_ids = table.stepsWithWindowsGivenUp(id());
    // Held from the marking of the preempted windows until the marks are cleared, over the
    // building of all usages, so that the marks serve this build alone.
    nm.p();
    // The windows of the steps this one preempted may be taken again; the marks are
    // cleared below, before the lock is given up.
    if (!preempt_step_ids.empty()) table.generatePreemptedResources(preempt_step_ids);
    for (ZvNetworkUsage& u : network_usages) {
        dprintfx(D_JOB, "KOVL:%s: The Network Usage is %s \n", kFn, u.to_string().c_str());
        std::vector<uint64_t> nets;
        // Network id 0 stands for every network of the node: one entry for each aggregate adapter.
        // Any other id gives just that network.
        if (u.network_id != 0)
            nets.push_back(u.network_id);
        else
            for (const ZvAdapter& a : nm.aggregates()) nets.push_back(a.network_id);
        for (uint64_t net : nets) {
            // The builder below receives the usage itself, so an id of 0 has to be replaced by the
            // network whose tables are being made.
            u.network_id = net;
            std::vector<ZvSwitchTable*> made;
            // One table for each instance. They are entered in networks.local before they get
            // their windows, so that a failed build can give back, through that list, what was
            // already taken.
            for (int i = 0; i < u.instances; ++i) {
                auto* t = new ZvSwitchTable();
                t->get_ref(kFn);
                t->network_id = net;
                t->usage_index = u.usage_index;
                t->table_index = counters[u.usage_index & 1023]++;
                t->table_flag = 1;
                t->step_id = id();
                t->job_key = job_key_;
                t->protocol = u.protocol;
                t->instance = i;
                t->user_space = u.ip_mode ? 0 : 1;
                t->ip_mode = u.ip_mode ? 1 : 0;
                t->interface_kind = u.interface_kind;
                if (!networks.local.insertNetworkTable(t))
                    dprintfx(D_ALWAYS, "%s: Error while inserting ZvSwitchTable to local Tables.\n", kFn);
                made.push_back(t);
            }
            int ok = nm.buildLocalPartialNetworkTables(u, tasks, made);
            // Drops the references taken when the tables were made, whether the build worked or
            // not; from here on the tables are reached through networks.local.
            for (ZvSwitchTable* t : made) t->rel_ref(kFn);
            if (!ok) {
                // One network without enough for its tables ends the whole build: this break
                // leaves the networks of the usage, the test below leaves the usages.
                reason = 27;
                break;
            }
        }
        if (reason) break;
    }
    // Must come before nm.v(): with the lock free and the marks still set, another build could
    // take these windows on the strength of this step's preemption.
    nm.clearPreemptedResources();
    nm.v();
    if (reason) {
        // Covers the tables of earlier usages and networks as well, as they are all in
        // networks.local, not just those of the network that failed.
        releaseNetworkWindows();
        rejectJob(reason, string(""));
        return 0;
    }
    // Without a tree the node's tables are complete: loaded now. A failed load has
    // rejected the step, which then does not start.
    if (children_count <= 0 && tree_level <= 0)
        for (int i = 0; i < networks.local.size(); ++i)
            if (loadSwitchTable(networks.local.getSwitchTable(i)) < 0) return 0;
    // Saved before the starter is started, so that a daemon restarted while the step runs can find
    // its windows in the status file. Only a step without any table stops here; a write that fails
    // is logged and the step still starts.
    if (!saveLocalNetworkTables()) return 0;
    int rc = table.start_job_request(this);
    dprintfx(D_JOB, "KOVL:%s: The local Network Tables are builted and Job is Started.\n", kFn);
    // Once the starter runs: the node's own tables into the exchange.
    if (rc == 0) startNetworkThread();
    return rc;
}

namespace {
// 1 for a parallel step whose virtual master address the node takes: the
// checkpoint component's (0x100), not an MPICH step (0x40).
bool hasVirtualMaster(StartdStep& s) {
    // The step variables may be null, and such a step has no virtual master.
    StepVars* sv = s.stepVars();
    return s.job_type_ == 1 && sv && (sv->flags & StepVars::SV_KAVREL_CKPT) &&
           !(sv->flags & StepVars::SV_MPICH);
}
}  // namespace

// Enters the step's virtual master address as an additional address of the launcher's machine, so
// that the address leads to that machine. It throws a ZvError when the address does not parse or
// cannot be entered; releaseVirtualMaster takes the address out again.
void StartdStep::setupVirtualMaster() {
    static const char* const kFn = "void StartdStep::setupVirtualMaster()";
    const Step::Virtual& v = virtualInfo();
    dprintfx(D_CKPT, "%s: Master VIP is %s.\n", kFn, v.master_address.c_str());
    dprintfx(D_CKPT, "%s: DRX Hostname is %s.\n", kFn, v.launcher_host.c_str());
    const char* text = "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n";
    in_addr a{};
    // inet_pton returns 1 only for a full dotted IPv4 address; 0 (not an address, an empty text
    // included) and -1 are both failures, hence the test against 1.
    if (::inet_pton(AF_INET, v.master_address.c_str(), &a) != 1)
        throw ZvError(130, 1, nullptr, 1, 14, text, "Zorv_startd", "inet_pton call failed",
                      "startd/StartdStep", __LINE__);
    Machine* m = v.launcher_host.length() ? Machine::get_machine(v.launcher_host.c_str()) : nullptr;
    if (!m || m->add_aux_in_addr(a) == 0)
        throw ZvError(130, 1, nullptr, 1, 14, text, "Zorv_startd", "Cannot add address to Machine BTrees",
                      "startd/StartdStep", __LINE__);
}

// Undoes setupVirtualMaster when the step ends. It checks for itself whether the step has a
// virtual master, so it can be called for other steps too, and it logs failures instead of
// throwing, so that the end of the step goes on.
void StartdStep::releaseVirtualMaster() {
    static const char* const kFn = "void StartdStep::step_dies()";
    if (!hasVirtualMaster(*this)) return;
    const Step::Virtual& v = virtualInfo();
    in_addr a{};
    // Here 0 is the failure value, unlike the -1 of many socket calls.
    if (::inet_aton(v.master_address.c_str(), &a) == 0) {
        dprintfx(D_ALWAYS, "%s: Unable to convert master virtual address \"%s\" to an in_addr.\n", kFn,
                 v.master_address.c_str());
        return;
    }
    Machine* m = v.launcher_host.length() ? Machine::find_machine(v.launcher_host.c_str()) : nullptr;
    if (!m || m->remove_aux_in_addr(a) == 0)
        dprintfx(D_ALWAYS, "%s: Unable to remove master virtual address \"%s\" from Machine BTrees.\n", kFn,
                 v.master_address.c_str());
}

bool StartdStep::takesVirtualMaster() { return hasVirtualMaster(*this); }

// Marks the windows of the given steps as free to be taken by the build in progress. The caller
// holds the network manager's lock and clears the marks before giving it up, as buildLocalNetworks
// does. Steps no longer in the table are passed over.
void StarterTable::generatePreemptedResources(const std::vector<string>& stepIds) {
    static const char* const kFn = "void StarterTable::generatePreemptedResources(Vector<string>&)";
    StartdNetworkManager& nm = exec_.network();
    for (const string& stepId : stepIds) {
        StartdStep* s = getEntry(stepId);
        if (!s) continue;
        dprintfx(D_JOB, "KOVL:%s: The Step %s Switch tables are preempted.\n", kFn, stepId.c_str());
        for (int i = 0; i < s->networks.local.size(); ++i)
            if (ZvSwitchTable* t = s->networks.local.getSwitchTable(i)) nm.preemptTable(t);
        s->unref("StartdStep* StarterTable::getEntry(string&)");
    }
}

// Finds the steps whose windows a new step may take over. Each step of the snapshot carries a
// reference that has to be given back, also for the step that is left out; the lock of that one is
// not taken.
std::vector<string> StarterTable::stepsWithWindowsGivenUp(const string& exceptId) {
    std::vector<string> out;
    for (StartdStep* s : snapshot()) {
        if (s->id() != exceptId) {
            SemaphoreGuard g(s->stepLock());
            // All three must hold: a stopped step that kept its windows still owns them, and one
            // without local tables has none to give.
            if (s->stopped && !s->windows_kept && s->networks.local.size() > 0) out.push_back(s->id());
        }
        s->unref("StarterTable::snapshot");
    }
    return out;
}

// Writes the local tables to the step's status file for restoreLocalNetworkTables. 0 means that
// the step had no table and has been rejected; 1 lets it start, even if there is no status file or
// the write failed.
int StartdStep::saveLocalNetworkTables() {
    static const char* const kFn = "int StartdStep::saveLocalNetworkTables()";
    std::vector<ZvSwitchTable*> tables;
    networks.local.getNetworkTables(tables);
    // getNetworkTables hands out its tables with a reference each; both ways out of this function
    // must give them back.
    auto release = [&] {
        for (ZvSwitchTable* t : tables)
            t->rel_ref(
                "std::vector<ZvSwitchTable*>& "
                "ZvSwitchTableList::getNetworkTables(std::vector<ZvSwitchTable*>&)");
    };
    if (tables.empty()) {
        release();
        // A step with usages and no table has no windows: it does not start.
        releaseNetworkWindows();
        rejectJob(27, string(""));
        return 0;
    }
    // Set by the encoder and saved next to the block: the decoder needs this count to read the
    // block after a restart.
    int records = 0;
    std::string block = zv::encodeLocalTables(tables, records);
    release();
    // Taken after the encoding, and held over both the test of status_file and the write, so that
    // the file cannot be exchanged between the two by a holder of the same lock.
    SemaphoreGuard g(stepLock());
    if (!status_file) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables. The Status file s NULL.\n", kFn);
        return 1;
    }
    // Both records in one replacement of the file: one sync, and never a count
    // without its block.
    if (status_file->saveAll({StatusFile::record(REC_NETWORK_COUNT, static_cast<int32_t>(records)),
                              StatusFile::record(REC_NETWORK_TABLES, block)}) != StatusFile::Ok) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables Size to Status file for step (%s).\n",
                 kFn, id().c_str());
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables to Status file for step (%s).\n", kFn,
                 id().c_str());
    }
    return 1;
}

// Reads back what saveLocalNetworkTables wrote. It returns 0 when the tables are restored and also
// when there is nothing to restore (no status file, or no count record in it), and -1 when a
// record is there but cannot be used.
int StartdStep::restoreLocalNetworkTables() {
    static const char* const kFn = "void StartdStep::restoreLocalNetworkTables()";
    if (!status_file) {
        dprintfx(D_JOB, "%s: No valid status file exist.\n", kFn);
        return 0;
    }
    int32_t n = 0;
    int rc = status_file->restore(REC_NETWORK_COUNT, n);
    // A step without network tables never wrote a count, so a missing record is the normal case
    // and not damage.
    if (rc == StatusFile::NoRecord) return 0;
    if (rc != StatusFile::Ok) {
        dprintfx(D_ALWAYS, "%s: Step %s: the record %d of its status file cannot be read.\n", kFn,
                 id().c_str(), REC_NETWORK_COUNT);
        return -1;
    }
    dprintfx(D_JOB, "The network tables buffer size %d.\n", n);
    std::string block;
    std::vector<ZvSwitchTable*> tables;
    if (status_file->restore(REC_NETWORK_TABLES, block) != StatusFile::Ok ||
        zv::decodeLocalTables(block, n, tables) != 0) {
        dprintfx(D_ALWAYS, "%s: Step %s: the record %d of its status file is damaged.\n", kFn, id().c_str(),
                 REC_NETWORK_TABLES);
        return -1;
    }
    // Each table is entered twice: in the step's list and in the network manager, which did not
    // build these tables in this run and has to learn of their windows. The step id is set first,
    // from the step and not from the block.
    for (ZvSwitchTable* t : tables) {
        t->step_id = id();
        networks.local.insertNetworkTable(t);
        stepExecution().network().consumeTable(t);
        t->rel_ref("zv::decodeLocalTables");
    }
    dprintfx(D_JOB, "The network tables size %d.\n", networks.local.size());
    return 0;
}

// Hands the windows of all local tables back to the network manager. The tables themselves stay in
// networks.local; with an empty list nothing happens.
void StartdStep::releaseNetworkWindows() {
    StartdNetworkManager& nm = stepExecution().network();
    for (int i = 0; i < networks.local.size(); ++i) {
        ZvSwitchTable* t = networks.local.getSwitchTable(i);
        if (t) nm.releaseTable(t);
    }
}

// Runs one operation for a table on the adapters that serve it. The result is the number of
// adapters visited, 0 when the table names none of this node's, or -1 at the first failure, with
// its text in msg. With firstOnly it ends after the first adapter found.
int StartdStep::tableOnAdapters(const char* op, ZvSwitchTable* t, std::string& msg, bool firstOnly) {
    // The switch adapters of the table's network whose numbers the table names.
    SwitchAdapterLayer* layer = stepExecution().adapters().layer();
    // adapter_numbers runs parallel to windows, one entry for each window, so a number can repeat.
    // With numbers {2, 1, 2} and windows {5, 6, 7}, the sorted list without repeats is {1, 2}:
    // adapter 1 gets window 6, adapter 2 gets windows 5 and 7 in one call.
    std::vector<int> numbers = t->adapter_numbers;
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    int visited = 0;
    for (int number : numbers) {
        const ZvAdapter* a = stepExecution().network().memberByNumber(t->network_id, number);
        // A number that is no member of the table's network here is passed over and not counted,
        // which is how the result can be 0.
        if (!a) continue;
        ++visited;
        std::vector<int> wins;
        for (size_t k = 0; k < t->windows.size(); ++k)
            if (t->adapter_numbers[k] == number) wins.push_back(t->windows[k]);
        dprintfx(D_JOB, "%s %s invoking %s on adapter %s.\n",
                 "ZvAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor&)", id().c_str(), op,
                 a->name.c_str());
        std::shared_ptr<SwitchAdapter> sa = layer ? layer->find(std::string(a->name.c_str())) : nullptr;
        if (sa && sa->tableOperation(op, std::string(id().c_str()), std::string(t->label().c_str()), wins,
                                     msg) != 0)
            return -1;
        if (firstOnly) break;
    }
    return visited;
}

// Loads a table on its adapters: 1 when loaded, 0 for a null table or one that no adapter here
// serves, -1 when an adapter refused. In that last case the step is already rejected with reason
// 10 and the adapter's text, so callers only have to stop.
int StartdStep::loadSwitchTable(ZvSwitchTable* t) {
    if (!t) return 0;
    std::string msg;
    int rc = tableOnAdapters("load", t, msg, false);
    if (rc == 0) return 0;  // no adapter serves it: it stays unloaded
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", id().c_str(), msg.c_str());
        rejectJob(10, string(msg.c_str()));
        return -1;
    }
    // The list's write lock covers just the mark; the work on the adapters is done before it, so
    // readers of the list do not wait for the hardware.
    networks.local.writeLock();
    networks.local.markLoaded(t);
    networks.local.unlock();
    return 1;
}

int StartdStep::areNetworkTablesLoaded() { return networks.areNetworkTablesLoaded(); }

// Runs an operation over all local tables; 1 when at least one failed, else 0. Without
// stopAtFailure the remaining tables are still tried after a failure. A table that no adapter
// serves is not a failure.
int StartdStep::walkNetworkTables(const char* op, bool stopAtFailure) {
    int failed = 0;
    for (int i = 0; i < networks.local.size(); ++i) {
        ZvSwitchTable* t = networks.local.getSwitchTable(i);
        if (!t) continue;
        std::string msg;
        if (tableOnAdapters(op, t, msg, false) < 0) {
            dprintfx(D_ALWAYS, "%s %s FAILED for %s: %s.\n", "StartdStep", op, id().c_str(), msg.c_str());
            failed = 1;
            if (stopAtFailure) return 1;
        }
    }
    return failed;
}

// The ready hook of the exchange: lets the held READY go once the tables are there. A call without
// a held READY does nothing, so a repeated call is harmless. Locks are taken in the order
// status_lock, then the step lock.
void StartdStep::processReadyStatus() {
    std::lock_guard<std::mutex> g(status_lock);
    if (!ready_held) return;
    // Cleared before processStatus runs, so that the status is no longer seen as held while it is
    // processed.
    ready_held = 0;
    processStatus();
    // A preempt that came while READY waited for the tables goes on now.
    SemaphoreGuard sg(stepLock());
    if (pending_preempt) {
        // Cleared first, so that the same request is not carried out twice.
        pending_preempt = 0;
        preempt();
    }
}

void StartdStep::startNetworkThread() {
    StartdStep* self = this;
    // Taken before the thread exists, as the thread may finish before this function returns.
    // Exactly one side gives it back: the thread at its end, or the failure branch below when no
    // thread was started.
    ref("StartdStep::startProcessLocalNetworkTables");
    int rc = zv::startFrameThread("StartdStep::startProcessLocalNetworkTables", [self] {
        self->networks.processLocalNetworkTables();
        self->unref("StartdStep::startProcessLocalNetworkTables");
    });
    if (rc < 0) {
        unref("StartdStep::startProcessLocalNetworkTables");
        dprintfx(D_ALWAYS, "Cannot start the network table thread of step %s.\n", id().c_str());
    }
}
