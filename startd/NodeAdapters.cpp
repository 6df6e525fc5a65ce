// Switch adapter events: 92 from a starter, the bad adapter list, the switch-table
// error with its mail, action and drain, and the recovery.
#include "NodeAdapters.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CommandDriver.h"
#include "Control.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodeMachine.h"
#include "NodeStep.h"
#include "StartdMachine.h"
#include "StarterChannel.h"
#include "StarterTable.h"
#include "SwitchAdapters.h"
#include "VectorRoute.h"
#include "base/dprintf.h"
#include "frame/AdapterConfig.h"
#include "frame/FrameThread.h"
#include "frame/NetProcess.h"
#include "process/Mailer.h"
#include "process/Process.h"
#include "stream/ZvStream.h"

namespace {

// 92 comes from a starter of this node (by its pid) or root on this machine.
bool fromStarter(NodeAdapters& adapters, ZvStream& s, Machine* peer) {
    // A pid above 0 that belongs to an entry of the starter table is enough by itself. With no
    // usable pid or no matching entry, the LocalMaster sender rule decides.
    pid_t pid = zv::unixPeerPid(s);
    if (pid > 0) {
        if (StartdStep* st = adapters.starterTable().getEntryByPid(pid)) {
            // The entry comes with a reference that has to be given back here. Only its existence
            // matters, so the step is not used further.
            st->unref("bool fromStarter(ZvStream&, Machine*)");
            return true;
        }
    }
    return adapters.frame().process().senderAllowed(SenderRule::LocalMaster, s, peer);
}

// The report is decoded, its sender checked, then acknowledged, and only then handed to the
// adapter. The starter's acknowledgement therefore means that the report arrived, not that the
// windows were dealt with.
class SwitchTableFailureInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        static const char* const kFn = "virtual void SwitchTableFailureInboundTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ SwitchTableFailureCmd\n");
        stream->decode();
        string name;
        Vector<int> windows;
        // The order is fixed by the stream: the adapter name first, then the window numbers. If
        // either fails, the command ends with result 0 and without an acknowledgement.
        if (!stream->route(name) || !stream->route(windows)) {
            dprintfx(
                D_ALWAYS,
                "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. "
                "errno = %d\n",
                errno);
            result = 0;
            return;
        }
        NodeAdapters& adapters = served<NodeAdapters>();
        // Checked after the decoding so that the log line can name the adapter. A refused sender
        // gets no acknowledgement and no adapter is touched.
        if (!fromStarter(adapters, *stream, peer)) {
            dprintfx(D_ALWAYS,
                     "SWITCHTABLEFAILURE: Report for adapter %s from a process that is not a starter of "
                     "this node; ignored.\n",
                     name.c_str());
            return;
        }
        // The windows are kept in two forms: windows 3 and 7 become the text "3 7 " for the log
        // and the list {3, 7} for failedWindows.
        std::string text;
        std::vector<int> list;
        for (int i = 0; i < windows.size(); ++i) {
            text += std::to_string(windows[i]) + " ";
            list.push_back(windows[i]);
        }
        dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n",
                 name.c_str(), text.c_str());
        // The stream turns from receiving to sending for the reply, a single 0. A reply that
        // cannot be sent is only logged; the windows are still marked below.
        stream->encode();
        int zero = 0;
        if (!stream->route(zero) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", kFn);
        // The name must be known twice, in the machine's adapter list and in the loaded layer.
        // Otherwise the report ends here, already acknowledged.
        if (!adapters.configuredAdapter(name)) return;
        SwitchAdapterLayer* layer = adapters.layer();
        std::shared_ptr<SwitchAdapter> a = layer ? layer->find(name.c_str()) : nullptr;
        if (!a) return;
        std::string msg;
        a->failedWindows(list, msg);
        if (msg.length()) dprintfx(D_ALWAYS, "SWITCHTABLEFAILURE: %s: %s\n", name.c_str(), msg.c_str());
    }
};

// The administrator's command line through the shell, waited for.
void runAction(const string& action) {
    dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", action.c_str());
    Process p;
    // argv needs writable characters, so the command is copied into a local string that lives
    // until the wait is over. It goes to the shell as one argument, which leaves word splitting,
    // quotes and pipes to the shell.
    std::string cmd = action.c_str();
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, cmd.data(), nullptr};
    // Blocks the caller until the command ends; there is nothing to wait for when spawnv returns 0
    // or less.
    if (p.spawnv(nullptr, -1, nullptr, "/bin/sh", argv) > 0) p.wait();
}

}  // namespace

ZV_NODE_COMMAND_BODY(switchTableFailure, SwitchTableFailureInboundTransaction)

