// The virtual addresses of a parallel step checkpointed through the checkpoint
// component: leased at its first start (one per machine, the master's, the
// scheduler's alias), recorded in ".ckpt_vip.dat" and ".kavrel_job_id.dat" beside
// the checkpoint (copied there as the owner), claimed again at a restart and given
// back once when the step ends. The callers hold the step's write lock, except
// around writeVipFile and writeKavRelJobIdFile. Programs (netstat, ip, mkdir, cp)
// run directly, never through a shell; ip as root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ChildProcesses.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "model/Cluster.h"
#include "net/Machine.h"
#include "net/QuorlinVipClient.h"

namespace {

// Written into the first record of the address file and compared for equality at a restart. A file
// that carries another number is refused, so a change of the record layout has to come with a
// change of this value.
constexpr int kApiVersion = 410;

// Guards the single VipPrograms object behind programs(). The step's write lock does not cover it,
// since the object is shared by all steps and is also read by the two file writers that run
// outside that lock.
std::mutex settingsLock;
ZmStep::VipPrograms& programs() {
    static ZmStep::VipPrograms p;
    return p;
}

// "CKPT_VIP: <seconds>.<microseconds> <what>.\n" around every call of a client.
void vipTrace(const char* what) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    dprintfx(D_CKPT, "CKPT_VIP: %d.%d %s.\n", static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec),
             what);
}

