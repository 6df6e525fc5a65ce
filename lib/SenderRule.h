// Who may send an inbound command. Each row of a daemon's command table carries one
// rule; the frame checks it once, against the connection's authenticated peer (uid
// and machine), before the row's transaction is created. A refused command never
// runs: the frame logs the refusal and the connection goes on with the next command.
#pragma once

enum class SenderRule : int {
    // Any authenticated peer.
    Anyone = 0,
    // A daemon of this cluster: root on a machine of the cluster's configuration.
    ClusterDaemon,
    // The current central manager: a daemon of the cluster (root) on the central
    // manager's host, not any user there.
    CentralManager,
    // The central manager of this cluster or of another cluster of the multicluster
    // configuration (root there); a transaction may narrow it further in its filter.
    AnyCentralManager,
    // An administrator by authenticated uid: root or a user of the configuration's
    // administrator list.
    Administrator,
    // The master of this machine: root on this machine.
    LocalMaster,
    // A machine of the step the command is about: the frame admits a daemon of the
    // cluster, then the transaction's stepSenderFilter, which knows the step, decides.
    StepMachine,
    // A starter on a machine of the step: as StepMachine, but from root or the
    // cluster's administrator account (ZorvUserid), as whom starters talk.
    StepStarter,
    // This daemon itself: its own user on its own machine.
    Self,
    // The master of this machine or this daemon itself (commands that both send).
    LocalMasterOrSelf,
    // A starter of this machine: root or the cluster's administrator account
    // (ZorvUserid), as whom the starters talk to their node daemon, on this machine.
    LocalStarter,
    // The master (root) of this machine or of a candidate host of a manager's failover
    // (ZvNetProcess::isManagerCandidate); the transaction narrows it to its manager.
    ManagerCandidate,
    // A scheduler of a joined cluster: over a secure connection, a peer whose
    // certificate is authorized; otherwise root on an inbound or outbound scheduler
    // host of a joined cluster. Transactions narrow it to the cluster they name.
    JoinedClusterScheduler,
};

// "anyone", "a daemon of the cluster", ... for log lines.
const char* senderRuleText(SenderRule rule);
// True for the rules a TLS peer (another cluster's scheduler, known by its
// certificate and address, without a uid) can satisfy; every other row is refused on
// a TLS connection before its rule is looked at.
bool senderRuleTakesTls(SenderRule rule);

namespace zv {
// The rule the frame admitted the calling thread's current command under; Anyone
// outside a frame (a transaction run directly by a test or a tool).
SenderRule currentSenderRule();

// Sets the current rule for the life of the object (the frame, around one command).
class SenderRuleScope {
public:
    explicit SenderRuleScope(SenderRule rule);
    ~SenderRuleScope();
    SenderRuleScope(const SenderRuleScope&) = delete;
    SenderRuleScope& operator=(const SenderRuleScope&) = delete;

private:
    SenderRule previous_;
};
}  // namespace zv
