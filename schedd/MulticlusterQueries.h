// Remote queries at the target cluster's inbound scheduler: machines (32), clusters
// (18) and classes (119) asked of the central manager, jobs (31) of the central
// manager or a named scheduler or listed by "zvq -s", and the multicluster
// description (141) of a scheduler of this cluster. Each answer goes back as return
// data to the issuing cluster's forwarding scheduler (RemoteReturnCmd 136); a peer
// that does not answer is tried again up to the query's limit, then a give-up reply
// (rc -9) goes back. QueryMClusterCmd (141) is also served here.
#pragma once

#include <functional>

#include "MulticlusterRemote.h"

// Passes a query on by its orig_cmd; answers the acknowledgement to send (0 or -1),
// or calls ackNow itself first when the answer follows on this thread (the listing,
// an unknown scheduler host).
int passRemoteQuery(ZmDaemon& d, const RemoteCommandPtr& c, const std::function<void()>& ackNow);

// One query to its peer, the answer as return data.
class RemoteQueryOutboundTransaction : public OutboundTransAction {
public:
    // command: 32, 18, 119, 31 or 141.
    RemoteQueryOutboundTransaction(ZmDaemon& d, RemoteCommandPtr c, int command, int limit);
    void do_command() override;
    int reInit(int attempts) override;

    int attempts = 0;
    int attempt_limit;
    int transaction_rc = 0;
    string collected_messages;

private:
    // The answer read into data; false (with the failing part named) on a failure.
    bool readAnswer(ReturnData& data, string& part);
    void reply(const ReturnDataPtr& data);
    string peerName() const;
    ZmDaemon& d_;
    RemoteCommandPtr c_;
};

// QueryMClusterCmd (141): the number of cluster descriptions, then the local one,
// the remote ones and the version text.
class QueryMClusterCmdInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// "<BIN>/zvq -s <ids>" as the administrator, without a shell, one argument word per
// id. 0 when it ran (output: what it wrote, standard output then standard error),
// non-zero with the error text in output.
int zvqsProcess(ZmDaemon& d, const std::vector<string>& ids, const string& cluster, string& output);

// The cluster's user mapper exit: the mapped name (first line of its output); 0
// mapped, -1 failed (message set). Any non-zero exit or a signal fails.
int remoteUserMapper(ZmDaemon& d, const string& user, const string& cluster, string& mapped, string& message);

// RemoveMovedJob (144) ordered by a move's completing return data.
void orderMovedJobRemoval(ZmDaemon& d, const ReturnData& data);

// The remote form of a checkpoint order (94): this word, then the remote command.
constexpr int kRemoteCkptOrderMarker = 1035183;
