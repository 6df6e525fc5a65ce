/*
 * Serves both switch commands with one transaction, told apart by the routed command number. The
 * request's element is decoded and freed, the switch is set, and the stream is then turned round
 * to send the answer. Printing is a state of the process's default printer, while saving is the
 * atomic flag g_save_logs, which saveLogs() can read from another thread without a lock.
 */
#include "frame/LogSwitches.h"

#include <atomic>

#include "CommandDriver.h"
#include "RouteWord.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "cmds/FrameCmds.h"
#include "frame/NetProcess.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace zv {

namespace {

std::atomic<bool> g_save_logs{true};

class LogSwitchIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int number = zv_route_command(stream->route_flag);
        dprintfx(D_TRANSARRIVAL, "@@@ %s\n", number == CMD_EnableLogs ? "EnableLogs" : "EnableSavelogs");
        stream->decode();
        Element* e = nullptr;
        // Without a value neither switch moves and no answer is sent.
        if (!Element::route_decode(*stream, e) || !e) {
            dprintfx(D_ALWAYS, "Error routing control value for %s\n", transaction_name(number));
            result = 0;
            return;
        }
        int on = e->to_int() != 0 ? 1 : 0;
        e->deallocate();
        if (number == CMD_EnableLogs) {
            if (Printer* p = Printer::getDefPrinter()) {
                // The closing line is printed before printing goes off, and the resuming line
                // after it is on again, so both can reach the log. A request for the state already
                // held changes and prints nothing here, but is still answered.
                int was = p->printEnabled();
                if (was && !on) {
                    dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
                    p->enablePrint(0);
                } else if (!was && on) {
                    p->enablePrint(1);
                    dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
                }
            }
        } else {
            g_save_logs = on != 0;
            dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n"
                                  : "Request received to disable save logs\n");
        }
        stream->encode();
        int one = 1;
        result = stream->route(one) && stream->endofrecord(TRUE) ? 1 : 0;
    }
};

}  // namespace

bool saveLogs() { return g_save_logs.load(); }

int runLogSwitch(ZvStream& s, Machine* peer, void* opaque) {
    return CommandDriver<LogSwitchIn>::run(s, peer, opaque);
}

void registerLogSwitchCommands(ZvNetProcess& p) {
    static const CommandRow rows[] = {
        {CMD_EnableLogs, &runLogSwitch, SenderRule::LocalMaster},
        {CMD_EnableSavelogs, &runLogSwitch, SenderRule::LocalMaster},
    };
    p.registerCommands(rows);
}

}  // namespace zv
