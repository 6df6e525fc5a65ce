/*
 * Runs the idle watcher as a daemon: a repeating timer calls poll, the platform part decides
 * whether the display was used, and update_startd queues one datagram for each use seen. config
 * builds the platform part, the timer and the queue, init_params fills in the settings, and
 * startThreads begins the polling. The settings are held in atomics, and both poll and the SIGHUP
 * reread take configLock.
 */
#include "Kbdd.h"

#include <signal.h>

#include "RouteWord.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "net/MachineQueue.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

Kbdd* Kbdd::theKbdd = nullptr;

KbddXEventCommand::KbddXEventCommand() : OutboundTransAction(CMD_XEvent, ZV_DGRAM_SOCKET) {
    receiverType = ZV_ROUTE_STARTD;
}

void KbddXEventCommand::do_command() { result = stream->endofrecord(TRUE) ? 1 : 0; }

Kbdd::Kbdd(int kind) : ZvNetProcess(kind) { theKbdd = this; }

Kbdd::~Kbdd() {
    // The timer goes first: its destructor stops it before the queue that its action uses is
    // released.
    timer_.reset();
    if (dgram_queue_) {
        dprintfx(D_FULLDEBUG, "Releasing the datagram queue %s\n", dgram_queue_->queueName().c_str());
        dgram_queue_->rel_ref("Kbdd");
    }
    if (theKbdd == this) theKbdd = nullptr;
}

const DaemonKeywords* Kbdd::daemonKeywords() {
    static const DaemonKeywords k = {
        "KBDD_LOG", "KbdLog", "KBDD_DEBUG", "MAX_KBDD_LOG", "TRUNC_KBDD_LOG_ON_OPEN", nullptr, 0};
    return &k;
}

void Kbdd::initialize(int argc, char** argv) { ZvNetProcess::initialize(argc, argv); }

void Kbdd::init_platform(KbddGeneric* p) { platform_.reset(p ? p : allocKbddLinux(*this)); }

void Kbdd::config() {
    // init_params calls platform_ without a test, so the platform part must exist before it runs;
    // one set earlier through init_platform is kept.
    if (!platform_) init_platform();
    timer_ = std::make_unique<KeyboardTimer>(*this);
    ZvNetProcess::config();
    string path = commDirectory() + "/" + StartdUnixDgramFileName;
    dgram_queue_ = new MachineQueue(path.c_str(), ZV_DGRAM_SOCKET);
    dgram_queue_->get_ref("Kbdd");
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "***          ZORV_KBDD STARTING UP          ***\n");
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}

void Kbdd::init_params() {
    ZvNetProcess::init_params();
    int ppu = configInt("POLLS_PER_UPDATE");
    polls_per_update_.store(ppu > 0 ? ppu : 24);
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update_.load());
    platform_->init_x_kbdd();
    init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
    // Zero or a negative value gives 5. The setting is in seconds and the interval in
    // milliseconds, so 10 gives 10000, and a display idle for 7000 ms then counts as used.
    int f = configInt("POLLING_FREQENCY");
    frequency_.store(f > 0 ? f : 5);
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", frequency_.load());
    interval_.store(frequency_.load() * 1000);
    if (timer_ && timer_->interval() != interval_.load()) timer_->update_interval(interval_.load());
}

void Kbdd::set_sigs() {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) registerSignal(sig);
    ::signal(SIGPIPE, SIG_IGN);
}

void Kbdd::startThreads() {
    ZvNetProcess::startThreads();
    // The first poll at once.
    timer_->update_interval(interval_.load());
    timer_->wakeup();
}

void Kbdd::poll() {
    configLock().pr("void KeyboardTimer::IntervalAction()");
    check_orphan();
    {
        // checkKeyboard is entered with configLock held, may release it while it talks to the
        // display, and has to hold it again on return, because the v below releases it.
        WithoutControl free;
        platform_->checkKeyboard();
    }
    configLock().v("void KeyboardTimer::IntervalAction()");
}

void Kbdd::update_startd() {
    if (!dgram_queue_) return;
    dgram_queue_->enQueue(new KbddXEventCommand(), ownMachine());
    sent_.fetch_add(1);
}

void Kbdd::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM. Exiting Keybdd.\n");
    exit(0);
}

void Kbdd::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT. Exiting Keybdd.\n");
    exit(0);
}

void Kbdd::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Exiting Keybdd.\n");
    exit(0);
}

void Kbdd::handleSighup() {
    dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
    configLock().p("virtual void Kbdd::handleSighup()");
    init_params();
    configLock().v("virtual void Kbdd::handleSighup()");
}
