// The master's start-up gate: before a fresh master starts any daemon it checks the
// installed versions, the runnable daemons' settings and the daemon ports, prints its
// banner, releases the process that started it and moves its standard files to
// /dev/null. The same part prints the version listings of -V and -E.
#pragma once

class DaemonSupervision;
class Master;

class StartupGate {
public:
    StartupGate(Master& master, DaemonSupervision& daemons);
    StartupGate(const StartupGate&) = delete;
    StartupGate& operator=(const StartupGate&) = delete;

    // The gate, passed when the master's log is set up (a recycle or reconfiguration
    // only releases the waiting parent).
    void write_to_stderr();

private:
    void give_startup_errors(const char* name, int port);
    void versionListing();

    Master& master_;
    DaemonSupervision& daemons_;
    bool first_error_ = true;
};

// 1 when something listens on the TCP port (a bind to it fails with EADDRINUSE).
int daemon_running(int port);