// Runs argv (argv[0] is the path) directly; as root when asRoot, else as owner
// (TrackerProcess). Standard output is read into out when asked for; standard error
// is logged under caption when the program fails. Answers the exit code, or the
// negative start failure; -1000 - signal when it was killed.
int runProgram(const std::vector<string>& argv, const string* owner, string* out, const char* caption,
               string* stdErr = nullptr) {
    std::unique_ptr<Process> p;
    if (owner)
        p = std::make_unique<TrackerProcess>(*owner);
    else {
        // The plain Process is told to run as user 0 and group 0, which ip needs to change the
        // addresses of an interface. The owner's branch never asks for root.
        p = std::make_unique<Process>();
        p->runAs(0, 0);
    }
    // An exec-style array: pointers into argv's own strings, closed by a null pointer. The strings
    // are not copied, so argv has to stay alive and unchanged until open has started the program.
    std::vector<char*> args;
    for (const string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[3] = {-1, -1, -1};
    int pid = p->open(nullptr, fds, argv[0].c_str(), args.data());
    if (pid < 0) return pid;
    ::close(fds[0]);
    string text;
    char buf[8192];
    // Standard output is drained to its end even if the caller passed no out, because a child that
    // fills the pipe would otherwise block and wait() would not return. An interrupted read is
    // repeated; any other error ends the text like an end of file.
    for (;;) {
        ssize_t n = ::read(fds[1], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[1]);
    string err;
    Process::reportStdErr(fds[2], caption ? caption : argv[0].c_str(), 0, err, 10000);
    ::close(fds[2]);
    int status = p->wait();
    if (out) *out = text;
    if (stdErr) *stdErr = err;
    // Three ranges share one int: 0 and above is the program's own exit code, small negatives are
    // start failures, and a kill is moved below -1000 to stay apart from them. A child killed by
    // signal 9 gives -1000 - 9 = -1009.
    int rc = p->exited() ? p->exitCode() : (p->signaled() ? -1000 - p->termSignal() : -1);
    // The text is logged line by line, each under the caption. A newline at the very end starts no
    // further empty line, because the pointer then rests on the terminating NUL. Without a caption
    // nothing is logged here.
    if (rc != 0 && caption && err.length())
        for (const char* line = err.c_str(); *line;) {
            const char* end = std::strchr(line, '\n');
            size_t n = end ? static_cast<size_t>(end - line) : std::strlen(line);
            dprintfx(D_ALWAYS, "%s: %.*s\n", caption, static_cast<int>(n), line);
            line += n + (end ? 1 : 0);
        }
    (void)status;
    return rc;
}

// Creates a new temporary file "<tmp>/<base><stepId>.XXXXXX" (O_EXCL, never through
// an existing entry) readable by its owner's copy (0644); the descriptor, or -1.
int createTemporary(const char* base, const string& stepId, string& path) {
    string dir = ZmStep::vipPrograms().tmpdir;
    string name = dir + "/" + base + stepId + ".XXXXXX";
    // mkostemp overwrites the six X in place, so it needs a writable buffer with its terminating
    // NUL, hence the length + 1.
    std::vector<char> t(name.c_str(), name.c_str() + name.length() + 1);
    int fd = ::mkostemp(t.data(), O_CLOEXEC);
    // Set before the descriptor is checked, so that callers can name the path in their messages
    // after a failure too.
    path = string(t.data());
    // mkostemp creates the file with mode 0600. The cp that later reads it runs as the step's
    // owner, who could not open the scheduler's file without this change.
    if (fd >= 0 && ::fchmod(fd, 0644) != 0) {
        ::close(fd);
        ::unlink(t.data());
        return -1;
    }
    return fd;
}

// Makes a single write and counts a short one as a failure, for example on a full disk; the rest
// is not written by a second call.
bool writeAll(int fd, const string& text) {
    ssize_t n = ::write(fd, text.c_str(), text.length());
    return n == static_cast<ssize_t>(text.length());
}

// Reads one line ("\n" kept) of at most 8191 bytes; false at the end of the file.
bool readLine(FILE* f, string& line) {
    char buf[8192];
    if (!std::fgets(buf, sizeof buf, f)) return false;
    line = string(buf);
    return true;
}

// The value after the first "=" to the end of the line less its last character.
string valueOf(const string& line) {
    // For "STEP::step_drxd_count=3\n" the "=" is at 21 and the newline at 23, so one character
    // from position 22 is taken: "3". The last character is dropped unseen, so the line has to end
    // in its newline. A line without "=" gives an empty string.
    int eq = line.find('=');
    if (eq < 0) return string();
    int end = line.length() - 1;
    return end > eq ? line.substr(eq + 1, end - eq - 1) : string();
}

// The two values of "A::x=<v1>:y=<v2>\n".
void twoValues(const string& line, string& first, string& second) {
    int eq = line.find('=');
    int colon = eq < 0 ? -1 : line.find(':', eq + 1);
    int eq2 = colon < 0 ? -1 : line.find('=', colon + 1);
    first = eq < 0 ? string() : line.substr(eq + 1, (colon < 0 ? line.length() - 1 : colon) - eq - 1);
    second = eq2 < 0 ? string() : line.substr(eq2 + 1, line.length() - 1 - eq2 - 1);
}

// The step's instance walk of the address file: nodes, their tasks but the master
// task, their instances. onMachine(node, usage, instance) at the first instance and
// at every change of machine; onInstance(instance) for each. A non-zero answer of
// either stops the walk and is its answer.
template <class M, class I>
int walkInstances(ZmStep& s, M onMachine, I onInstance) {
    // The last machine is remembered across tasks and nodes, so neighbouring instances on one
    // machine form one group even where a task ends between them. A machine met again after
    // another one starts a new group. The writer and the reader of the address file both use this
    // walk, and that keeps the order of their records the same.
    string previous;
    bool first = true;
    for (Node* n : s.nodes())
        for (Task* t : n->tasks()) {
            // The master task gets no record in the address file; its address is the separate one
            // in the STEP_DRX record.
            if (t->isMaster()) continue;
            for (TaskInstance* ti : t->taskInstances()) {
                if (ti->machine_name.length() == 0)
                    zvexcept("Step %s task %d has a NULL machine.\n", s.id_.c_str(), ti->task_id);
                if (first || ti->machine_name != previous) {
                    MachineUsage* u = n->findMachineUsage(ti->machine_name);
                    if (!u)
                        zvexcept("Step %s has a NULL NodeMachineUsage object for machine %s.\n",
                                 s.id_.c_str(), ti->machine_name.c_str());
                    // Runs before onInstance for the same instance, because the instance callbacks
                    // use the address that the machine callback has just chosen.
                    if (int r = onMachine(n, t, u, ti)) return r;
                    previous = ti->machine_name;
                    first = false;
                }
                if (int r = onInstance(ti)) return r;
            }
        }
    return 0;
}

// The prefix length of a dotted netmask; -1 when it is not one (not contiguous).
int prefixOf(const string& netmask) {
    in_addr mask{};
    if (::inet_pton(AF_INET, netmask.c_str(), &mask) != 1) return -1;
    uint32_t m = ntohl(mask.s_addr);
    if (m != 0 && (m | (m - 1)) != 0xffffffffu) return -1;
    return __builtin_popcount(m);
}

// Leaves out empty addresses and repeats and keeps the order of first arrival. Repeats are normal
// in the callers: all instances of one machine group carry the same address.
void appendUnique(std::vector<string>& v, const string& a) {
    if (a.length() && std::find(v.begin(), v.end(), a) == v.end()) v.push_back(a);
}

// Adds t to the caller's error text and logs it.
void noteError(string& error, const string& t) {
    error += t;
    dprintfx(D_ALWAYS, "%s", t.c_str());
}

// A copy of the checkpoint data to the user's directory needs the file's name.
int refuseEmptyName(const char* fn, string& error) {
    noteError(error, string::format("CKPT: %s: received an empty file name.\n", fn));
    return -1;
}

}  // namespace

// Answers a copy made under the lock, so a caller can go on using the paths while setVipPrograms
// replaces them. It also means that two calls in one operation may see different settings; methods
// that need several paths keep one copy.
ZmStep::VipPrograms ZmStep::vipPrograms() {
    std::lock_guard<std::mutex> g(settingsLock);
    return programs();
}

// Takes effect for programs started after it; a caller that already holds a copy finishes with the
// old paths.
void ZmStep::setVipPrograms(const VipPrograms& p) {
    std::lock_guard<std::mutex> g(settingsLock);
    programs() = p;
}

// An absolute ckpt_file is the whole path and ckpt_dir is ignored: "/ckpt/run1" stays as it is,
// while "run1" with the directory "/home/u" becomes "/home/u/run1". Both restart readers build
// their file names on this answer. It is empty when the step has no StepVars.
string ZmStep::ckptSubdir() const {
    StepVars* sv = stepVars();
    if (!sv) return string();
    if (sv->rare().ckpt_file.starts_with("/")) return sv->rare().ckpt_file;
    return sv->rare().ckpt_dir + "/" + sv->rare().ckpt_file;
}

// The first host chosen stays. addMasterAuxAddress and releaseVirtualAddresses look up the Machine
// by this name, and the address has to be removed from the same Machine it was added to. The
// master task's first instance is preferred, then the step's first machine; with neither, the name
// stays empty.
void ZmStep::setLauncherHost() {
    if (virtualInfo().launcher_host.length()) return;
    Task* master = masterTask();
    if (master && !master->taskInstances().empty())
        setVirtualInfo().launcher_host = master->taskInstances().front()->machine_name;
    else if (ZvMachine* first = getFirstMachine())
        setVirtualInfo().launcher_host = first->name();
}

// Enters the master's virtual address at the Machine of the launcher host, so master_address and
// launcher_host have to be set before. releaseVirtualAddresses takes the entry out again. Failures
// are only logged; the caller gets no answer about them.
void ZmStep::addMasterAuxAddress(const char* fn) {
    in_addr a{};
    if (::inet_pton(AF_INET, virtualInfo().master_address.c_str(), &a) != 1) {
        dprintfx(D_ALWAYS, "DRX: %s: ERROR: inet_pton call failed for step %s\n", fn, id_.c_str());
        return;
    }
    Machine* m = Machine::find_machine(virtualInfo().launcher_host.c_str());
    if (!m || !m->add_aux_in_addr(a))
        dprintfx(D_ALWAYS, "DRX: %s: ERROR: Cannot add address to Machine BTrees for step %s\n", fn,
                 id_.c_str());
}

// A network named for the step wins over the first one known to the client class. Leasing, reuse
// and release all ask here, so the name must not change while addresses are held, or they would be
// given back to another network.
string ZmStep::vipNetworkName() const {
    const string& n = virtualInfo().network;
    return n.length() ? n : QuorlinVipClient::firstNetwork();
}

// ---- the scheduler's alias

string& ZmStep::kavrel_get_and_set_interface_name(const string& server) {
    // The method answers a reference, so the failure path needs a string that outlives the call.
    // Being thread_local, it is not shared with steps handled in other threads.
    static thread_local string none;
    VipPrograms pr = vipPrograms();
    string table;
    int rc = runProgram({pr.netstat, "-n", "-r"}, nullptr, &table, nullptr);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Unable to find interface name for vipserver %s\n", server.c_str());
        // When netstat cannot be run the stored interface name is left as it was, and the caller
        // receives a copy of it.
        none = virtualInfo().schedd_interface;
        return none;
    }
    // The interface is the column headed "Iface"; the line is the first that holds
    // the server's text as one of its fields.
    string name;
    int ifaceColumn = -1;
    for (const char* line = table.c_str(); *line;) {
        const char* end = std::strchr(line, '\n');
        std::string l(line, end ? static_cast<size_t>(end - line) : std::strlen(line));
        line += l.size() + (end ? 1 : 0);
        std::vector<std::string> fields;
        for (size_t at = 0; at < l.size();) {
            size_t b = l.find_first_not_of(" \t", at);
            if (b == std::string::npos) break;
            size_t e = l.find_first_of(" \t", b);
            fields.push_back(l.substr(b, e == std::string::npos ? std::string::npos : e - b));
            at = e == std::string::npos ? l.size() : e;
        }
        // Lines before the heading, such as netstat's title line, are skipped until one holds the
        // field "Iface", and its position is kept. With the heading "Destination Gateway Genmask
        // Flags MSS Window irtt Iface" the column is 7, counted from 0.
        if (ifaceColumn < 0) {
            auto it = std::find(fields.begin(), fields.end(), "Iface");
            if (it != fields.end()) ifaceColumn = static_cast<int>(it - fields.begin());
            continue;
        }
        if (std::find(fields.begin(), fields.end(), server.c_str()) == fields.end()) continue;
        // A row too short to reach the column leaves the name empty, and the search still ends at
        // this row.
        if (ifaceColumn < static_cast<int>(fields.size()))
            name = string(fields[static_cast<size_t>(ifaceColumn)].substr(0, 127).c_str());
        break;
    }
    Virtual& v = setVirtualInfo();
    // Stored even when it is empty, which replaces a name from an earlier call. An empty name
    // makes the mount that follows fail instead of using an interface that no longer fits.
    v.schedd_interface = name;
    if (name.length())
        dprintfx(D_CKPT, "%s: kavrel_schedd_interface_name is set to %s\n", id_.c_str(), name.c_str());
    else
        dprintfx(D_ALWAYS, "%s: kavrel_schedd_interface_name set failed for vipserver %s\n", id_.c_str(),
                 server.c_str());
    return v.schedd_interface;
}

