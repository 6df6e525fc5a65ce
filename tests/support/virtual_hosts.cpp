/*
 * Builds a small network out of Linux namespaces by running unshare, nsenter, ip, nft and the VDE
 * programs. One sleeping process holds the hub with its bridges and one more holds each host; add
 * joins a host to the first bridge by a veth pair, and the other methods look the host up in
 * hosts_ to change its links or mounts. Command output gathers in ip.out under dir_, where the
 * error texts come from. ok() means an empty error_, which is not cleared again, so after a
 * recorded failure the methods that extend or alter the network, setLink aside, refuse to work.
 */
#include "virtual_hosts.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testsupport.h"

namespace zvtest {

namespace {
// The program's path by PATH (Child starts programs by path).
std::string tool(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    // The system directories are searched last in any case, as the PATH of a login often leaves
    // them out.
    dirs += ":/usr/sbin:/sbin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        std::string f = d + "/" + name;
        if (!d.empty() && ::access(f.c_str(), X_OK) == 0) return f;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    // The bare name means not found; delay and loss test for a leading slash to tell whether a
    // program is installed.
    return name;
}

std::string nsLink(int pid) {
    char buf[PATH_MAX] = {0};
    // The link reads like net:[4026532001], so two processes share a network namespace exactly
    // when their texts are equal. A pid of 0 asks about this process.
    std::string p = pid > 0 ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Starts a holder in new namespaces and waits until it is in them.
std::unique_ptr<Child> holder(const std::string& out) {
    // The mount namespace (private propagation) is entered only by the hosts that
    // mount a directory of their own.
    auto c =
        std::make_unique<Child>(std::vector<std::string>{tool("unshare"), "-n", "-u", "-m", "--propagation",
                                                         "private", "--", tool("sleep"), "100000"},
                                std::vector<std::string>{}, out);
    // The child has a pid before unshare has moved it, and until then its link equals this
    // process's own. Entering it too early would run the ip commands in the test's own namespace,
    // so the holder counts as ready only once the links differ. unshare starts sleep in its own
    // place without forking, so the pid stays that of the holder.
    std::string mine = nsLink(0);
    int pid = c->pid();
    if (pid <= 0 || !waitFor(
                        [&] {
                            std::string l = nsLink(pid);
                            return !l.empty() && l != mine;
                        },
                        std::chrono::seconds(5)))
        return nullptr;
    return c;
}
}  // namespace

VirtualHosts::VirtualHosts() {
    if (::geteuid() != 0) {
        error_ = "virtual hosts need root (network namespaces)";
        return;
    }
    char tmpl[] = "/tmp/zvhosts.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        error_ = "cannot make a directory for the namespace holders";
        return;
    }
    // Set only once the directory exists; the destructor takes an empty dir_ to mean that there
    // are no files to remove.
    dir_ = tmpl;
    hub_ = holder(dir_ + "/hub.out");
    if (!hub_) {
        error_ = "unshare -n -u failed: " + readFile(dir_ + "/hub.out");
        return;
    }
    std::string h = std::to_string(hub_->pid());
    // nsenter -n takes over the hub's network namespace alone, so ip and its libraries still come
    // from the machine's own file system while zvbr0 appears only in the hub.
    if (!run({tool("nsenter"), "-t", h, "-n", tool("ip"), "link", "add", "zvbr0", "type", "bridge"}) ||
        !run({tool("nsenter"), "-t", h, "-n", tool("ip"), "link", "set", "zvbr0", "up"}))
        error_ = "cannot make the bridge of the virtual hosts: " + readFile(dir_ + "/ip.out");
}

VirtualHosts::~VirtualHosts() {
    // The VDE programs run as daemons and are no children to wait for, so they are found by their
    // pid files and polled with signal 0 until they are gone. They end before their directories
    // are removed.
    for (const std::string& f : wirePidFiles_) {
        pid_t pid = static_cast<pid_t>(std::atoi(readFile(f).c_str()));
        // A missing or empty file gives 0, and kill with 0 would signal this process's whole
        // group; a daemon that never started is passed over here.
        if (pid > 1) {
            ::kill(pid, SIGTERM);
            waitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        }
        ::unlink(f.c_str());
    }
    std::error_code ec;
    for (const std::string& d : wireDirs_) std::filesystem::remove_all(d, ec);
    // Once no process holds a network namespace, the kernel discards it with its bridges, veth
    // pairs and nft tables, so no commands to undo them are needed.
    hosts_.clear();
    hub_.reset();
    if (!dir_.empty()) {
        ::unlink((dir_ + "/hub.out").c_str());
        ::unlink((dir_ + "/ip.out").c_str());
        ::unlink((dir_ + "/loss.nft").c_str());
        ::unlink((dir_ + "/nft.out").c_str());
        // next_ is one past the last index handed out, including that of a host whose set-up
        // failed, so its output file goes too. rmdir takes only an empty directory, so a new kind
        // of file in dir_ has to be removed here as well.
        for (int i = 1; i < next_; ++i) ::unlink((dir_ + "/host" + std::to_string(i) + ".out").c_str());
        ::rmdir(dir_.c_str());
    }
}

bool VirtualHosts::run(const std::vector<std::string>& argv) {
    Child c(argv, {}, dir_ + "/ip.out");
    // The output file is shared by all these commands, so an error text read from it can also hold
    // what earlier ones printed.
    return c.exitCode(std::chrono::seconds(10)) == 0;
}

int VirtualHosts::holderPid(const std::string& name) const {
    auto it = hosts_.find(name);
    return it == hosts_.end() ? -1 : it->second.holder->pid();
}

std::string VirtualHosts::add(const std::string& name) {
    // The index becomes the last byte of the address; stopping at 250 keeps it valid within the
    // /24.
    if (!ok() || hosts_.count(name) || next_ > 250) return std::string();
    // The index is used up even when the set-up fails. The third host gets index 3, the hub-side
    // link zvh3 and the address 10.213.0.3.
    int index = next_++;
    auto c = holder(dir_ + "/host" + std::to_string(index) + ".out");
    if (!c) {
        error_ = "unshare -n -u failed for host " + name;
        return std::string();
    }
    std::string p = std::to_string(c->pid()), h = std::to_string(hub_->pid());
    std::string outer = "zvh" + std::to_string(index);
    std::string addr = "10.213.0." + std::to_string(index);
    // The pair is created in the hub with its far end placed straight into the host as eth0. A new
    // namespace starts with its interfaces down, lo included, so each is brought up. The host name
    // is set with -u alone, which leaves the test machine's name as it was.
    bool done =
        run({tool("nsenter"), "-t", h, "-n", tool("ip"), "link", "add", outer, "type", "veth", "peer", "name",
             "eth0", "netns", p}) &&
        run({tool("nsenter"), "-t", h, "-n", tool("ip"), "link", "set", outer, "master", "zvbr0", "up"}) &&
        run({tool("nsenter"), "-t", p, "-n", tool("ip"), "link", "set", "lo", "up"}) &&
        run({tool("nsenter"), "-t", p, "-n", tool("ip"), "addr", "add", addr + "/24", "dev", "eth0"}) &&
        run({tool("nsenter"), "-t", p, "-n", tool("ip"), "link", "set", "eth0", "up"}) &&
        run({tool("nsenter"), "-t", p, "-u", tool("hostname"), name});
    if (!done) {
        error_ = "cannot set up virtual host " + name + ": " + readFile(dir_ + "/ip.out");
        return std::string();
    }
    // The host is entered only when fully wired, so the other methods do not find a half-made one.
    hosts_[name] = Host{std::move(c), addr, index};
    return addr;
}

int VirtualHosts::addBridge() {
    if (!ok() || bridges_ > 30) return -1;
    int n = bridges_;
    std::string h = std::to_string(hub_->pid()), br = "zvbr" + std::to_string(n);
    if (!run({tool("nsenter"), "-t", h, "-n", tool("ip"), "link", "add", br, "type", "bridge"}) ||
        !run({tool("nsenter"), "-t", h, "-n", tool("ip"), "link", "set", br, "up"})) {
        error_ = "cannot make bridge " + br + ": " + readFile(dir_ + "/ip.out");
        return -1;
    }
    // Counted only after success, since attach accepts the numbers below bridges_.
    ++bridges_;
    return n;
}

std::string VirtualHosts::attach(const std::string& name, int bridge) {
    auto it = hosts_.find(name);
    // Bridge 0 is zvbr0, which add has already connected as eth0, so only further bridges are
    // taken.
    if (!ok() || it == hosts_.end() || bridge < 1 || bridge >= bridges_) return std::string();
    int index = it->second.index;
    std::string p = std::to_string(it->second.holder->pid()), h = std::to_string(hub_->pid());
    // Host index 3 on bridge 2 gets zvh3b2 in the hub, eth2 inside and the address 10.215.0.3.
    std::string outer = "zvh" + std::to_string(index) + "b" + std::to_string(bridge);
    std::string dev = "eth" + std::to_string(bridge);
    std::string addr = "10." + std::to_string(213 + bridge) + ".0." + std::to_string(index);
    bool done = run({tool("nsenter"), "-t", h, "-n", tool("ip"), "link", "add", outer, "type", "veth", "peer",
                     "name", dev, "netns", p}) &&
                run({tool("nsenter"), "-t", h, "-n", tool("ip"), "link", "set", outer, "master",
                     "zvbr" + std::to_string(bridge), "up"}) &&
                run({tool("nsenter"), "-t", p, "-n", tool("ip"), "addr", "add", addr + "/24", "dev", dev}) &&
                run({tool("nsenter"), "-t", p, "-n", tool("ip"), "link", "set", dev, "up"});
    if (!done) {
        error_ = "cannot attach " + name + " to bridge " + std::to_string(bridge) + ": " +
                 readFile(dir_ + "/ip.out");
        return std::string();
    }
    // The new address is only returned, not stored: address and stanza go on giving the one on the
    // first bridge.
    return addr;
}

// For host index 3 the path from eth0 becomes zvh3, the bridge zvd3, tap zvt3b, switch b, the
// wirefilter, switch a, tap zvt3a and zvbr0. The names come from the index alone, so this is meant
// for one call per host.
bool VirtualHosts::delay(const std::string& name, int ms, int jitterMs) {
    auto it = hosts_.find(name);
    if (!ok() || it == hosts_.end()) return false;
    if (tool("vde_switch")[0] != '/' || tool("wirefilter")[0] != '/' ||
        ::access("/dev/net/tun", R_OK | W_OK) != 0) {
        error_ = "a delay needs VDE's vde_switch and wirefilter (vde2) and /dev/net/tun";
        return false;
    }
    std::string i = std::to_string(it->second.index), h = std::to_string(hub_->pid());
    std::string br = "zvd" + i, outer = "zvh" + i;
    auto inHub = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {tool("nsenter"), "-t", h, "-n"});
        return run(argv);
    };
    std::string sw[2];
    for (int b = 0; b < 2; ++b) {
        std::string side = std::string(1, static_cast<char>('a' + b));
        sw[b] = dir_ + "/sw" + i + side;
        std::string pidFile = dir_ + "/sw" + i + side + ".pid";
        // Noted before the start, so that the destructor also clears up after a switch that came
        // up only in part.
        wireDirs_.push_back(sw[b]);
        wirePidFiles_.push_back(pidFile);
        // With --daemon the command can return before the switch is ready; its ctl socket shows
        // that the wirefilter will be able to connect.
        if (!inHub({tool("vde_switch"), "--daemon", "--pidfile", pidFile, "-s", sw[b], "-t",
                    "zvt" + i + side}) ||
            !waitFor(
                [&] {
                    struct stat st {};
                    return ::stat((sw[b] + "/ctl").c_str(), &st) == 0;
                },
                std::chrono::seconds(5))) {
            error_ = "vde_switch did not start for host " + name + ": " + readFile(dir_ + "/ip.out");
            return false;
        }
    }
    std::string wfPid = dir_ + "/wf" + i + ".pid";
    wirePidFiles_.push_back(wfPid);
    // 20 ms with a jitter of 5 gives "20+5", without jitter plain "20".
    std::string d = std::to_string(ms) + (jitterMs > 0 ? "+" + std::to_string(jitterMs) : std::string());
    // The taps exist only once the switches run, so they are joined to the bridges here. From the
    // move of the host's link to its own bridge until the wirefilter starts as the last step, the
    // host is cut off from zvbr0.
    bool done =
        inHub({tool("ip"), "link", "add", br, "type", "bridge"}) &&
        inHub({tool("ip"), "link", "set", br, "up"}) &&
        inHub({tool("ip"), "link", "set", "zvt" + i + "a", "master", "zvbr0", "up"}) &&
        inHub({tool("ip"), "link", "set", "zvt" + i + "b", "master", br, "up"}) &&
        inHub({tool("ip"), "link", "set", outer, "nomaster"}) &&
        inHub({tool("ip"), "link", "set", outer, "master", br, "up"}) &&
        inHub({tool("wirefilter"), "--daemon", "--pidfile", wfPid, "-v", sw[0] + ":" + sw[1], "-d", d});
    if (!done) {
        error_ = "cannot put host " + name + " behind the wirefilter: " + readFile(dir_ + "/ip.out");
        return false;
    }
    return true;
}

