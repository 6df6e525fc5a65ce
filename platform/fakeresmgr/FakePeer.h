// Stand-ins for the central manager and the resource manager: small daemons on the
// frame that listen on one TCP port, append one line per command received to a
// record file and answer as the real managers do.
//   ScheddReset (22): "22 ScheddReset from <host>"; the resource manager answers the
//       key base (-k, default 0x10000), the central manager nothing.
//   ScheddInfo (19): "19 ScheddInfo from <host> bytes=<n> running=.. starting=.. pending=..
//       idle=.. state=<drain state> total=<steps>"; the central manager answers its
//       fair-share interval (-i, default 0).
//   ScheddShutdown (24): "24 ScheddShutdown from <host>".
//   StartdInfo (20): "20 StartdInfo from <host> group=<instance> <field>=<value>..." (the
//       node's machine fields in wire order); SendAllAdapters (120): "120 SendAllAdapters
//       from <host> <field>=<value>..."; StartdShutdown (27): "27 StartdShutdown from <host>".
//   In a local master's place: CMtimeout (66) "66 CMtimeout from <host> host=<manager>",
//   RegMgrTimeout (197) "197 RegMgrTimeout from <host> host=<manager>"; in a region
//   manager's, RemoveStartdMonitoring (201) "201 RemoveStartdMonitoring from <host>".
//   RegMgrNotify (189): "189 RegMgrNotify from <host> region=<name> interval=<s> retries=<n>";
//   RegionMgrInfo (208): "208 RegionMgrInfo from <host>"; HeartbeatStatus (206), answered
//       1: "206 HeartbeatStatus from <host> <machine>=<state> <address>=<state>... ; ...".
// Options: -f, -c <dir> (frame), -p <port>, -o <record file>, -k <key base>, -i <interval>.
#pragma once

#include "frame/NetProcess.h"

class FakePeer : public ZvNetProcess {
public:
    // resmgr: answer ScheddReset with the key base.
    FakePeer(const char* name, bool resmgr);

    void initialize(int argc, char** argv) override;
    void set_sigs() override;
    void listen() override;
    int netprocessStreamPort() override { return port_; }
    const char* myName() override { return name_; }

    // Appends one line to the record file.
    void record(const string& line);

    bool resmgr;
    int keyBase = 0x10000;
    int fairShareInterval = 0;

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    const char* name_;
    int port_ = 0;
    string record_;
};

int fakePeerMain(const char* name, bool resmgr, int argc, char** argv);