// Adds the scheduler's alias to the interface found by kavrel_get_and_set_interface_name, which
// therefore has to run first, as must the reading of the netmask. Answers 0 or -1; the callers
// treat -1 as the failure of the whole start or restart.
int ZmStep::kavrel_set_and_mount_schedd_virtual_interface(const string& address, const string& netmask) {
    if (address.length() == 0 || netmask.length() == 0) {
        dprintfx(D_ALWAYS, "%s: mounting virtual interface failed, either vip or netmask is empty\n",
                 id_.c_str());
        return -1;
    }
    const int prefix = prefixOf(netmask);
    VipPrograms pr = vipPrograms();
    string iface = virtualInfo().schedd_interface;
    std::vector<string> argv = {pr.ip, "addr", "add", address + "/" + string(prefix < 0 ? 32 : prefix),
                                "dev", iface};
    string line;
    for (const string& a : argv) line += (line.length() ? " " : "") + a;
    dprintfx(D_ALWAYS, "2WA mounting interface by %s\n", line.c_str());
    // With a bad netmask or no interface name, ip is not started at all. The 32 put in for a bad
    // mask above thus appears only in the logged command.
    int rc = prefix < 0 || iface.length() == 0
                 ? -1
                 : runProgram(argv, nullptr, nullptr, "Mount virtual interface");
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: mounting virtual interface failed, vip = %s, netmask = %s\n, reason = %s",
                 id_.c_str(), address.c_str(), netmask.c_str(),
                 prefix < 0 ? "the netmask does not parse" : (rc < 0 ? std::strerror(-rc) : "ip failed"));
        return -1;
    }
    // Recorded only after ip has succeeded. At a first start a failed mount therefore leaves no
    // alias behind, and the unmount in the cleanup has nothing to remove.
    setVirtualInfo().schedd_alias = address;
    dprintfx(D_CKPT, "%s: mounting virtual interface successed, vip = %s, netmask = %s\n", id_.c_str(),
             address.c_str(), netmask.c_str());
    return 0;
}

