/*
 * Runs the configurator's side of two exchanges with a configuration server. Fetching the raw
 * configuration sends an empty request, turns the stream round, and reads an acknowledgement; only
 * on 0 do a count and that many buffers follow, stored in the caller's object. Deregistering sends
 * its request and waits for no answer. In both, setting result to 0 marks the attempt as failed,
 * while returning without touching it lets the exchange count as delivered.
 */
#include "ConfigServerTx.h"

#include "base/dprintf.h"
#include "cmds/ConfigCmds.h"
#include "stream/ZvStream.h"

RawConfigOutboundConfiguratorTx::RawConfigOutboundConfiguratorTx(ZvConfig::Buffers& buffers,
                                                                 const std::vector<string>& servers)
    : ZvConfigOutboundTx(CMD_RawCfgCmd, ZV_STREAM_SOCKET, servers), buffers_(buffers) {}

RawConfigOutboundConfiguratorTx::~RawConfigOutboundConfiguratorTx() = default;

void RawConfigOutboundConfiguratorTx::do_command() {
    const char* peerName = currentServer().c_str();
    // The request has no body of its own here: ending the record is what sends it. The stream can
    // be switched to decoding only after that.
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", __PRETTY_FUNCTION__, peerName);
        result = 0;
        return;
    }
    dprintfx(D_CONFIG, "%s: ConfigStats transaction sent.\n", __PRETTY_FUNCTION__);
    stream->decode();
    int ack = 0;
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", __PRETTY_FUNCTION__, peerName);
        result = 0;
        return;
    }
    // Stored only once it has been read in full, so after a failed receive the field keeps its
    // earlier value.
    acknowledgement = ack;
    dprintfx(D_CONFIG, "%s: ConfigStats acknowledgement, %d, received.\n", __PRETTY_FUNCTION__, ack);
    if (ack == -1) {
        // Delivered: no other server is asked, and the buffers stay empty.
        dprintfx(D_ALWAYS, "%s Zorvane on %s is not configured to use a database.\n", __PRETTY_FUNCTION__,
                 peerName);
        return;
    }
    if (ack == -2) {
        dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n",
                 __PRETTY_FUNCTION__, peerName);
        result = 0;
        return;
    }
    // Other nonzero answers end the exchange without marking it failed; no count follows them, so
    // reading on would wait for data that is not announced.
    if (ack != 0) return;

    int count = 0;
    if (!stream->route(count)) {
        dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", __PRETTY_FUNCTION__, peerName);
        result = 0;
        return;
    }
    dprintfx(D_CONFIG, "%s Receiving count of raw buffers = %d from %s.\n", __PRETTY_FUNCTION__, count,
             peerName);
    // The count must match before anything is resized or read, so a wrong number from the server
    // never sets the size of buffers_. The buffers keep their earlier contents and result is left
    // as it was.
    if (count != ZvConfig::RAW_BUFFERS) {
        dprintfx(D_ALWAYS, "%s: Received %d raw buffers from %s; expected %d.\n", __PRETTY_FUNCTION__, count,
                 peerName, static_cast<int>(ZvConfig::RAW_BUFFERS));
        return;
    }
    if (static_cast<int>(buffers_.size()) != count) buffers_.resize(static_cast<size_t>(count));
    for (auto& b : buffers_) {
        std::vector<char> bytes;
        if (!stream->routeBytes(bytes)) {
            dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", __PRETTY_FUNCTION__, peerName);
            // Clears the buffers already filled too, so the caller never finds a mix of received
            // and missing ones. If the third fails, the first two are emptied again.
            for (auto& c : buffers_) c.clear();
            result = 0;
            return;
        }
        b.assign(bytes.begin(), bytes.end());
        dprintfx(D_CONFIG, "%s: Received raw buffer from %s.\n", __PRETTY_FUNCTION__, peerName);
    }
}

DeregisterHostTx::DeregisterHostTx(const std::vector<string>& servers)
    : ZvConfigOutboundTx(CMD_DeregisterHostCmd, ZV_STREAM_SOCKET, servers) {}

DeregisterHostTx::~DeregisterHostTx() = default;

// Success here means only that the request was sent; nothing is read back, so a refusal by the
// server would not show.
void DeregisterHostTx::do_command() {
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", __PRETTY_FUNCTION__,
                 currentServer().c_str());
        result = 0;
        return;
    }
    dprintfx(D_CONFIG, "%s: DeregisterHostTx transaction sent to %s.\n", __PRETTY_FUNCTION__,
             currentServer().c_str());
}