bool VirtualHosts::loss(const std::string& name, double percent) {
    auto it = hosts_.find(name);
    if (!ok() || it == hosts_.end()) return false;
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
    if (!(percent >= 0 && percent <= 100)) {
        error_ = "a loss is a share of 0 to 100 percent";
        return false;
    }
    if (tool("nft")[0] != '/') {
        error_ = "a loss needs nftables (nft)";
        return false;
    }
    // Each frame draws a number from 0 to 999 and is dropped below the share in tenths
    // of a percent. The host's chain is reached from both directions of its link.
    int tenths = static_cast<int>(percent * 10 + 0.5);
    // The rules match the hub-side link by name, which stays the same when delay moves it to
    // another bridge.
    std::string i = std::to_string(it->second.index), chain = "h" + i, link = "\"zvh" + i + "\"";
    std::string rules;
    if (!lossTable_)
        rules +=
            "table bridge zvloss {\n  chain forward {\n    type filter hook forward priority 0; policy "
            "accept;\n  }\n}\n";
    // The two jumps are added once per host. Adding them again on each change would send a frame
    // through the chain twice and raise the real loss.
    if (!it->second.lossChain)
        rules += "add chain bridge zvloss " + chain + "\nadd rule bridge zvloss forward iifname " + link +
                 " jump " + chain + "\nadd rule bridge zvloss forward oifname " + link + " jump " + chain +
                 "\n";
    // Flushing removes the previous share together with its counter, so dropped starts from 0
    // after each change.
    rules += "flush chain bridge zvloss " + chain + "\n";
    // 2.5 percent gives 25 tenths, so the draws 0 to 24 out of 1000 are dropped; 0.04 percent
    // rounds to 0 and leaves the chain empty.
    if (tenths >= 1000)
        rules += "add rule bridge zvloss " + chain + " counter drop\n";
    else if (tenths > 0)
        rules += "add rule bridge zvloss " + chain + " numgen random mod 1000 < " + std::to_string(tenths) +
                 " counter drop\n";
    writeFile(dir_ + "/loss.nft", rules);
    if (!run({tool("nsenter"), "-t", std::to_string(hub_->pid()), "-n", tool("nft"), "-f",
              dir_ + "/loss.nft"})) {
        error_ = "cannot set the loss of host " + name + ": " + readFile(dir_ + "/ip.out");
        return false;
    }
    // nft applies a file as a whole or not at all, so the flags change only after success and a
    // failed call leaves them matching the hub.
    lossTable_ = true;
    it->second.lossChain = true;
    return true;
}

