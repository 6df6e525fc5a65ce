/*
 * Passes a machine's protocol version from one daemon to another. The sender routes the version,
 * then the name, and ends the record; the receiver reads them in that same order and stores the
 * version on the Machine found by name. Both do_command methods must keep this order.
 */
#include "net/ProtocolReset.h"

#include "base/dprintf.h"
#include "cmds/FrameCmds.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

void InProtocolResetCommand::do_command() {
    stream->decode();
    // An empty name counts as a failed read, so no Machine is looked up or changed for it.
    if (!stream->route(protocol_version) || !stream->route(machine_name) || machine_name.length() == 0) {
        dprintfx(D_ALWAYS, "ProtocolReset: Cannot receive the protocol version and machine name.\n");
        result = 0;
        return;
    }
    Machine* m = Machine::get_machine(machine_name.c_str());
    m->setVersion(protocol_version);
    dprintfx(D_FULLDEBUG, "ProtocolReset: %s now speaks protocol %d.\n", machine_name.c_str(),
             protocol_version);
    result = 1;
}

OutProtocolResetCommand::OutProtocolResetCommand(const string& machine, int version)
    : OutboundTransAction(CMD_ProtocolReset, ZV_STREAM_SOCKET),
      machine_name(machine),
      protocol_version(version) {}

void OutProtocolResetCommand::do_command() {
    int v = protocol_version;
    string name = machine_name;
    result = stream->route(v) && stream->route(name) && stream->endofrecord(TRUE) ? 1 : 0;
    ++sent_;
}
