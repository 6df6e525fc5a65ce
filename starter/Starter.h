// Zorv_starter: the per-step process that the node daemon starts as root. One
// single-threaded Starter object carries the process: options and the start-up exit
// statuses, the protocol and communication-directory checks, its sockets in the
// communication directory (the node daemon socket, the hand-over socket), the first
// transaction to the node daemon (the step, or the prestarted announcement), the
// signals, the orphan check of a prestarted starter and the core-dump handlers.
#pragma once

#include <sys/types.h>

#include "frame/SingleThread.h"
#include "model/Job.h"

class OutboundTransAction;

class JobMgr;

class Starter : public ZvSingleNetProcess {
public:
    // Node daemon starter protocol this starter speaks.
    static constexpr int kProtocol = 213;
    // Outcome of the last transaction handed to the node daemon route.
    enum return_code { TRANSMIT_NONE = 0, TRANSMIT_FAILED = 1, TRANSMIT_FALLBACK = 2 };

    explicit Starter(int kind = 2);
    ~Starter() override;

    static Starter* theStarter;
    // Log prefix: "<first part of the job id>.<job number>.<step number>" once the
    // job is known, empty before.
    static string step_id;

    // ---- frame overrides
    void initialize(int argc, char** argv) override;
    void config() override;
    void init_printer(int level) override;
    void set_sigs() override;
    void startThreads() override;
    void exit(int status) override;
    void usage() override;
    const char* myName() override { return "Zorv_starter"; }
    const char* netprocessUnixPath() override { return startdSocketPath.c_str(); }
    const DaemonKeywords* daemonKeywords() override;
    void form_logfilename(string& name) override;
    void check_orphan() override;

    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;

    // ---- start-up and the job
    // Switches the effective group and user to the administrator; failures are logged.
    virtual void init_userid();
    // The node daemon gave a prestarted starter its job (JobStepCmd). Takes a reference.
    void assignJob(Job* job);
    // Makes the log prefix and the job manager for the received job.
    void processJob();
    // The step's job manager; null until the step has one (it never goes away).
    JobMgr* jobManager = nullptr;
    // The limit dispatcher (JobLimit 78): even kinds hard, odd kinds soft, above 5 ignored.
    void jobLimitExceeded(int kind);
    // Children's ends, from the dispatcher (SIGCHLD).
    static void childrenEnded(void*);

    // ---- sockets (StarterSockets.cpp)
    // The one route to the node daemon: its Unix socket, then its stream port.
    // TRANSMIT_FAILED when the transaction failed for good, else TRANSMIT_NONE.
    return_code enqueueToStartd(OutboundTransAction* tx);
    // Opens the hand-over socket "<COMM>/.<pid>_pos_sun"; 0, or 1 with error set.
    int enableBaseUnixSocket(string& error);
    // Opens the MPICH master's listen port (any free port) and serves it; the port,
    // or a negative value when it cannot be opened.
    int enableMasterListenSocket(InetListenInfo* info);
    static void baseUnixSocketReady(void* info);
    // Serves one connection of the hand-over socket: a 4-byte command, one descriptor.
    void startBaseUnixConnection(UnixListenInfo* info);
    void receiveOpenSocket(int fd, int command);

    // Opens the step's child socket "<COMM>/.<step id>_child_sun", owned by the job's
    // user; 0, or 1 with error set.
    int childListenSocket(Step* step, string& error);

    // The listener the command being served arrived on.
    enum ListenerKind { NO_LISTENER = 0, NODE_DAEMON_SOCKET, CHILD_SOCKET, MASTER_PORT };
    ListenerKind servingListener() const;
    static const char* listenerText(ListenerKind k);
    // The job's owner (from its credential), -1 when not known.
    int jobOwnerUid() const;

    // ---- signals and timers (StarterSignals.cpp)
    void enableOrphanTimer();
    void cancelOrphanTimer();
    void setCoreDumpHandlers();
    void reportCommDirError();

    // ---- state
    // The configured communication directory ("COMM"); socket paths are built from it.
    const string& commDirectory() override { return configuredCommDir; }
    const string& baseName() const { return baseName_; }
    Job* job = nullptr;  // owned (one reference)
    string protocolText;
    string stepIdText;
    string commDirArg;  // -c as the node daemon passed it
    int recoveryMode = 0;
    int networkCount = -1;
    return_code transmitResult = TRANSMIT_NONE;
    string logFileName;
    string configuredCommDir;
    string startdSocketPath;
    UnixListenInfo handOverListenInfo;
    UnixListenInfo childListenInfo;
    string childSocketPath;
    // Administrator identity (filled by init_userid).
    uid_t adminUid = 0;
    gid_t adminGid = 0;
    string adminUser;
    string adminGroup;
    string adminHome;
    // Parent when the process started: a changed parent means the node daemon is gone.
    pid_t startParent = 0;

private:
    // The node daemon route: its Unix socket, or its stream port once the socket
    // route gave up. Runs tx to completion before it returns.
    void queueLocalStartd(OutboundTransAction* tx);
    static void orphanTimerFired(void* self);

    string baseName_;
    InetListenInfo* masterListenInfo_ = nullptr;
    int orphanTimer_ = -1;
    bool localStartdDisabled_ = false;
};
