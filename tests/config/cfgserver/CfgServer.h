// zv_cfgserver: a test-only configuration server for the configurator's tests, for the
// answers a master never gives (a buffer count other than 8, -2 for the raw
// configuration); the other cases run against Zorv_master. A small real daemon on the
// multi-threaded frame. It parses one configuration file at start-up and serves
// its eight raw configuration buffers (RawCfgCmd, 79) and host deregistration
// (DeregisterHostCmd, 224) on one stream port. Options beyond the frame's:
//   -p <port>    stream port (required)
//   -k <file>    configuration file to serve (required)
//   -r <file>    append "register HOST" / "deregister HOST" lines here (peer host names)
//   -n           answer -1: the configuration is not held in a database
//   -s           answer -2: no configuration statistics
//   -b <count>   send count raw buffers (default 8; fewer or more for tests)
// Connections are MUNGE-authenticated by the frame.
#pragma once

#include <mutex>

#include "config/ZvConfig.h"
#include "frame/NetProcess.h"

class CfgServer : public ZvNetProcess {
public:
    CfgServer();

    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void listen() override;
    int netprocessStreamPort() override { return port_; }
    const char* myName() override { return "zv_cfgserver"; }

    // What RawCfgCmd answers: the status, then (status 0) the buffers.
    int status() const { return status_; }
    const ZvConfig::Buffers& buffers() const { return buffers_; }
    // Records a registration change of host ("register" / "deregister").
    void record(const char* what, const string& host);

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    int port_ = 0;
    string configFile_;
    string registry_;
    int status_ = 0;
    int count_ = ZvConfig::RAW_BUFFERS;
    ZvConfig::Buffers buffers_;
    std::mutex registry_lock_;
};