// Takes the alias off the interface again, using the address and interface name stored in the
// step. It is also called on cleanup paths where nothing was mounted yet; the empty alias then
// ends it with a log line and -1.
int ZmStep::kavrel_unmout_schedd_virtual_interface() {
    string address = virtualInfo().schedd_alias;
    string iface = virtualInfo().schedd_interface;
    if (address.length() == 0) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip is empty\n", id_.c_str());
        return -1;
    }
    if (iface.length() == 0) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, interfacename is empty\n", id_.c_str());
        return -1;
    }
    VipPrograms pr = vipPrograms();
    std::vector<string> argv = {pr.ip, "addr",
                                "del", address + "/" + string(std::max(0, prefixOf(virtualInfo().netmask))),
                                "dev", iface};
    string line;
    for (const string& a : argv) line += (line.length() ? " " : "") + a;
    dprintfx(D_ALWAYS, "2WA un-mounting interface by %s\n", line.c_str());
    if (runProgram(argv, nullptr, nullptr, "Unmount virtual interface") != 0)
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip = %s, interface_name= %s\n",
                 id_.c_str(), address.c_str(), iface.c_str());
    else
        dprintfx(D_CKPT, "%s: un-mounting virtual interface successed, vip = %s, interface_name = %s\n",
                 id_.c_str(), address.c_str(), iface.c_str());
    // A failing ip is logged but still answers 0, so -1 means only that the address or the
    // interface name was not there. Both callers ignore the answer and go on to release the
    // addresses.
    return 0;
}

// ---- giving the addresses back

void ZmStep::releaseVirtualAddresses() {
    static const char* const fn = "void ZmStep::releaseVirtualAddresses()";
    // Keeps a second call from giving back addresses that the server may meanwhile have leased to
    // another step.
    if (vipReleased()) return;
    std::vector<VipNetwork> networks;
    VipNetwork net;
    net.name = vipNetworkName();
    // The list is rebuilt from the step's own fields, not from the list the lease answered. This
    // is why the start and the restart have to store each address in the master, alias or task
    // instance field.
    appendUnique(net.addresses, virtualInfo().master_address);
    appendUnique(net.addresses, virtualInfo().schedd_alias);
    for (Node* n : nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances()) appendUnique(net.addresses, ti->virtual_address);
    if (net.name.length()) networks.push_back(net);
    // The alias comes off the interface before its lease ends. In the other order the server could
    // hand the address to someone else while this host still answers for it.
    kavrel_unmout_schedd_virtual_interface();
    for (VipNetwork& nw : networks) {
        QuorlinVipClient* c = ZvCluster::findVipserver(nw.name);
        if (!c) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, id_.c_str(),
                     nw.name.c_str());
            continue;
        }
        // An error in status skips the release as well, because both stand in one try. It is
        // logged and goes no further, so the master's entry at the Machine is still removed below.
        try {
            vipTrace("before status");
            c->status(nullptr, nullptr);
            vipTrace("after status");
            vipTrace("before release");
            c->release(nw.addresses);
            vipTrace("after release");
            dprintfx(D_CKPT, "CKPT: %s: %s: Released %d addresses on network %s.\n", fn, id_.c_str(),
                     static_cast<int>(nw.addresses.size()), nw.name.c_str());
            // Cleared only once release has come back without an error; after a failure held keeps
            // its value.
            setVirtualInfo().held = string();
        } catch (const ZvError& e) {
            e.explain(D_ALWAYS);
        }
        // Reached after success and after a caught error alike, so the reference taken with the
        // client is given back once on both paths.
        c->rel_ref(fn);
    }
    StepVars* sv = stepVars();
    if (sv && (sv->flags & StepVars::SV_KAVREL_CKPT) && virtualInfo().master_address.length()) {
        in_addr a{};
        if (::inet_pton(AF_INET, virtualInfo().master_address.c_str(), &a) != 1) {
            dprintfx(D_ALWAYS,
                     "DRX: %s: Unable to convert master virtual address \"%s\" to an in_addr for step %s.\n",
                     fn, virtualInfo().master_address.c_str(), id_.c_str());
        } else {
            Machine* m = Machine::find_machine(virtualInfo().launcher_host.c_str());
            if (!m || !m->remove_aux_in_addr(a))
                dprintfx(
                    D_ALWAYS,
                    "DRX: %s: Unable to remove master virtual address \"%s\" from Machine BTrees for step "
                    "%s.\n",
                    fn, virtualInfo().master_address.c_str(), id_.c_str());
        }
    }
}

