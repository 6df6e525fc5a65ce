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
#include <memory>
#include <mutex>
#include <vector>

#include "SenderRule.h"
#include "base/zvstring.h"
#include "frame/ListenInfo.h"
#include "frame/SemaphoreConfig.h"
#include "sync/Event.h"

class FileDesc;
class Machine;
class MachineQueue;
class NetRecordStream;
class OutboundTransAction;
class ZvStream;
class ZvConfig;

typedef int (*CommandRunFcn)(ZvStream&, Machine*, void*);

// One row of a daemon's inbound command table, as the daemon declares it: the command
// number (its printable name comes from the command table, commands.def), the run
// function (CommandDriver<CMD>::run) and who may send the command.
struct CommandRow {
    int number;
    CommandRunFcn run;
    SenderRule sender;
};

// The frame's entry for one command number.
struct CommandTableEntry {
    string name;
    CommandRunFcn run = nullptr;
    SenderRule sender = SenderRule::Anyone;
};

class NetProcess {
public:
    // kind: 1 multi-threaded daemon, 2 single-threaded program.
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
    virtual void usage();
    virtual const char* netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char* netprocessUnixPath() { return nullptr; }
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
    virtual void acceptedConnection(FileDesc* conn, const sockaddr* peer, socklen_t len, ListenInfo* from) = 0;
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
    // What the rules ask of the daemon; its configuration answers. Default: the
    // cluster is this machine alone, no other cluster, no administrator but root.
    virtual bool isClusterMachine(Machine* m);
    virtual bool isOtherClusterCentralManager(Machine*) { return false; }
    virtual std::vector<string> administrators() { return {}; }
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

    // Managers. The addresses come from the virtual accessors, which a daemon
    // overrides from its configuration (defaults: none). cmChange/resdChange name a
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

    // Communication directory (-c), "" when none was given.
    virtual const string& commDirectory() { return comm_dir_; }
    virtual void cmRecovery(string, int) {}
    virtual void regmgrRecovery(string, int) {}
    virtual void check_orphan() {}

    // Serving one accepted stream: authentication, then transactions until the end
    // of transmission, a failed transaction, an unknown command or the peer closes.
    // Runs on the calling thread; takes ownership of stream.
    void serveConnection(NetRecordStream* stream, int fd, ListenInfo* from);

protected:
    void acceptedConnection(FileDesc* conn, const sockaddr* peer, socklen_t len, ListenInfo* from) override;
    void receivedDatagram(const char* buf, int len, const sockaddr* peer, socklen_t plen, ListenInfo* from) override;
    // Builds the queue to host:port; single-threaded programs make synchronous ones.
    // slots: the kept queues of one manager, [0] stream and [1] datagram.
    virtual int sendTo(MachineQueue** slots, const char* host, int port, OutboundTransAction* t, const char* what);
    void startSignalThread();
    void signalLoop();
    void dropManagerQueues(bool cm, bool resd);
    // Checks the row's rule for one arrived command; logs and counts a refusal.
    bool admitSender(const CommandTableEntry& e, int number, ZvStream& s, Machine* peer);

    std::vector<CommandTableEntry> commands_;
    mutable std::mutex commands_lock_;
    sigset_t registered_{};
    bool signal_thread_started_ = false;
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
};
