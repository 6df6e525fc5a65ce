// The process frame. A program's main creates one object of a class derived from
// ZvNetProcess (multi-threaded: a thread per listener and per accepted connection) or
// ZvSingleNetProcess (single-threaded: everything from SingleThread::dispatcher) and
// calls its virtual main(argc, argv), which runs the start-up order
//   initialize -> config (-> init_params) -> init_printer -> set_sigs -> startThreads -> listen
// and then serves until exit(). Registered signals reach the virtual handlers on a
// thread that may take locks (the dispatcher in single-threaded programs), never in
// signal context. Transaction bodies run under one shared hold of configLock().
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "SenderRule.h"
#include "base/zvstring.h"
#include "frame/ConnectionGate.h"
#include "frame/DatagramWorkers.h"
#include "frame/ListenInfo.h"
#include "frame/SemaphoreConfig.h"
#include "sync/Event.h"

class FileDesc;
class Printer;
class ZvMCluster;
class Machine;
class MachineQueue;
class NetRecordStream;
class OutboundTransAction;
class ZvStream;
class ZvConfig;
class SslSecurity;

typedef int (*CommandRunFcn)(ZvStream&, Machine*, void*);

// One row of a daemon's inbound command table, as the daemon declares it: the command
// number (its printable name comes from the command table, commands.def), the run
// function (CommandDriver<CMD>::run) and who may send the command.
// refusal: for a command whose answer is one int record, the int a sender that its
// rule refuses gets at once (so its client does not wait for its own time-out);
// kNoRefusalAnswer for the others, which get nothing; kCloseOnRefusal for a command
// whose answer is more than one int (a list): the connection ends, so its sender
// fails at once and may try again instead of waiting for its own time-out.
constexpr int kNoRefusalAnswer = INT_MIN;
constexpr int kCloseOnRefusal = INT_MIN + 1;
struct CommandRow {
    int number;
    CommandRunFcn run;
    SenderRule sender;
    int refusal = kNoRefusalAnswer;
};

// The frame's entry for one command number.
struct CommandTableEntry {
    string name;
    CommandRunFcn run = nullptr;
    SenderRule sender = SenderRule::Anyone;
    int refusal = kNoRefusalAnswer;
};

// The keywords of a daemon's own settings in the cluster configuration. A daemon
// names them in daemonKeywords(); the frame then reads its configuration, log and
// stream port by them (a null keyword is not read).
struct DaemonKeywords {
    const char* logFile;         // log file path, e.g. "SCHEDD_LOG"; unset: <LOG>/<logName>
    const char* logName;         // file name under LOG, e.g. "SchedLog"
    const char* debugFlags;      // debug flag word, e.g. "SCHEDD_DEBUG"
    const char* maxLogSize;      // bytes, e.g. "MAX_SCHEDD_LOG"
    const char* truncLogOnOpen;  // e.g. "TRUNC_SCHEDD_LOG_ON_OPEN"
    const char* streamPort;      // e.g. "SCHEDD_STREAM_PORT"
    int defaultStreamPort;       // when the keyword is unset
};

class NetProcess {
public:
    // Process kinds: a multi-threaded daemon (a thread per listener and connection) or
    // a single-threaded program (everything on the dispatcher).
    enum ProcessKind { MULTI_THREADED = 1, SINGLE_THREADED = 2 };

    // kind: a ProcessKind (1 multi-threaded daemon, 2 single-threaded program).
    explicit NetProcess(int kind);
    virtual ~NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    // The one process object (null before construction and after destruction).
    static NetProcess* theNetProcess;

    // Runs the life of the process; answers only when start-up fails or the
    // single-threaded dispatcher runs out of work.
    virtual int main(int argc, char** argv);