// ---- first start

int ZmStep::addKavRelVirtualInfo(string& file, string& error) {
    static const char* const fn = "int ZmStep::addKavRelVirtualInfo(String&, String&)";
    StepVars* sv = stepVars();
    // The other steps need no leased addresses here: the answer is 0, and file is left untouched.
    // A step that restarts from a checkpoint takes its addresses from the recorded file through
    // addKavRelVirtualRestartInfo.
    if (!sv || sv->checkpoint == 2 || (sv->flags & StepVars::SV_RESTART_FROM_CKPT) || job_type_ != 1 ||
        !(sv->flags & StepVars::SV_KAVREL_CKPT))
        return 0;
    if (nodes().empty()) zvexcept("Step %s doesn't have any Node objects.\n", id_.c_str());
    {
        const std::vector<MachineUsage*>& first = nodes().front()->machineUsages();
        if (first.empty() || first.front()->machine_name.length() == 0)
            zvexcept("Step %s doesn't have a machine list.\n", id_.c_str());
    }
    std::vector<VipNetwork> networks(1);
    networks[0].name = vipNetworkName();
    string names;
    for (const VipNetwork& n : networks) names += " " + n.name;
    dprintfx(D_CKPT, "CKPT: %s: %s: %d networks:%s\n", fn, id_.c_str(), static_cast<int>(networks.size()),
             names.c_str());
    // Counts machine usages over all nodes, so a machine used by two nodes counts twice. The size
    // of the lease, the places of the master's and the alias address and the recorded drxd count
    // all depend on this number.
    int m = 0;
    for (Node* n : nodes()) m += static_cast<int>(n->machineUsages().size());
    dprintfx(D_CKPT, "CKPT: %s: %s: machine_count is %d.\n", fn, id_.c_str(), m);

    // Stays -1 until the temporary file exists, and that tells the cleanup whether there is a file
    // to close and remove.
    int fd = -1;
    const char* writing = nullptr;
    // The one way out after a failure from here on: unmounts the alias, gives back what was
    // leased, removes the half-written file and answers -1. It works from the local list of
    // addresses, since the step's own fields may not be filled yet.
    auto failed = [&]() {
        kavrel_unmout_schedd_virtual_interface();
        dprintfx(D_ALWAYS, "%s: %s: releasing virtual addresses and returning %d.\n", fn, id_.c_str(), -1);
        for (VipNetwork& nw : networks) {
            if (nw.addresses.empty()) continue;
            QuorlinVipClient* c = ZvCluster::findVipserver(nw.name);
            if (!c) {
                string t = string::format("CKPT: %s: %s: No vipserver found for network %s.\n", fn,
                                          id_.c_str(), nw.name.c_str());
                noteError(error, t);
                continue;
            }
            try {
                if (!vipReleased()) {
                    vipTrace("before release");
                    c->release(nw.addresses);
                    vipTrace("after release");
                    setVirtualInfo().held = string();
                }
            } catch (const ZvError& e) {
                e.explain(D_ALWAYS);
            }
            c->rel_ref(fn);
        }
        if (fd >= 0) {
            ::close(fd);
            ::unlink(file.c_str());
        }
        return -1;
    };

    for (size_t i = 0; i < networks.size(); ++i) {
        VipNetwork& nw = networks[i];
        QuorlinVipClient* c = ZvCluster::findVipserver(nw.name);
        if (!c) {
            string t = string::format("CKPT: %s: %s: No vipserver found for network %s.\n", fn, id_.c_str(),
                                      nw.name.c_str());
            noteError(error, t);
            return failed();
        }
        try {
            vipTrace("before status");
            c->status(nullptr, nullptr);
            vipTrace("after status");
            if (i == 0) {
                string mask;
                c->getVipserverNetmask(mask);
                setVirtualInfo().netmask = mask;
            }
            vipTrace("before get");
            // Two more than the machines, for the master and the alias. With m = 3 five addresses
            // are asked for: a[0] to a[2] serve the machines, a[3] the master and a[4] the alias.
            c->get(i == 0 ? m + 2 : m, nw.addresses, id_.c_str());
            vipTrace("after get");
            // Set directly after the lease, before the steps that can still fail, so that the step
            // counts as holding addresses when the cleanup runs.
            setVirtualInfo().held = "1";
            dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", fn, id_.c_str(),
                     static_cast<int>(nw.addresses.size()), nw.name.c_str());
            kavrel_get_and_set_interface_name(c->server_name);
        } catch (const ZvError& e) {
            e.explain(D_ALWAYS);
            c->rel_ref(fn);
            return failed();
        }
        c->rel_ref(fn);
    }
    std::vector<string>& a = networks[0].addresses;
    // The fixed places m and m + 1 are read next, so a lease of any other size has to be refused
    // before they are used.
    if (static_cast<int>(a.size()) != m + 2) return failed();
    if (kavrel_set_and_mount_schedd_virtual_interface(a[static_cast<size_t>(m) + 1], virtualInfo().netmask) !=
        0)
        return failed();

    // The records go to a temporary file under the lock; writeVipFile later copies it to the
    // owner's directory without the lock. On success the caller gets its path in file and has to
    // pass it on, because the copy is what removes it.
    fd = createTemporary(".ckpt_vip.dat", id_, file);
    if (fd < 0) {
        string t = string::format("%s: %s: Unable to create the file %s.\n", fn, id_.c_str(), file.c_str());
        noteError(error, t);
        return failed();
    }
    // Writes one record. The order of the calls is the file format: version, master address, drxd
    // count, then for each machine group one STEP_DRXD followed by its TASK_INSTANCE records. The
    // restart reads them in just this order.
    auto put = [&](const string& line, const char* record) {
        if (writeAll(fd, line)) return true;
        dprintfx(D_ALWAYS, "%s: Error writing %s record to the file %s.\n", fn, record, file.c_str());
        writing = record;
        return false;
    };
    if (!put(string::format("ZV_API_VERSION::version=%d\n", kApiVersion), "ZV_API_VERSION")) return failed();
    setVirtualInfo().master_address = a[static_cast<size_t>(m)];
    setLauncherHost();
    if (!put("STEP_DRX::virtual_ip=" + virtualInfo().master_address + "\n", "STEP_DRX")) return failed();
    if (!put(string::format("STEP::step_drxd_count=%d\n", m), "STEP")) return failed();
    size_t next = 0;
    string machineAddress;
    int r = walkInstances(
        *this,
        [&](Node*, Task* t, MachineUsage* u, TaskInstance*) {
            // Takes the next address for the new machine group and keeps it in machineAddress,
            // from which the second callback gives it to each instance of the group.
            machineAddress = next < a.size() ? a[next++] : string();
            u->virtual_address = machineAddress;
            // Recorded as a check value: the restart computes the same product and refuses the
            // file if it differs. With 2 instances per node and a usage count of 3 the record says
            // 6.
            int count = t->instances_per_node * u->count;
            return put(string::format("STEP_DRXD::virtual_ip=%s:task_instance_count=%d\n",
                                      machineAddress.c_str(), count),
                       "STEP_DRXD")
                       ? 0
                       : -1;
        },
        [&](TaskInstance* ti) {
            ti->virtual_address = machineAddress;
            return put(string::format("TASK_INSTANCE::task_id=%d:task_instance_adapter_count=0\n",
                                      ti->task_id),
                       "TASK_INSTANCE")
                       ? 0
                       : -1;
        });
    if (r != 0) return failed();
    (void)writing;
    ::close(fd);
    setVirtualInfo().held = "1";
    return 0;
}

