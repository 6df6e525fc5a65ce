// Answers the protocol version of the calling thread's peer machine to the encoders
// that write older forms. Installed the first time a thread records its peer.
#include <atomic>
#include <mutex>

#include "net/Machine.h"
#include "route/PeerVersion.h"
#include "stream/ZvStream.h"

int zv_machine_peer_version() {
    Machine* m = zv_current_peer();
    return m ? m->getLastKnownVersion() : ZV_PROTOCOL_VERSION;
}

void zv_install_peer_source() {
    static std::once_flag once;
    std::call_once(once, [] { zv_set_peer_version_source(zv_machine_peer_version); });
}
