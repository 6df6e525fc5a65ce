// Switch adapter events: 92 from a starter, the bad adapter list, the switch-table
// error with its mail, action and drain, and the recovery.
#include "AdapterEvents.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CommandDriver.h"
#include "Commands.h"
#include "Control.h"
#include "NodeStep.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "StarterChannel.h"
#include "SwitchAdapters.h"
#include "VectorRoute.h"
#include "base/dprintf.h"
#include "frame/FrameThread.h"
#include "process/Mailer.h"
#include "process/Process.h"
#include "stream/ZvStream.h"

namespace {

// Shared ownership keeps an adapter alive here until a recovery or a review takes it off the list,
// even if its other owners let go.
std::vector<std::shared_ptr<SwitchAdapter>> g_bad;  // under Startd::bad_adapters_lock
SwitchAdapterLayer* g_layer = nullptr;

Startd* daemon() { return Startd::theStartd; }

// The node's configured adapter of that name (ADAPTERS of its machine stanza).
bool configuredAdapter(const string& name) {
    StartdMachine* m = daemon()->machine();
    if (!m) return false;
    bool found = false;
    m->managed_lock.p();
    // Both passes feed the same flag, so a match in either one counts. Neither leaves early, and
    // the lock is released in one place after them.
    zv::forEachInterface(m->adapters, [&](const ZvAdapter& a) {
        if (a.name == name) found = true;
    });
    for (const ZvAdapter& a : m->adapters)
        if (a.name == name) found = true;
    m->managed_lock.v();
    return found;
}

// 92 comes from a starter of this node (by its pid) or root on this machine.
bool fromStarter(ZvStream& s, Machine* peer) {
    pid_t pid = zv::unixPeerPid(s);
    Startd* d = daemon();
    if (pid > 0) {
        // The lookup hands back a referenced entry. Only its existence matters here, so the
        // reference is dropped at once.
        if (StartdStep* st = d->starter_table.getEntryByPid(pid)) {
            st->unref("bool fromStarter(ZvStream&, Machine*)");
            return true;
        }
    }
    return d->senderAllowed(SenderRule::LocalMaster, s, peer);
}

class SwitchTableFailureInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    // Reads the whole record, judges the sender, acknowledges, and only then touches the adapter.
    // A refused sender gets no acknowledgement, and the work in failedWindows does not delay one.
    void do_command() override {
        static const char* const kFn = "virtual void SwitchTableFailureInboundTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ SwitchTableFailureCmd\n");
        stream->decode();
        string name;
        Vector<int> windows;
        if (!stream->route(name) || !stream->route(windows)) {
            dprintfx(D_ALWAYS,
                     "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. "
                     "errno = %d\n", errno);
            result = 0;
            return;
        }
        if (!fromStarter(*stream, peer)) {
            dprintfx(D_ALWAYS, "SWITCHTABLEFAILURE: Report for adapter %s from a process that is not a starter of "
                               "this node; ignored.\n", name.c_str());
            return;
        }
        // The same windows in two forms: windows 3 and 7 give the text "3 7 " for the log and the
        // list {3, 7} for failedWindows.
        std::string text;
        std::vector<int> list;
        for (int i = 0; i < windows.size(); ++i) {
            text += std::to_string(windows[i]) + " ";
            list.push_back(windows[i]);
        }
        dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", name.c_str(),
                 text.c_str());
        stream->encode();
        int zero = 0;
        if (!stream->route(zero) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", kFn);
        // The report is already acknowledged; for an adapter outside this node's configuration, or
        // one the layer does not find, it ends here with the log line above.
        if (!configuredAdapter(name)) return;
        std::shared_ptr<SwitchAdapter> a = g_layer ? g_layer->find(name.c_str()) : nullptr;
        if (!a) return;
        std::string msg;
        a->failedWindows(list, msg);
        if (msg.length()) dprintfx(D_ALWAYS, "SWITCHTABLEFAILURE: %s: %s\n", name.c_str(), msg.c_str());
    }
};

// The parameter is unnamed because the mail speaks of the host alone; the caller uses the pointer
// just to decide whether to send mail.
void swtblErrorMail(SwitchAdapter*) {
    Startd* d = daemon();
    dprintfx(D_ALWAYS, "Reporting Switch Table failure to administrators.\n");
    string host = d->machine() ? d->machine()->name() : d->localHostName();
    string to;
    for (const string& a : d->administrators()) to += a + " ";
    LocalMailer m;
    m.initialize(to.c_str(), "", "Zorvane Problem\n");
    m.append_line("Error unloading the switch table on \"%s\"\n\n", host.c_str());
    // Read once, so the notice of the drain and the advice on resuming appear together or not at
    // all.
    bool drain = zv_drainOnSwitchTableError();
    if (drain) m.append_line("The %s daemon on \"%s\" is being drained.\n\n", d->myName(), host.c_str());
    m.append_line("See the switch adapter's documentation on diagnosing switch table problems.\n");
    if (drain)
        m.append_line("Once the switch table problem has been corrected the startd \ncan be resumed using the command "
                      "\"zvrctl -h <host> resume startd\".\n");
    m.send();
}