// Copies file to target as owner ("<caption>" captions its standard error), then removes
// file, copied or not.
static int copyAsOwner(const char* fn, const string& file, const string& target, const string& owner,
                       const char* logLine, const char* caption, string& error) {
    dprintfx(D_CKPT, "%s", logLine);
    // Runs as the owner, so the copy belongs to the user and is made with the user's rights alone.
    // The scheduler's temporary file is removed afterwards by this process, which created it.
    int rc = runProgram({ZmStep::vipPrograms().cp, file, target}, &owner, nullptr, caption);
    if (rc != 0) {
        string t = rc < 0 ? string::format("CKPT: Unable to copy %s to %s.\n", file.c_str(), target.c_str())
                          : string::format("CKPT: Unable to copy %s to %s, rc=%d.\n", file.c_str(),
                                           target.c_str(), rc);
        error += t;
        dprintfx(D_ALWAYS, "%s: %s", fn, t.c_str());
    }
    ::unlink(file.c_str());
    return rc;
}

// Makes the checkpoint directory and copies the address file into it, both as the owner. Answers
// 0, the program's exit code or a negative failure. Apart from the refusal of an empty name, the
// temporary file is gone on return, so a retry needs a new one.
int ZmStep::writeVipFile(const string& file, const string& subdir, const string& owner, string& error) {
    static const char* const fn =
        "static int ZmStep::writeVipFile(const String&, const String&, const String&, String&)";
    if (file.length() == 0) return refuseEmptyName(fn, error);
    dprintfx(D_CKPT, "CKPT: Creating ckpt_subdir %s.\n", subdir.c_str());
    // With -p a directory that already exists is no error and missing parents are made. The "--"
    // ends the options, so a path that begins with "-" is taken as a name.
    int rc = runProgram({vipPrograms().mkdir, "-p", "--", subdir}, &owner, nullptr, "Create ckpt_subdir");
    if (rc != 0) {
        string t =
            rc < 0 ? string::format("CKPT: Unable to create ckpt_subdir, %s.\n", subdir.c_str())
                   : string::format("CKPT: Unable to create ckpt_subdir, %s, rc=%d.\n", subdir.c_str(), rc);
        noteError(error, t);
        ::unlink(file.c_str());
        return rc;
    }
    return copyAsOwner(fn, file, subdir + "/.ckpt_vip.dat", owner,
                       "CKPT: copying .ckpt_vip.dat to user's ckpt_subdir.\n", "Copy .ckpt_vip.dat", error);
}