    // Start-up operations, in the frame's order of virtual operations.
    virtual void startThreads();
    virtual void exit(int status);
    virtual void initialize(int argc, char** argv);
    virtual void config();
    virtual void set_sigs();
    // Around set_sigs: the program's signal set is served once it is complete.
    virtual void signalsRegistering() {}
    virtual void signalsRegistered() {}
    virtual void usage();
    virtual const char* netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char* netprocessUnixPath() { return nullptr; }
    // Owner of the stream socket at netprocessUnixPath (mode 0700): false keeps the
    // process's own user.
    virtual bool netprocessUnixOwner(uid_t&, gid_t&) { return false; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    virtual const char* myName();
    virtual const char* myDebugName() { return "zvnetprocess_debug"; }
    virtual void init_printer(int level);
    virtual void init_params();
    virtual void do_init_params() {}
    virtual void listen() {}
    virtual void handleOpenReturn() {}
    // The frame's shutdown: stops the listeners and the send queues. Idempotent.
    virtual void shutdown();

    // Options of the standard command line, after initialize.
    bool foreground() const { return foreground_; }
    const string& programName() const { return program_; }
    const string& coreDirectory() const { return core_dir_; }
    int processKind() const { return kind_; }
    bool singleThreaded() const { return kind_ == SINGLE_THREADED; }

    // Listeners. Each opens its socket and serves it (a thread per listener in the
    // multi-threaded frame). Answer 0 on success (port or path recorded in the info),
    // negative on failure after a log line. The no-argument forms use the ports and
    // paths of the virtual operations above and do nothing (answer 0) when unset.
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo* info);
    int startDgramConnectionThread();
    int startDgramConnectionThread(InetListenInfo* info);
    int startUnixConnectionThread();
    int startUnixConnectionThread(UnixListenInfo* info);
    int startUnixDgramConnectThread();
    int startUnixDgramConnectThread(UnixListenInfo* info);
    // Names the single-threaded starter uses; the same listeners.
    int enableStreamConnection(InetListenInfo* info) { return startStreamConnectionThread(info); }
    int enableUnixConnection() { return startUnixConnectionThread(); }
    int enableUnixConnection(UnixListenInfo* info) { return startUnixConnectionThread(info); }
    // Opens (binds and listens) the socket of info without serving it; 0 or negative.
    int openUnixSocket(UnixListenInfo* info);
    int openInetSocket(InetListenInfo* info);

    // Effective user switch of the calling thread: work between setEuid(uid) and
    // unsetEuid() runs as uid. Per thread on Linux (the raw system call changes only
    // the calling thread's credentials), so threads do not disturb each other.
    // Nested brackets restore in order. 0 on success, -1 (errno kept) on failure.
    static int setEuid(uid_t uid);
    static int unsetEuid();

    // The configuration lock ("Configuration").
    SemaphoreConfig& configLock() { return config_lock_; }

    // Served listeners, for shutdown and tests (owned by the frame when it made them).
    const std::vector<ListenInfo*>& listeners() const { return listeners_; }

protected:
    // Called for an accepted stream connection (fd owned by the callee) and for a
    // received datagram. Implemented by ZvNetProcess.
    virtual void acceptedConnection(FileDesc* conn, const sockaddr* peer, socklen_t len,
                                    ListenInfo* from) = 0;
    virtual void receivedDatagram(const char* buf, int len, const sockaddr* peer, socklen_t plen,
                                  ListenInfo* from) = 0;
    // Hands a listener to the serving machinery (a thread or the dispatcher).
    virtual int serveListener(ListenInfo* info);
    // Blocks until exit(); single-threaded programs run the dispatcher instead.
    virtual int serve();
    // Options the frame does not know: answer 1 when taken (advancing i past its
    // value), 0 to make initialize call usage().
    virtual int localOption(int argc, char** argv, int& i);

    void runListener(ListenInfo* info);
    int adoptListener(ListenInfo* info, bool owned);
    void blockFrameSignals();

    SemaphoreConfig config_lock_;
    Event stop_;
    std::atomic<int> exit_status_{0};
    std::atomic<int> shut_down_{0};
    int kind_;
    bool foreground_ = false;
    string program_;
    string core_dir_;
    string comm_dir_;
    std::mutex listeners_lock_;
    std::vector<ListenInfo*> listeners_;
    std::vector<ListenInfo*> owned_listeners_;
    InetListenInfo* stream_listener_ = nullptr;
    InetListenInfo* dgram_listener_ = nullptr;
    UnixListenInfo* unix_listener_ = nullptr;
    UnixListenInfo* unix_dgram_listener_ = nullptr;
};

// The multi-threaded daemon frame: command table, connection serving, signals,
// queues to the managers and the own machine.
class ZvNetProcess : public NetProcess {
public:
    explicit ZvNetProcess(int kind);
    ~ZvNetProcess() override;

    static ZvNetProcess* theZvNetProcess;

