#include "ControlAccounting.h"

#include <atomic>

#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

namespace {
// Reads the control value and sets or clears the switch; 0 when the value cannot be read.
int readSwitch(ZvStream& s, std::atomic<bool>& value, const char* resumed, const char* disabled) {
    int control = 0;
    s.decode();
    if (!s.route(control)) return 0;
    dprintfx(D_ALWAYS, "%s", control ? resumed : disabled);
    value = control != 0;
    return 1;
}
}  // namespace

void ControlAccountingCommand::do_command() {
    result = readSwitch(*stream, ZmDaemon::of(opaque)->job_accounting, "Request received to resume accounting\n",
                        "Request received to disable accounting\n");
}

void ControlReservationAccountingCommand::do_command() {
    result = readSwitch(*stream, ZmDaemon::of(opaque)->reservation_accounting,
                        "Request received to resume reservation accounting\n",
                        "Request received to disable reservation accounting\n");
}