int ZmStep::createKavRelJobIdFile(string& file, string& error) {
    // The step's own id is used only if no id is stored. After a restart addKavRelJobIdInfo has
    // stored the recorded one, so a later checkpoint passes on the first job's id and not that of
    // the restarted step.
    if (virtualInfo().kavrel_job_id.length() == 0) setVirtualInfo().kavrel_job_id = id_;
    int fd = createTemporary(".kavrel_job_id.dat", id_, file);
    const string& id = virtualInfo().kavrel_job_id;
    if (fd < 0) {
        string t = string::format("Cannot open checkpoint kavrel job id file, %s.\n", file.c_str());
        noteError(error, t);
        return -1;
    }
    // The terminating NUL is written too: an id of 5 characters makes a file of 6 bytes. A short
    // write counts as a failure, and the file is removed.
    bool ok = ::write(fd, id.c_str(), id.length() + 1) == static_cast<ssize_t>(id.length() + 1);
    ::close(fd);
    if (!ok) {
        ::unlink(file.c_str());
        string t = string::format("Cannot open checkpoint kavrel job id file, %s.\n", file.c_str());
        noteError(error, t);
        return -1;
    }
    return 0;
}

// Unlike writeVipFile this makes no directory, so subdir must already exist, as it does once
// writeVipFile has succeeded for the same checkpoint. The temporary file is removed whether or not
// the copy succeeds.
int ZmStep::writeKavRelJobIdFile(const string& file, const string& subdir, const string& owner,
                                 string& error) {
    static const char* const fn =
        "static int ZmStep::writeKavRelJobIdFile(const String&, const String&, const String&, String&)";
    if (file.length() == 0) return refuseEmptyName(fn, error);
    return copyAsOwner(fn, file, subdir + "/.kavrel_job_id.dat", owner,
                       "CKPT: copying .kavrel_job_id.dat to user's ckpt_subdir.\n", "Copy .kavrel_job_id.dat",
                       error);
}

// ---- restart