    // Command table: initCommandTable empties it; registerCommand writes one row
    // (a second registration of a number replaces the first). Numbers 1..0xffffff.
    // A daemon declares its table as a static array of rows:
    //   static const CommandRow rows[] = {{CMD_Ping, &CommandDriver<PingIn>::run, SenderRule::Anyone}, ...};
    //   registerCommands(rows);
    void initCommandTable();
    void registerCommand(const CommandRow& row);
    template <size_t N>
    void registerCommands(const CommandRow (&rows)[N]) {
        for (const CommandRow& r : rows) registerCommand(r);
    }
    // The row for number, or null when nothing is registered there.
    const CommandTableEntry* command(int number) const;

    // Sender rules (SenderRule.h), checked by the frame before a row's transaction is
    // made: true when the authenticated peer of s, from machine peer, satisfies rule.
    // why (when given) receives the reason of a refusal.
    bool senderAllowed(SenderRule rule, const ZvStream& s, Machine* peer, string* why = nullptr);
    // What the rules ask of the daemon. Defaults: the machine stanzas of the
    // configuration (this machine alone without one), no other cluster, the
    // configuration's ADMINISTRATORS (none without one) besides root.
    virtual bool isClusterMachine(Machine* m);
    virtual bool isOtherClusterCentralManager(Machine*) { return false; }
    // The JoinedClusterScheduler rule (the scheduler's: a scheduler of a joined
    // cluster); why (when given) receives the reason of a refusal. Default: nobody.
    virtual bool joinedClusterScheduler(const ZvStream& s, Machine* peer, string* why);
    // The frame's reactions to a cluster found down or up (the scheduler overrides).
    virtual void startClusterDownThread(ZvMCluster*) {}
    virtual void startClusterUpThread(ZvMCluster*) {}
    // m is a candidate host of one of the managers' failover (the ManagerCandidate rule).
    virtual bool isManagerCandidate(Machine*) { return false; }
    // The send buffer of each accepted connection's stream (0: the record stream's
    // default); a daemon whose answers are large takes a larger one, so that they
    // leave in fewer, larger writes.
    virtual unsigned inboundSendBuffer() { return 0; }
    virtual std::vector<string> administrators();
    // The uid of the cluster's administrator account (the master file's ZorvUserid),
    // -1 when it is unknown.
    virtual long daemonUserId();
    // The administrator account's uid and primary gid; false when it is unknown.
    bool daemonUser(uid_t& uid, gid_t& gid);
    // This machine, under any of its names or addresses (loopback included).
    bool isThisMachine(Machine* m);
    // m is the machine of that name: by name, or both are this machine.
    bool machineIs(Machine* m, const char* name);
    // Effective uid of the process when the frame was built (the Self rule).
    uid_t ownUid() const { return own_uid_; }