NodeAdapters::~NodeAdapters() {
    // The timer is stopped and loses its map before the reference is released, so it is not left
    // with a pointer to a map that may be gone.
    heartbeat_timer_.update_interval(0);
    heartbeat_timer_.setMap(nullptr);
    std::lock_guard<std::mutex> g(map_lock_);
    if (map_) map_->rel_ref("NodeAdapters::~NodeAdapters");
    map_ = nullptr;
}

void NodeAdapters::loadLayer() {
    // A load that failed leaves layer_ null, so a later call tries again. The hooks capture this
    // object, which must outlive every call the layer makes to them.
    if (layer_) return;
    layer_ = SwitchAdapterLayer::load(ZV_SWITCH_MODULE);
    if (layer_)
        layer_->setHooks([this](const std::shared_ptr<SwitchAdapter>& a) { adapterFailure(a); },
                         [this](const std::shared_ptr<SwitchAdapter>& a) { adapterRecovery(a); });
}

void NodeAdapters::configure() {
    switch_table_error_action_ = frame_.setting("ACTION_ON_SWITCH_TABLE_ERROR");
    dprintfx(D_JOB, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", switch_table_error_action_.c_str());
}

bool NodeAdapters::configuredAdapter(const string& name) {
    StartdMachine* m = machine_.machine();
    if (!m) return false;
    bool found = false;
    // One hold of the lock covers both passes, so the list is the same for each. A name counts
    // when it is that of an interface visited by forEachInterface or of a list entry itself.
    m->managed_lock.p();
    zv::forEachInterface(m->adapters, [&](const ZvAdapter& a) {
        if (a.name == name) found = true;
    });
    for (const ZvAdapter& a : m->adapters)
        if (a.name == name) found = true;
    m->managed_lock.v();
    return found;
}

void NodeAdapters::swtblErrorMail() {
    dprintfx(D_ALWAYS, "Reporting Switch Table failure to administrators.\n");
    string host = machine_.nodeName();
    string to;
    for (const string& a : frame_.administrators()) to += a + " ";
    LocalMailer m;
    m.initialize(to.c_str(), "", "Zorvane Problem\n");
    m.append_line("Error unloading the switch table on \"%s\"\n\n", host.c_str());
    // Read once, so the two paragraphs about draining appear together or not at all.
    bool drain = drainOnSwitchTableError();
    if (drain) m.append_line("The %s daemon on \"%s\" is being drained.\n\n", frame_.myName(), host.c_str());
    m.append_line("See the switch adapter's documentation on diagnosing switch table problems.\n");
    if (drain)
        m.append_line(
            "Once the switch table problem has been corrected the startd \ncan be resumed using the command "
            "\"zvrctl -h <host> resume startd\".\n");
    m.send();
}

bool NodeAdapters::drainOnSwitchTableError() { return frame_.boolSetting("DRAIN_ON_SWITCH_TABLE_ERROR"); }

bool NodeAdapters::resumeOnSwitchTableErrorClear() {
    return frame_.boolSetting("RESUME_ON_SWITCH_TABLE_ERROR_CLEAR");
}

int NodeAdapters::badAdaptersSize() {
    bad_adapters_lock_.p();
    int n = static_cast<int>(bad_.size());
    bad_adapters_lock_.v();
    return n;
}

bool NodeAdapters::takeBadAdaptersChanged() {
    bad_adapters_lock_.p();
    // Reading and clearing are one step. Two failures before a call give true once and then false,
    // while a change made after the call is kept for the next one.
    int changed = bad_adapters_changed_.exchange(0);
    bad_adapters_lock_.v();
    return changed != 0;
}

void NodeAdapters::handleSWTBLerror(SwitchAdapter* a) {
    // The exchange returns the old value, so when several adapters fail together only the first
    // caller goes on. The mark stays set until resumed() clears it, even when no drain is
    // configured.
    if (switch_error_handled_.exchange(1)) return;
    if (a) swtblErrorMail();
    if (switch_table_error_action_.length()) runAction(switch_table_error_action_);
    if (!drainOnSwitchTableError()) return;
    // The drain gets its own thread, so the caller, which may be inside a hook of the adapter
    // layer, does not wait for it.
    int rc = zv::startFrameThread("", [this] { table_.drain(StarterTable::DRAIN_SWITCH_TABLE); });
    // A negative value means that no thread will drain the node, and the daemon exits with 1
    // instead of staying in service. Except for -99, the negated value is printed as an errno: -11
    // is shown as the text of error 11.
    if (rc < 0) {
        if (rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)", 0,
                     std::strerror(-rc));
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        frame_.exit(1);
    }
}

