// The outbound transaction to a configuration server (the master's configuration
// service): the servers to try, in order, and the count of sends made. deliver()
// sends on the calling thread (one connection per attempt, MUNGE-authenticated) and
// moves to the next server after each failed send. Single-threaded use.
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

class Machine;

class ZvConfigOutboundTx : public OutboundTransAction {
public:
    // Configuration service port used when none is configured.
    static constexpr int DEFAULT_SERVICE_PORT = 9601;
    // Sender daemon type of the configurator in route words.
    static constexpr int CONFIGURATOR_DAEMON = 13;

    // The attempt limit starts at the number of servers: each is tried once.
    ZvConfigOutboundTx(int command, SocketType type, const std::vector<string>& servers);
    ~ZvConfigOutboundTx() override;

    // The first server's machine (sends made so far are forgotten), or null when the
    // list is empty. getNextServer: the following server, going round the list while
    // attempts remain; null when the limit is reached or there is no server.
    Machine* getFirstServer();
    Machine* getNextServer();
    const string& currentServer() const { return current_; }
    int serverCount() const { return static_cast<int>(servers_.size()); }

    int attempts() const { return attempts_; }
    int attemptLimit() const { return limit_; }
    void setAttemptLimit(int limit) { limit_ = limit; }

    // Sends until one server takes the transaction (its result nonzero) or the
    // servers or attempts run out. 1 when delivered, 0 otherwise. The caller holds a
    // reference across the call.
    int deliver(int port);

    // A failed send ends that connection; deliver picks the next server.
    int reInit(int) override { return 0; }

private:
    std::vector<string> servers_;
    size_t next_ = 0;
    string current_;
    int attempts_ = 0;
    int limit_;
};
