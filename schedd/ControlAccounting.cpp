#include "ControlAccounting.h"

#include <pwd.h>

#include <atomic>
#include <vector>

#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "stream/ZvStream.h"

int ControlAccountingCommand::commandFilter() {
    if (!stream->peer_authenticated) return 1;
    if (stream->peer_uid == 0) return 0;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(stream->peer_uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return 1;
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    if (!d) return 1;
    for (const string& a : d->administrators())
        if (a == found->pw_name) return 0;
    dprintfx(D_ALWAYS, "%s: %s is not an administrator; accounting control refused.\n", d->myName(), found->pw_name);
    return 1;
}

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
    result = readSwitch(*stream, ZmDaemon::theZmDaemon->job_accounting, "Request received to resume accounting\n",
                        "Request received to disable accounting\n");
}

void ControlReservationAccountingCommand::do_command() {
    result = readSwitch(*stream, ZmDaemon::theZmDaemon->reservation_accounting,
                        "Request received to resume reservation accounting\n",
                        "Request received to disable reservation accounting\n");
}