int ZmStep::addKavRelVirtualRestartInfo(string& error) {
    static const char* const fn = "int ZmStep::addKavRelVirtualRestartInfo(String&)";
    string path = ckptSubdir() + "/.ckpt_vip.dat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) {
        int e = errno;
        string t = string::format("%s: %s: Unable to open file %s for reading, errno=%d (%s).\n", fn,
                                  id_.c_str(), path.c_str(), e, std::strerror(e));
        noteError(error, t);
        return -1;
    }
    // Closes the file as well as reporting the error, so its answer has to be returned at once and
    // nothing may be read afterwards. Inside the walk the -1 stops the walk for the same reason.
    auto refuse = [&](const string& text) {
        dprintfx(D_ALWAYS, "%s", text.c_str());
        error += text;
        std::fclose(f);
        return -1;
    };
    auto missing = [&]() {
        return refuse(
            string::format("%s: %s: Error reading line from file %s.\n", fn, id_.c_str(), path.c_str()));
    };
    string line;
    if (!readLine(f, line)) return missing();
    if (std::strstr(line.c_str(), "ZV_API_VERSION::version=") == nullptr)
        return refuse(string::format("%s: %s: Error reading ZV_API_VERSION from file %s.\n", fn, id_.c_str(),
                                     path.c_str()));
    int version = valueOf(line).toint();
    // Checked before any other record is read, since the layout of the rest is known only for this
    // version.
    if (version != kApiVersion)
        return refuse(string::format(
            "%s: %s: File %s was created with ZV_API_VERSION %d.  This Schedd is running %d.\n", fn,
            id_.c_str(), path.c_str(), version, kApiVersion));
    if (!readLine(f, line)) return missing();
    if (std::strstr(line.c_str(), "STEP_DRX::virtual_ip=") == nullptr)
        return refuse(
            string::format("%s: %s: Error reading STEP_DRX from file %s.\n", fn, id_.c_str(), path.c_str()));
    std::vector<VipNetwork> networks(1);
    networks[0].name = vipNetworkName();
    setVirtualInfo().master_address = valueOf(line);
    dprintfx(D_CKPT, "RESTART: master address virtual is set to %s\n", virtualInfo().master_address.c_str());
    // The master's address goes first in the list that use claims; the machines' addresses follow
    // during the walk. The alias is not in the file.
    appendUnique(networks[0].addresses, virtualInfo().master_address);
    if (!readLine(f, line)) return missing();
    if (std::strstr(line.c_str(), "STEP::step_drxd_count=") == nullptr)
        return refuse(string::format("%s: %s: Error reading step drxd count from file %s.\n", fn, id_.c_str(),
                                     path.c_str()));
    int recorded = valueOf(line).toint();
    int met = 0;
    string machineAddress;
    int r = walkInstances(
        *this,
        [&](Node*, Task* t, MachineUsage* u, TaskInstance* ti) {
            // Fails at the first machine group beyond the recorded count: with 2 recorded, the
            // third group makes met 3 and the file is refused before another record is read.
            if (++met > recorded)
                return refuse(
                    string::format("%s: %s: File %s has drxd count of %d, but this job step has at least %d "
                                   "machines.\n",
                                   fn, id_.c_str(), path.c_str(), recorded, met));
            if (!readLine(f, line)) return missing();
            if (std::strstr(line.c_str(), "STEP_DRXD::virtual_ip=") == nullptr)
                return refuse(string::format("%s: %s: Error reading STEP_DRXD from file %s.\n", fn,
                                             id_.c_str(), path.c_str()));
            string address, count;
            twoValues(line, address, count);
            // The step may have been placed on other machines, but each group has to hold as many
            // instances as the one recorded at its place, because the saved tasks come back under
            // the same addresses.
            int expected = t->instances_per_node * u->count;
            if (count.toint() != expected)
                return refuse(string::format(
                    "%s: %s: File %s has a task instance count of %d for machine %s, but this "
                    "job step has %d.\n",
                    fn, id_.c_str(), path.c_str(), count.toint(), ti->machine_name.c_str(), expected));
            u->virtual_address = address;
            machineAddress = address;
            appendUnique(networks[0].addresses, address);
            return 0;
        },
        [&](TaskInstance* ti) {
            ti->virtual_address = machineAddress;
            dprintfx(D_CKPT, "RESTART adding virtual ip %s to task %s\n", machineAddress.c_str(),
                     string(ti->task_id).c_str());
            if (!readLine(f, line)) return missing();
            if (std::strstr(line.c_str(), "TASK_INSTANCE::task_id=") == nullptr)
                return refuse(string::format("%s: %s: Error reading TASK_INSTANCE from file %s.\n", fn,
                                             id_.c_str(), path.c_str()));
            string id, adapters;
            twoValues(line, id, adapters);
            // The text has to be a number before it is compared, so a damaged record cannot pass
            // by being converted to some id. The ids must also come in the order of the walk; the
            // same set in another order is a mismatch.
            if (!id.isint() || id.toint() != ti->task_id)
                return refuse(string::format("%s: %s: Error reading file %s. Task ID mismatch encountered.\n",
                                             fn, id_.c_str(), path.c_str()));
            return 0;
        });
    if (r != 0) return -1;  // the file is closed
    std::fclose(f);
    for (VipNetwork& nw : networks) {
        QuorlinVipClient* c = ZvCluster::findVipserver(nw.name);
        if (!c) {
            string t = string::format("CKPT: %s: %s: No vipserver found for network %s.\n", fn, id_.c_str(),
                                      nw.name.c_str());
            noteError(error, t);
            return -1;
        }
        try {
            vipTrace("before status");
            c->status(nullptr, nullptr);
            vipTrace("after status");
            string mask;
            c->getVipserverNetmask(mask);
            setVirtualInfo().netmask = mask;
            vipTrace("before use");
            // Claims the very addresses from the file instead of leasing new ones, as the
            // checkpointed tasks know each other by them. An error here fails the restart.
            c->use(nw.addresses, id_.c_str());
            vipTrace("after use");
            setVirtualInfo().held = "1";
            dprintfx(D_CKPT, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", fn, id_.c_str(),
                     nw.name.c_str());
            std::vector<string> fresh;
            vipTrace("before get");
            // The alias belongs to the scheduler and is not recorded, so one new address is leased
            // for it at each restart.
            c->get(1, fresh, id_.c_str());
            vipTrace("after get");
            dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", fn, id_.c_str(), 1,
                     nw.name.c_str());
            kavrel_get_and_set_interface_name(c->server_name);
            // The new alias address is given back with the others.
            setVirtualInfo().schedd_alias = fresh.empty() ? string() : fresh[0];
            // The alias is already stored at this point. If the mount fails, the new address is
            // therefore still in the list that releaseVirtualAddresses builds from the step.
            if (kavrel_set_and_mount_schedd_virtual_interface(virtualInfo().schedd_alias,
                                                              virtualInfo().netmask) != 0) {
                c->rel_ref(fn);
                return -1;
            }
        } catch (const ZvError& e) {
            e.explain(D_ALWAYS);
            c->rel_ref(fn);
            return -1;
        }
        c->rel_ref(fn);
    }
    return 0;
}

// Restores the id that createKavRelJobIdFile recorded, which keeps that method from putting in the
// restarted step's own id at the next checkpoint. Only a file that cannot be opened gives -1.
int ZmStep::addKavRelJobIdInfo(string& error) {
    string path = ckptSubdir() + "/.kavrel_job_id.dat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        string t = string::format("Cannot open checkpoint kavrel job id file, %s.\n", path.c_str());
        noteError(error, t);
        return -1;
    }
    char buf[1024];
    // One byte less than the buffer, which leaves room for the NUL set at buf[n] when the file is
    // longer.
    ssize_t n = ::read(fd, buf, 1023);
    ::close(fd);
    if (n < 0) n = 0;
    buf[n] = '\0';
    // strlen ends the id at the first NUL, so the one written with the id does not become part of
    // the string.
    setVirtualInfo().kavrel_job_id = string(buf, std::strlen(buf));
    dprintfx(D_CKPT, "RESTART, set kavrel job id to %s\n", virtualInfo().kavrel_job_id.c_str());
    return 0;
}
