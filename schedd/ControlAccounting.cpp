/*
 * Turns job or reservation accounting on or off from one value read off the stream. Both commands
 * run through controlSwitch, which decodes the value, sets one bit in the daemon and answers the
 * sender. The commands differ only in that bit and their log texts, and its return value becomes
 * the transaction's result.
 */
#include "ControlAccounting.h"

#include <atomic>

#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

// routeError is used as a format string with the function name as its argument, so it must keep
// exactly one %s; the other texts are printed as plain data.
struct Switch {
    const char* arrival;
    const char* routeError;
    const char* resumed;
    const char* disabled;
};

const Switch kJob = {"@@@ ControlAccounting\n",
                     "%s: Error routing control value for ControlAccountingCommand",
                     "Request received to resume accounting\n", "Request received to disable accounting\n"};
const Switch kReservation = {"@@@ ControlReservationAccounting\n",
                             "%s: Error routing control value for ControlReservationAccountingCommand",
                             "Request received to resume reservation accounting\n",
                             "Request received to disable reservation accounting\n"};

// Reads one element: an integer sets (non-zero) or clears the switch, anything else
// leaves it. The sender gets 1 unless the value could not be read. 1 answered, 0 not.
int controlSwitch(ZvStream& s, ZmDaemon& d, int bit, const Switch& w, const char* fn) {
    dprintfx(D_TRANSARRIVAL, "%s", w.arrival);
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        // A failed decode can still leave an element behind, so it is released here before the
        // early return.
        if (e) e->deallocate();
        dprintfx(D_ALWAYS, w.routeError, fn);
        return 0;
    }
    // For kReservation, a received 5 ends in setAccounting(0x8, true) and a received 0 in
    // setAccounting(0x8, false).
    if (e->sub_type() == ZV_INT) {
        bool on = e->to_int() != 0;
        dprintfx(D_ALWAYS, "%s", on ? w.resumed : w.disabled);
        d.setAccounting(bit, on);
    }
    s.encode();
    int one = 1;
    if (s.route(one)) s.endofrecord(TRUE);
    e->deallocate();
    return 1;
}

}  // namespace

void ControlAccountingCommand::do_command() {
    result = controlSwitch(*stream, *ZmDaemon::of(opaque), 0x1, kJob,
                           "virtual void ControlAccountingCommand::do_command()");
}

void ControlReservationAccountingCommand::do_command() {
    result = controlSwitch(*stream, *ZmDaemon::of(opaque), 0x8, kReservation,
                           "virtual void ControlReservationAccountingCommand::do_command()");
}