    // Signals: registerSignal(sig) makes sig reach its handler below. Call it from
    // set_sigs (on the main thread, before startThreads).
    int registerSignal(int sig);
    // Calls the handler of sig (the signal thread does this; tests may too).
    void dispatchSignal(int sig);
    virtual void handleSigquit();
    virtual void handleSigint();
    virtual void handleSigterm();
    // Default: reconfiguration, init_params under the configuration write lock.
    virtual void handleSighup();
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}

    // Managers. The addresses come from the virtual accessors (hosts by default the
    // configuration's CENTRAL_MANAGER and RESOURCE_MANAGER machines; ports none). cmChange/resdChange name a
    // new host; later queue calls go there. The queue calls take ownership of t and
    // answer 1 when it was queued, 0 when it could not be (t then gets dequeued()).
    virtual const char* negotiatorHost();
    virtual int negotiatorPort() { return 0; }
    virtual int collectorPort() { return negotiatorPort(); }
    virtual const char* resourceManagerHost();
    virtual int resourceManagerPort() { return 0; }
    virtual int queueNegotiator(OutboundTransAction* t);
    virtual int queueCollector(OutboundTransAction* t);
    virtual int queueResourceManager(OutboundTransAction* t);
    virtual void cmChange(string host);
    virtual void resdChange(string host);
    // Current central manager / resource manager host ("" when none).
    string centralManagerName();
    string resourceManagerName();

    // The machine this process runs on (registered under the host name).
    Machine* ownMachine();
    static string localHostName();

    // The configuration the process runs on; null until readConfiguration took one.
    ZvConfig* configuration() const { return config_.get(); }
    // Reads the configuration from the configurator's segment (ZvConfigReader). At
    // start-up a configuration that cannot be read ends the process: the reason is
    // logged and exit(1) runs, so a daemon never serves on built-in defaults. At
    // reconfiguration the current configuration stays when the new one cannot be read,
    // and why is logged. 1 when a new configuration was taken (and made current), else 0.
    int readConfiguration(bool reconfig);

    // ---- daemon scaffolding (DaemonConfig.cpp) --------------------------------------
    // The daemon's keywords; null (the default): the frame reads no configuration.
    virtual const DaemonKeywords* daemonKeywords() { return nullptr; }
    // With keywords: config() loads the configuration and opens the log before
    // init_params; init_params at a reconfiguration reloads and reopens them first.
    void config() override;
    void init_params() override;
    // True once config() has run: init_params is then a reconfiguration.
    bool configured() const { return configured_; }
    // readConfiguration, then the manager hosts from the configuration (cmChange /
    // resdChange when they changed). 1 when a new configuration was taken.
    int loadConfiguration(bool reconfig);
    // Takes c as the configuration (a tool or test that read it itself): made
    // current, manager hosts taken from it.
    void setConfiguration(std::unique_ptr<ZvConfig> c);
    // Typed global settings of the local cluster. The keyword table gives the default:
    // numbers and booleans take it when unset or not of the type, also without a
    // configuration (0 or false for a keyword without a row); configString answers
    // the setting as it is (the table's default when unset, "" without a
    // configuration), configStringOrDefault the table's default also when that is
    // empty. Numbers are decimal or 0x hexadecimal, the whole text ("010" is 10);
    // booleans "true", "yes", "1", "on" or "false", "no", "0", "off" (any case); lists
    // split at blanks and commas.
    int configInt(const char* key) const;
    int64_t configInt64(const char* key) const;
    string configString(const char* key) const;
    string configStringOrDefault(const char* key) const;
    bool configBool(const char* key) const;
    std::vector<string> configList(const char* key) const;
    // The same with the caller's fallback in place of the table's default: for a
    // default computed at run time (a port that defaults to another setting's).
    int configInt(const char* key, int fallback) const;
    int64_t configInt64(const char* key, int64_t fallback) const;
    string configString(const char* key, const char* fallback) const;
    bool configBool(const char* key, bool fallback) const;
    // The first machine stanza whose keyword is true ("" when none or no configuration).
    string configuredMachineWith(const char* keyword) const;
    // The manager candidates of a machine keyword, in order: the stanzas whose value
    // is true, then those whose value is alternate, each in file order.
    std::vector<string> configuredCandidates(const char* keyword) const;
    // Log settings by the keywords: <LOG>/<logName> (LOG default /var/log/zorv), the
    // debug word with D_ALWAYS (D_DEFAULT_FLAGS when unset), 64 MiB, no truncation.
    virtual void form_logfilename(string& out);
    virtual uint64_t get_debugflags();
    virtual int64_t get_max_log_size();
    // The log's in-memory buffer limit in bytes (0: the log keeps no buffer).
    virtual int64_t get_max_logbuffer_size();
    virtual int get_trunc_on_open();
    // Opens the log by the settings above and makes it the default printer. At a
    // reconfiguration the open log takes the new flags and size, and is replaced only
    // when its name changed. A log that cannot be opened keeps the current one.
    void openLog(bool reconfig);
    // Stream port by the keywords (0 without keywords).
    int netprocessStreamPort() override;
    // mkdir -p; 0 when the directory exists afterwards.
    static int makeDirectories(const string& path, mode_t mode);

    // Communication directory (-c), "" when none was given.
    virtual const string& commDirectory() { return comm_dir_; }
    virtual void cmRecovery(string, int) {}
    virtual void regmgrRecovery(string, int) {}
    virtual void check_orphan() {}

    // Serving one accepted stream: authentication, then transactions until the end
    // of transmission, a failed transaction, an unknown command, the idle limit or the
    // peer closes. Runs on the calling thread; takes ownership of stream.
    void serveConnection(NetRecordStream* stream, int fd, ListenInfo* from);
    // The same after the hand-shake, for a peer that the connection gate admitted.
    // In a single-threaded program the connection waits in the dispatcher between
    // transactions (a peer that keeps its connection open stops nothing); the call
    // returns then and the rest is served when the peer sends again.
    void serveAuthenticated(NetRecordStream* stream, const zv::PeerIdentity& who, ListenInfo* from);
    // The listener whose connection carries the running transaction (null outside one).
    static ListenInfo* transactionListener();

    // Connection limits (ConnectionGate.h): taken from the configuration's
    // CONNECTION_IDLE_LIMIT, MAX_HANDSHAKES, MAX_CONNECTIONS and MAX_USER_CONNECTIONS
    // each time one is read; programs without a configuration set them.
    void setConnectionLimits(const zv::ConnectionLimits& l);
    zv::ConnectionLimits connectionLimits() const;

    // The TLS set of the process (SslSecurity.h), null when it has none. Set once,
    // before a TLS listener (type 4) is opened; the frame owns it for the rest of the
    // process. Null destroys the one held (before any TLS listener exists).
    SslSecurity* sslSecurity() const { return ssl_security_.get(); }
    void setSslSecurity(std::unique_ptr<SslSecurity> s);

