// The master's daemon supervision: the table of the daemons it runs (one slot per
// DaemonSlot), which of them the configuration and the managers' failover make
// runnable here, the passes that bring the running set in line, the restart limit
// with its timer, the environment the daemons inherit and the mails about daemons
// that died. Implements what each daemon record asks of the master (DaemonHost).
//
// Lock order: the master's configuration lock, its shutdown lock, listLock(), a
// record's own daemon lock. Every slot is read and changed with listLock() held
// shared (slots change only on the thread that holds the shutdown lock shared or
// runs the shutdown); a mutex of the table guards the slots themselves.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DaemonProcess.h"
#include "base/zvstring.h"
#include "sync/IntervalTimer.h"
#include "sync/Semaphore.h"

class Master;
class MasterFailovers;

class DaemonSupervision : public DaemonHost {
public:
    DaemonSupervision(Master& master, MasterFailovers& failovers);
    ~DaemonSupervision() override;
    DaemonSupervision(const DaemonSupervision&) = delete;
    DaemonSupervision& operator=(const DaemonSupervision&) = delete;

    // The restart and obituary settings, read at every reading of the parameters.
    void readSettings();
    void setEnvironment(std::vector<std::string> env) { env_ = std::move(env); }

    // The daemons that run here (one flag per slot), traced.
    void runnableDaemons(std::vector<int>& runnable);
    // The runnable daemons' settings are usable (1) or not (-1).
    int validateRunnableDaemons(std::vector<int>& runnable);
    // One pass that starts, stops and reconfigures the daemons by the configuration;
    // a pass that fails ends the master.
    void moveDaemons();
    // Brings one manager's slot in line with its failover state: run starts it when
    // missing, !run stops it; restart stops a running one first and starts it again.
    void moveManager(int slot, bool run, bool restart);
    // Stops every daemon and waits until each has ended (traced by how it ended).
    void terminateDaemons();
    // Empties every slot, releasing the table's references under tag.
    void releaseAll(const char* tag);
    void decrementRestartCounts();
    void stopTimer() { restart_timer_.update_interval(0); }

    // Held shared while slots are read or orders are queued to the daemons in them.
    Semaphore& listLock() { return list_lock_; }
    // Slot holds a daemon now; it stays so while the caller holds listLock().
    bool filled(int slot);

    // ---- DaemonHost
    string setting(const char* key) override;
    const string& commDirectory() override;
    bool commDirectoryRefused() const override;
    int restartsPerHour() const override { return restarts_per_hour_; }
    bool debugStartd() const override;
    const std::vector<std::string>& environment() const override { return env_; }
    SemaphoreConfig& configLock() override;
    void obituary(int status, const string& name, const string& program, const string& log) override;
    void restartsExceeded(const string& name) override;
    void daemonLost() override;

private:
    class RestartTimer : public IntervalTimer {
    public:
        explicit RestartTimer(DaemonSupervision& s) : supervision_(s) {}
        ~RestartTimer() override { stop(); }
        void IntervalAction() override;

    private:
        DaemonSupervision& supervision_;
    };

    int startStopReconfig(const std::vector<int>& runnable, std::vector<DaemonProcess*>& removed);
    // Starts the supervising thread of a record in its slot; false when it cannot.
    bool startDaemonThread(DaemonProcess* d);
    DaemonProcess* takeSlot(int i);

    Master& master_;
    MasterFailovers& failovers_;
    Semaphore list_lock_{1, 0, 0};
    std::mutex slots_lock_;
    DaemonProcess* daemons_[DaemonSlot::COUNT] = {};
    // Serialises the passes that move daemons (reconfigurations, SIGINT, start-up).
    std::mutex move_lock_;
    // A pass failed in a way that ends the master with status 1.
    std::atomic<bool> pass_fatal_{false};
    std::vector<std::string> env_;
    int restarts_per_hour_ = 0;
    int publish_obituaries_ = 0;
    int obituary_lines_ = 0;
    RestartTimer restart_timer_{*this};
};
