// RegMgrDaemon: the region manager (Zorv_region_mgr), one per region, on the
// multi-threaded frame. It keeps the heartbeat state of every watched interface of
// its region (HeartbeatTracker), tells each node daemon which interfaces to
// heartbeat (190), receives the heartbeats on its heartbeat port, counts the
// misses, and reports changed machines to the central manager and the resource
// manager (206); it announces itself (189, 208).
//
// Threads: the frame's listeners (REGION_MGR_PORT and the Unix socket), "Heartbeat
// Listening Thread on <port>", "Adapter Status Update Thread", "Send Adapter Status
// Thread"; timers: the status management timer (the missed-heartbeat pass, every
// heartbeat interval) and the region update timer (208, every
// MACHINE_UPDATE_INTERVAL). Settings of the region stanza: HEARTBEAT_PORT,
// HEARTBEAT_INTERVAL, HEARTBEAT_MISSED.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "HeartbeatTracker.h"
#include "frame/NetProcess.h"
#include "sync/Event.h"
#include "sync/IntervalTimer.h"

class ZvRegion;

class RegMgrDaemon : public ZvNetProcess {
public:
    static constexpr int kDefaultStreamPort = 9680;

    RegMgrDaemon();
    ~RegMgrDaemon() override;
    static RegMgrDaemon* theRegMgr;
    static RegMgrDaemon* of(void* opaque) {
        return static_cast<RegMgrDaemon*>(static_cast<ZvNetProcess*>(opaque));
    }

    // ---- frame
    void initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    const char* netprocessService() override { return "RegionalManagerService"; }
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    const char* myName() override { return "Zorv_region_mgr"; }
    const char* myDebugName() override { return "regm_debug"; }
    const DaemonKeywords* daemonKeywords() override;
    int negotiatorPort() override;
    int resourceManagerPort() override;
    std::vector<string> administrators() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;
    void shutdown() override;

    // ---- region
    const string& region() const { return region_; }
    // The local machine's region record (a reference for the caller) or null.
    ZvRegion* regionRecord();
    // A node daemon of this region: the peer's machine is configured in our region.
    bool isRegionNode(Machine* peer);
    void printConfig();
    // 189 to the local master, 189 with the region and 208 to the resource manager.
    void announce(bool toMaster);
    // Queues 190 with map (reference taken by the transaction) to the machine's node daemon.
    void sendHeartbeatMap(Machine* m, ZvAdapterHeartbeat* map);
    void updateRegionInfo();

    HeartbeatTracker tracker;

    // ---- threads (RegMgrThreads.cpp)
    void adapterHeartbeatListen();
    void adapterStatusUpdate();
    void sendAdapterStatus();
    int heartbeatPort() const { return heartbeat_port_.load(); }

private:
    class StatusManagementTimer : public IntervalTimer {
    public:
        ~StatusManagementTimer() override { stop(); }
        void IntervalAction() override;
    };
    class RegionUpdateTimer : public IntervalTimer {
    public:
        ~RegionUpdateTimer() override { stop(); }
        void IntervalAction() override;
    };
    int startThread(void (*entry)(void*), const char* name);
    void mailAdmins(const string& line2);

    string region_;
    string unix_path_;
    std::atomic<int> heartbeat_port_{9682};
    int update_interval_ = 300;
    std::mutex admins_lock_;
    std::vector<string> admins_;
    std::mutex heartbeat_lock_;  // "Heartbeat Status Queue"
    std::vector<HeartbeatTracker::Heartbeat> heartbeats_;
    Event heartbeat_event_;
    std::atomic<bool> stopping_{false};
    StatusManagementTimer status_timer_;
    RegionUpdateTimer region_timer_;
};