protected:
    void acceptedConnection(FileDesc* conn, const sockaddr* peer, socklen_t len, ListenInfo* from) override;
    void receivedDatagram(const char* buf, int len, const sockaddr* peer, socklen_t plen,
                          ListenInfo* from) override;
    // Checks, decodes and runs one datagram (a worker thread; the dispatcher in
    // single-threaded programs).
    void serveDatagram(const char* buf, int len, const sockaddr* peer, socklen_t plen, ListenInfo* from);
    // The credential check and header of a datagram (any thread); what runs its command
    // (in arrival order), or empty when it was refused.
    std::function<void()> checkDatagram(const char* buf, int len, const sockaddr* peer, socklen_t plen,
                                        ListenInfo* from);
    // Builds the queue to host:port; single-threaded programs make synchronous ones.
    // slots: the kept queues of one manager, [0] stream and [1] datagram.
    virtual int sendTo(MachineQueue** slots, const char* host, int port, OutboundTransAction* t,
                       const char* what);
    void startSignalThread();
    void signalsRegistering() override;
    void signalsRegistered() override;
    void applyConnectionLimits();
    void signalLoop();
    void dropManagerQueues(bool cm, bool resd);
    void handOverQueued(MachineQueue* from, MachineQueue** slots, int k, const string& host, int port);
    // Checks the row's rule for one arrived command; logs and counts a refusal.
    bool admitSender(const CommandTableEntry& e, int number, ZvStream& s, Machine* peer);
    // One served connection between its transactions.
    struct ServedConnection {
        NetRecordStream* stream;
        Machine* peer;
        ListenInfo* from;
        int served;
        bool resumed;      // the dispatcher found the connection readable
        bool fromNetwork;  // a TCP peer (its machine names the sender)
    };
    // Serves c's transactions until the end; deletes c unless it waits (single-threaded).
    void serveTransactions(ServedConnection* c);
    // Single-threaded programs: lets fd wait for c's next transaction in the dispatcher
    // (true), which then calls serveTransactions(c). False: read it on this thread.
    virtual bool awaitNextTransaction(int, ServedConnection*) { return false; }

    std::vector<CommandTableEntry> commands_;
    mutable std::mutex commands_lock_;
    sigset_t registered_{};
    bool signal_thread_started_ = false;
    bool holding_signals_ = false;
    std::mutex managers_lock_;
    string cm_name_;
    bool cm_set_ = false;
    string resd_name_;
    bool resd_set_ = false;
    MachineQueue* negotiator_queue_[2] = {};
    MachineQueue* collector_queue_[2] = {};
    MachineQueue* resd_queue_[2] = {};
    Machine* own_machine_ = nullptr;
    uid_t own_uid_;
    std::unique_ptr<ZvConfig> config_;
    std::unique_ptr<SslSecurity> ssl_security_;
    std::unique_ptr<zv::ConnectionGate> gate_;
    std::unique_ptr<zv::DatagramWorkers> datagrams_;
    std::atomic<int> idle_ms_{0};
    bool configured_ = false;
    string config_cm_host_;
    string config_resd_host_;
    Printer* log_printer_ = nullptr;

private:
    void takeManagerHosts();
};
