#include "ControlAccounting.h"

#include <pwd.h>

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

void ControlAccountingCommand::do_command() {
    int control = 0;
    stream->decode();
    if (!stream->route(control)) {
        result = 0;
        return;
    }
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    if (control) {
        dprintfx(D_ALWAYS, "Request received to resume accounting\n");
        d->job_accounting = true;
    } else {
        dprintfx(D_ALWAYS, "Request received to disable accounting\n");
        d->job_accounting = false;
    }
}

void ControlReservationAccountingCommand::do_command() {
    int control = 0;
    stream->decode();
    if (!stream->route(control)) {
        result = 0;
        return;
    }
    ZmDaemon* d = ZmDaemon::theZmDaemon;
    if (control) {
        dprintfx(D_ALWAYS, "Request received to resume reservation accounting\n");
        d->reservation_accounting = true;
    } else {
        dprintfx(D_ALWAYS, "Request received to disable reservation accounting\n");
        d->reservation_accounting = false;
    }
}
