// zv_testdaemon: a small real daemon on the multi-threaded frame. Options beyond the
// frame's: -p <tcp port>, -u <udp port>, -s <unix socket path> (default
// <comm dir>/testdaemon.sock when -c is given), -m <central manager host>, -M <hosts>
// (the cluster's machines, comma separated; default this host), -A <users> (the
// administrators), -S <hosts> (the machines of the pretend step), -t (log every
// start-up call as "CALL <name>"). The same from the environment:
// ZV_TESTDAEMON_PORT, ZV_TESTDAEMON_UDP, ZV_TESTDAEMON_SOCKET, ZV_TESTDAEMON_CM;
// ZV_TESTDAEMON_DEBUG adds debug flag bits (e.g. 0x20000 for connection lines);
// ZV_TESTDAEMON_IDLE_LIMIT, _MAX_HANDSHAKES, _MAX_CONNECTIONS and
// _MAX_USER_CONNECTIONS set the frame's connection limits.
#pragma once

#include <vector>

#include "frame/NetProcess.h"

class TestDaemon : public ZvNetProcess {
public:
    TestDaemon();

    void initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    void init_printer(int level) override;
    void set_sigs() override;
    void startThreads() override;
    void listen() override;
    void handleSigterm() override;
    void handleSighup() override;

    int netprocessStreamPort() override { return tcp_port_; }
    int netprocessDgramPort() override { return udp_port_; }
    const char* netprocessUnixPath() override { return unix_path_.length() ? unix_path_.c_str() : nullptr; }
    const char* myName() override { return "zv_testdaemon"; }
    const char* negotiatorHost() override { return cm_host_.length() ? cm_host_.c_str() : nullptr; }
    bool isClusterMachine(Machine* m) override;
    std::vector<string> administrators() override { return admins_; }
    const std::vector<string>& stepMachines() const { return step_machines_; }

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    void trace(const char* call);
    int tcp_port_ = 0;
    int udp_port_ = 0;
    string unix_path_;
    string cm_host_;
    bool machines_given_ = false;
    std::vector<string> machines_;
    std::vector<string> admins_;
    std::vector<string> step_machines_;
    bool trace_ = false;
    int reconfigs_ = 0;
};