long VirtualHosts::dropped(const std::string& name) {
    auto it = hosts_.find(name);
    if (!ok() || it == hosts_.end() || !it->second.lossChain) return -1;
    // Its own output file: run's is appended to.
    std::string file = dir_ + "/nft.out";
    ::unlink(file.c_str());
    Child c({tool("nsenter"), "-t", std::to_string(hub_->pid()), "-n", tool("nft"), "list", "chain", "bridge",
             "zvloss", "h" + std::to_string(it->second.index)},
            {}, file);
    if (c.exitCode(std::chrono::seconds(10)) != 0) return -1;
    std::string out = readFile(file);
    // nft prints the rule with text like "counter packets 12 bytes 840", and the number starts 16
    // characters after the match. An empty chain, from a loss of 0, has no counter and answers 0.
    size_t at = out.find("counter packets ");
    return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 16);
}

// The device is named as the host sees it, such as eth0 or eth2. A failure is only returned and
// not recorded in error_, so ok() is unaffected.
bool VirtualHosts::setLink(const std::string& name, const std::string& device, bool up) {
    int pid = holderPid(name);
    if (pid <= 0) return false;
    return run({tool("nsenter"), "-t", std::to_string(pid), "-n", tool("ip"), "link", "set", device,
                up ? "up" : "down"});
}