// The administrator's command line through the shell, waited for.
void runAction(const string& action) {
    dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", action.c_str());
    Process p;
    // A local copy gives argv the writable characters it needs. The whole line is one argument
    // after -c, so the shell does the splitting, quoting and pipes.
    std::string cmd = action.c_str();
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, cmd.data(), nullptr};
    if (p.spawnv(nullptr, -1, nullptr, "/bin/sh", argv) > 0) p.wait();
}

}  // namespace

bool zv_drainOnSwitchTableError() { return daemon() && daemon()->configBool("DRAIN_ON_SWITCH_TABLE_ERROR"); }

bool zv_resumeOnSwitchTableErrorClear() {
    return daemon() && daemon()->configBool("RESUME_ON_SWITCH_TABLE_ERROR_CLEAR");
}

int zv_badAdaptersSize() {
    Startd* d = daemon();
    if (!d) return 0;
    d->bad_adapters_lock.p();
    int n = static_cast<int>(g_bad.size());
    d->bad_adapters_lock.v();
    return n;
}

void zv_handleSWTBLerror(SwitchAdapter* a) {
    Startd* d = daemon();
    // The exchange lets just the first caller through: if two adapters fail at the same moment,
    // one gets 0 and goes on, the other gets 1 and returns, so there is one mail and one drain.
    if (d->switch_error_handled.exchange(1)) return;
    if (a) swtblErrorMail(a);
    if (d->switch_table_error_action.length()) runAction(d->switch_table_error_action);
    if (!zv_drainOnSwitchTableError()) return;
    int rc = zv::startFrameThread("", [d] { d->starter_table.drain(StarterTable::DRAIN_SWITCH_TABLE); });
    // A negative rc is a negated errno value, hence strerror(-rc); -99 skips that message. A
    // startd that should drain but cannot start the thread exits instead of running on undrained.
    if (rc < 0) {
        if (rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)", 0,
                     std::strerror(-rc));
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        d->exit(1);
    }
}

void zv_adapterFailure(const std::shared_ptr<SwitchAdapter>& a) {
    if (!a) return;
    Startd* d = daemon();
    d->bad_adapters_lock.p();
    // An adapter that fails again is not added twice, so zv_badAdaptersSize counts adapters and
    // not failures.
    if (std::find(g_bad.begin(), g_bad.end(), a) == g_bad.end()) g_bad.push_back(a);
    d->bad_adapters = 1;
    d->bad_adapters_lock.v();
    zv_handleSWTBLerror(a.get());
}

void zv_adapterRecovery(const std::shared_ptr<SwitchAdapter>& a) {
    Startd* d = daemon();
    // Without an adapter the list is left alone and the resume is asked for directly, whatever the
    // list holds.
    if (!a) {
        d->starter_table.resumeStartdOnAdapterRecovery();
        return;
    }
    d->bad_adapters_lock.p();
    g_bad.erase(std::remove(g_bad.begin(), g_bad.end(), a), g_bad.end());
    d->bad_adapters = 1;
    size_t left = g_bad.size();
    d->bad_adapters_lock.v();
    if (left == 0) d->starter_table.resumeStartdOnAdapterRecovery();
}

void zv_restoreWindows() {
    Startd* d = daemon();
    d->bad_adapters_lock.p();
    // The copy lets each adapter work without the lock, and its shared pointers keep them alive if
    // a recovery shortens the list meanwhile.
    std::vector<std::shared_ptr<SwitchAdapter>> copy = g_bad;
    d->bad_adapters_lock.v();
    for (auto& a : copy) a->restoreWindows();
}

void zv_reviewWindows() {
    Startd* d = daemon();
    std::vector<std::shared_ptr<SwitchAdapter>> gone;
    d->bad_adapters_lock.p();
    for (auto it = g_bad.begin(); it != g_bad.end();) {
        if (!(*it)->isCurrent()) {
            gone.push_back(*it);
            it = g_bad.erase(it);
        } else {
            ++it;
        }
    }
    size_t left = g_bad.size();
    d->bad_adapters_lock.v();
    for (auto& a : gone) a->resetBadWindows();
    // Adapters still bad raise the error again without mail, and that has no effect if it was
    // already handled. An empty list asks for the resume, even if it was empty before the review.
    if (left)
        zv_handleSWTBLerror(nullptr);
    else
        d->starter_table.resumeStartdOnAdapterRecovery();
}

void zv_register_adapter_commands(ZvNetProcess* d) {
    // A second call keeps the loaded layer and just sets the hooks again.
    if (!g_layer) g_layer = SwitchAdapterLayer::load(ZV_SWITCH_MODULE);
    if (g_layer) g_layer->setHooks(&zv_adapterFailure, &zv_adapterRecovery);
    // The sender is judged in the transaction: a starter of this node or root here.
    d->registerCommand(CommandRow{CMD_SwitchTableFailureCmd,
                                  &CommandDriver<SwitchTableFailureInboundTransaction>::run, SenderRule::Anyone});
}