void NodeAdapters::adapterFailure(const std::shared_ptr<SwitchAdapter>& a) {
    if (!a) return;
    bad_adapters_lock_.p();
    // An adapter that fails repeatedly is listed once, but each failure sets the changed mark. The
    // lock is released before the error handling, which can send mail and wait for the
    // administrator's command.
    if (std::find(bad_.begin(), bad_.end(), a) == bad_.end()) bad_.push_back(a);
    bad_adapters_changed_ = 1;
    bad_adapters_lock_.v();
    handleSWTBLerror(a.get());
}

void NodeAdapters::adapterRecovery(const std::shared_ptr<SwitchAdapter>& a) {
    // Without an adapter the list stays as it is and the resume is requested directly.
    if (!a) {
        table_.resumeStartdOnAdapterRecovery();
        return;
    }
    bad_adapters_lock_.p();
    bad_.erase(std::remove(bad_.begin(), bad_.end(), a), bad_.end());
    bad_adapters_changed_ = 1;
    // Counted under the lock and acted on after it. With two bad adapters, the first recovery
    // leaves 1 and does nothing more; the second leaves 0 and requests the resume.
    size_t left = bad_.size();
    bad_adapters_lock_.v();
    if (left == 0) table_.resumeStartdOnAdapterRecovery();
}

void NodeAdapters::restoreWindows() {
    bad_adapters_lock_.p();
    // The copy lets the adapters work without the lock, and its shared pointers keep them alive. A
    // recovery hook can then erase from bad_ without disturbing this loop.
    std::vector<std::shared_ptr<SwitchAdapter>> copy = bad_;
    bad_adapters_lock_.v();
    for (auto& a : copy) a->restoreWindows();
}

void NodeAdapters::reviewWindows() {
    std::vector<std::shared_ptr<SwitchAdapter>> gone;
    bad_adapters_lock_.p();
    for (auto it = bad_.begin(); it != bad_.end();) {
        if (!(*it)->isCurrent()) {
            gone.push_back(*it);
            // erase returns the next element, so the iterator advances by itself only when the
            // adapter is kept.
            it = bad_.erase(it);
        } else {
            ++it;
        }
    }
    size_t left = bad_.size();
    bad_adapters_lock_.v();
    // The removed adapters are reset only after the lock is released; gone holds them alive until
    // then.
    for (auto& a : gone) a->resetBadWindows();
    // Adapters still bad raise the error again, which has an effect only if a resume has cleared
    // the mark. An empty list requests the resume even when nothing was removed just now.
    if (left)
        handleSWTBLerror(nullptr);
    else
        table_.resumeStartdOnAdapterRecovery();
}

void NodeAdapters::setHeartbeatMap(ZvAdapterHeartbeat* map) {
    static const char* const kFn = "virtual void AdapterHeartbeatInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "HB: Starting AdapterheartbeatTimer\n");
    // The map must not be null. It is asked for its interval before it is shared with the timer.
    int interval = map->getInterval();
    dprintfx(D_FULLDEBUG, "HB: adapter heartbeat interval is %d\n", interval);
    dprintfx(D_FULLDEBUG, "HB: Starting heartbeat timer with interval %d\n", interval);
    {
        std::lock_guard<std::mutex> g(map_lock_);
        if (map_) map_->rel_ref(kFn);
        // The pointer is stored without taking another reference, so the caller hands its own
        // over; it is released by the next map or by the destructor.
        map_ = map;
        heartbeat_timer_.setMap(map);
    }
    // The interval is scaled by 1000, so 30 becomes 30000. Zero or a negative value gives 0, the
    // value the destructor uses to stop the timer.
    heartbeat_timer_.update_interval(interval > 0 ? interval * 1000 : 0);
    heartbeat_timer_.wakeup();
}

string NodeAdapters::interfaceState(const string& words) {
    std::string out;
    std::vector<ZvAdapter> ads;
    // Without words the adapters are built from the local host, and each line holds name, address
    // and state number.
    if (words.length() == 0) {
        ZvAdapterConfig::buildLocalAdapters(frame_.configuration(), frame_.localHostName(), false, ads);
        for (const ZvAdapter& a : ads)
            out +=
                std::string(a.name.c_str()) + " " + a.address.c_str() + " " + std::to_string(a.state) + "\n";
        return string(out.c_str());
    }
    string why;
    // Words that do not parse: their own change is what the evaluation sees.
    if (ZvAdapterConfig::parseAdapterWords(zv::settingWords(words), ads, why) != 0) return string("");
    zv::forEachInterface(ads, [&](const ZvAdapter& a) {
        if (!a.isSwitchAdapter()) return;
        // An adapter is present only if the layer is loaded, knows the name and reports it as
        // current; any other case reads as absent.
        std::shared_ptr<SwitchAdapter> sa = layer_ ? layer_->find(std::string(a.name.c_str())) : nullptr;
        out += std::string(a.name.c_str()) + (sa && sa->isCurrent() ? " present\n" : " absent\n");
    });
    return string(out.c_str());
}