std::string VirtualHosts::address(const std::string& name) const {
    auto it = hosts_.find(name);
    return it == hosts_.end() ? std::string() : it->second.address;
}

bool VirtualHosts::privateDirectory(const std::string& name, const std::string& source,
                                    const std::string& target) {
    auto it = hosts_.find(name);
    if (!ok() || it == hosts_.end()) return false;
    // The holder's mount namespace has private propagation, which keeps this bind mount from
    // spreading back to the test. Both directories have to exist already.
    if (!run({tool("nsenter"), "-t", std::to_string(it->second.holder->pid()), "-m", tool("mount"), "--bind",
              source, target})) {
        error_ = "cannot mount " + source + " over " + target + " in host " + name + ": " +
                 readFile(dir_ + "/ip.out");
        return false;
    }
    // From now on inHost adds -m. A command line built before this call lacks it and would still
    // see the shared directory.
    it->second.mounts = true;
    return true;
}

// Only builds the command line; the caller starts it. Without a private mount the program stays in
// the caller's mount namespace, and the -- keeps nsenter from reading the program's options as its
// own.
std::vector<std::string> VirtualHosts::inHost(const std::string& name,
                                              const std::vector<std::string>& argv) const {
    auto it = hosts_.find(name);
    std::vector<std::string> r{tool("nsenter"), "-t", std::to_string(holderPid(name)), "-n", "-u"};
    if (it != hosts_.end() && it->second.mounts) r.push_back("-m");
    r.push_back("--");
    r.insert(r.end(), argv.begin(), argv.end());
    return r;
}

// extra is appended as it stands, so it brings its own line ends.
std::string VirtualHosts::stanza(const std::string& name, const std::string& extra) const {
    return "[machine " + name + "]\nADDRESS = " + address(name) + "\n" + extra;
}

}  // namespace zvtest
