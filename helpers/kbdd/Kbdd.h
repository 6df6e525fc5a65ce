// Zorv_kbdd: the keyboard and mouse idle watcher. Every polling interval it reads the
// idle time of the console display ":0" (X screen saver extension) and, when the
// display was used since the last poll, sends the node daemon an XEvent (28) datagram
// on its Unix datagram socket. Serves nothing. docs/kbdd.md.
#pragma once

#include <atomic>
#include <memory>

#include "TransAction.h"
#include "frame/NetProcess.h"
#include "sync/IntervalTimer.h"

class MachineQueue;

// The watcher's XEvent (28): a datagram without a body.
class KbddXEventCommand : public OutboundTransAction {
public:
    KbddXEventCommand();
    void do_command() override;
    int reInit(int) override { return 0; }
};

// The platform part: connects to the display and tells whether it was used.
class KbddGeneric {
public:
    virtual ~KbddGeneric() = default;
    virtual void init_x_kbdd() {}
    virtual void checkKeyboard() {}
};

class Kbdd : public ZvNetProcess {
public:
    explicit Kbdd(int kind);
    ~Kbdd() override;

    static Kbdd* theKbdd;

    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void startThreads() override;
    void init_params() override;
    const char* netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return 0; }
    int netprocessDgramPort() override { return 0; }
    const char* myName() override { return "Zorv_kbdd"; }
    const char* myDebugName() override { return "kbdd_debug"; }
    const DaemonKeywords* daemonKeywords() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // Replaces the platform part (the Linux one by default; tests inject theirs).
    void init_platform(KbddGeneric* p = nullptr);
    KbddGeneric* platform() const { return platform_.get(); }
    // The poll: the orphan check, then the platform's check without the thread control.
    void poll();
    // Sends one XEvent to the node daemon.
    void update_startd();

    int pollingFrequency() const { return frequency_.load(); }
    // The interval in milliseconds; also the idle threshold.
    int pollingInterval() const { return interval_.load(); }
    int pollsPerUpdate() const { return polls_per_update_.load(); }
    // XEvents handed to the queue so far.
    long sent() const { return sent_.load(); }

private:
    class KeyboardTimer : public IntervalTimer {
    public:
        explicit KeyboardTimer(Kbdd& k) : kbdd_(k) {}
        ~KeyboardTimer() override { stop(); }
        void IntervalAction() override { kbdd_.poll(); }

    private:
        Kbdd& kbdd_;
    };
    void init_wakeup_timers();

    std::unique_ptr<KbddGeneric> platform_;
    MachineQueue* dgram_queue_ = nullptr;
    std::atomic<int> frequency_{5};
    std::atomic<int> interval_{5000};
    std::atomic<int> polls_per_update_{24};
    std::atomic<long> sent_{0};
    std::unique_ptr<KeyboardTimer> timer_;
};

// The Linux part over Xlib and the screen saver extension.
KbddGeneric* allocKbddLinux(Kbdd& k);

// The idle decision: the display counts as used when its idle time is below the
// polling interval.
inline bool kbddActive(long idleMs, int intervalMs) { return idleMs < intervalMs; }
