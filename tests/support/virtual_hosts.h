// Several machines on one host for multi-process tests: each virtual host is a
// network and UTS namespace of its own (unshare -n -u, held open by a sleeping
// holder process), with its own host name and one address on a bridge in a private
// hub namespace, so daemons in different hosts have their own names, addresses and
// ports and reach each other as separate machines. Nothing touches the test's own
// namespace. Needs root; ok() is false (error() says why) otherwise.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace zvtest {

class VirtualHosts {
public:
    VirtualHosts();
    ~VirtualHosts();
    VirtualHosts(const VirtualHosts&) = delete;
    VirtualHosts& operator=(const VirtualHosts&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Adds a host with that name (also its UTS host name) and the next address of
    // 10.213.0.0/24; answers the address, "" on failure (error() set).
    std::string add(const std::string& name);
    std::string address(const std::string& name) const;
    // A further bridge (subnet) in the hub: its number, 1, 2, ..., or -1 on failure.
    // Bridge n holds the subnet 10.(213+n).0.0/24.
    int addBridge();
    // Connects a host to bridge n with a new interface "eth<n>" and the host's index as
    // the last byte of its address; answers the address, "" on failure (error() set).
    std::string attach(const std::string& name, int bridge);
    // Mounts source over target in the host's own mount namespace, so that programs
    // run in the host (inHost) see their machine's own directory at a path the
    // configuration shares (an execute, communication or log directory); the test's
    // own view of target is unchanged. False on failure (error() set).
    bool privateDirectory(const std::string& name, const std::string& source, const std::string& target);
    // Puts the host's first link behind a VDE wirefilter that delays every frame both
    // ways by ms, give or take jitter ms (the kernel here has no netem): two VDE
    // switches in the hub, one tapped into the common bridge, the other into a bridge
    // of the host's own that its link moves to. Needs vde2 and /dev/net/tun; false on
    // failure (error() set). The switches and the filter end with the object.
    bool delay(const std::string& name, int ms, int jitterMs);
    // Drops percent (0 to 100, in tenths) of the frames on the host's first link, each
    // way, by an nftables rule in the hub's bridges (a delayed link included); 0 drops
    // none again and 100 cuts the host off. Needs nftables (nft); false on failure
    // (error() set). The rule goes with the hub.
    bool loss(const std::string& name, double percent);
    // Frames the host's loss rule dropped so far; -1 without a rule or when unreadable.
    long dropped(const std::string& name);
    // ip link set <device> up or down inside the host; false on failure.
    bool setLink(const std::string& name, const std::string& device, bool up);
    // argv run inside the host's namespaces.
    std::vector<std::string> inHost(const std::string& name, const std::vector<std::string>& argv) const;
    // A machine stanza naming the host with its ADDRESS, followed by extra lines.
    std::string stanza(const std::string& name, const std::string& extra = std::string()) const;

private:
    bool run(const std::vector<std::string>& argv);
    int holderPid(const std::string& name) const;

    std::string error_;
    std::string dir_;
    std::unique_ptr<Child> hub_;
    struct Host {
        std::unique_ptr<Child> holder;
        std::string address;
        int index;
        bool mounts = false;
        bool lossChain = false;  // its chain in the hub's loss table
    };
    std::map<std::string, Host> hosts_;
    std::vector<std::string> wirePidFiles_;  // the VDE daemons, ended by pid
    std::vector<std::string> wireDirs_;
    int next_ = 1;
    int bridges_ = 1;
    bool lossTable_ = false;
};

}  // namespace zvtest
