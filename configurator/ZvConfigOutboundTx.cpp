/*
 * Offers one transaction to a list of configuration servers in turn, each over its own queue,
 * until one accepts it or the attempt limit stops the walk.
 */
#include "ZvConfigOutboundTx.h"

#include "base/dprintf.h"
#include "frame/SingleThread.h"
#include "net/Machine.h"

ZvConfigOutboundTx::ZvConfigOutboundTx(int command, SocketType type, const std::vector<string>& servers)
    : OutboundTransAction(command, type), servers_(servers), limit_(static_cast<int>(servers.size())) {
    senderType = CONFIGURATOR_DAEMON;
    receiverType = ZV_ROUTE_MASTER;
}

ZvConfigOutboundTx::~ZvConfigOutboundTx() = default;

Machine* ZvConfigOutboundTx::getFirstServer() {
    attempts_ = 0;
    next_ = 0;
    return getNextServer();
}

Machine* ZvConfigOutboundTx::getNextServer() {
    if (servers_.empty() || attempts_ >= limit_) return nullptr;
    // The modulo wraps round the list: with 2 servers and a limit of 5 the indexes are 0, 1, 0, 1,
    // 0.
    current_ = servers_[next_ % servers_.size()];
    ++next_;
    return Machine::get_machine(current_.c_str());
}

int ZvConfigOutboundTx::deliver(int port) {
    if (port <= 0) port = DEFAULT_SERVICE_PORT;
    for (Machine* m = getFirstServer(); m; m = getNextServer()) {
        // Counted before the send, so a failed send also uses up an attempt.
        ++attempts_;
        SynchronousQueue q(current_.c_str(), port, socketType());
        if (q.send(this, m)) return 1;
        dprintfx(D_CONFIG, "%s: %s was not delivered to %s port %d.\n", __PRETTY_FUNCTION__,
                 transaction_name(command), current_.c_str(), port);
    }
    return 0;
}
