// The central manager stand-in: command line, configuration, listeners, the job and
// machine tables, the one-second matching timer and the record file.
#include "Negotiator.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "TransAction.h"
#include "base/dprintf.h"
#include "base/zvstring.h"
#include "config/ZvConfigReader.h"
#include "model/Cluster.h"
#include "net/Machine.h"

// Keeps the books that matching works from: a record per step, a reference per job, and a starter
// count per configured machine. Configuration fills the machine table, job lists from the
// schedulers fill the step table, and later reports and JobStart answers move steps between states
// and give booked starters back. A timer thread runs a matching cycle each second unless paused.
// The step, job, machine and idle tables share lock_, and idle_ holds pointers into steps_, so a
// step must leave idle_ before its record is erased.
Negotiator* Negotiator::theNegotiator = nullptr;

void registerNegotiatorCommands(Negotiator& n);

namespace {
// The whole value must parse, else the fallback applies: "9614x" and an empty value both give the
// fallback. Base 0 lets strtol read prefixes, so "0x2580" is 9600 and "010" is 8.
int intSetting(ZvConfig* c, const char* key, int fallback) {
    if (!c) return fallback;
    string v = c->global(key);
    if (v.length() == 0) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 0);
    return (end == v.c_str() || *end != '\0') ? fallback : static_cast<int>(n);
}
// States in which a step holds the starters of its machines.
bool holdsMachines(int state) {
    return (state >= Step::PENDING && state <= Step::VACATE_PENDING) ||
           (state >= Step::PREEMPTED && state <= Step::RESUME_PENDING);
}
}  // namespace

Negotiator::Negotiator() : ZvNetProcess(1), collector_listener_(0) {
    // Machines are the cluster's: step machine lists hold ZvMachines.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    theNegotiator = this;
}

Negotiator::~Negotiator() {
    std::lock_guard<std::mutex> g(lock_);
    // Gives back the one reference per job that addJob took. The step records hold bare pointers
    // into these jobs, so they are cleared in the same locked section.
    for (auto& [id, j] : jobs_) j->rel_ref("Negotiator");
    jobs_.clear();
    idle_.clear();
    steps_.clear();
    // Cleared only if it still points here, so destroying an older instance does not unregister a
    // newer one.
    if (theNegotiator == this) theNegotiator = nullptr;
}

// Returns 1 when the option was consumed and 0 when it is not one of these two. For -o the index
// moves on to the file name, and an -o without a value is not accepted.
int Negotiator::localOption(int argc, char** argv, int& i) {
    if (std::strcmp(argv[i], "-u") == 0) {
        matchUnreported_ = true;
        return 1;
    }
    if (std::strcmp(argv[i], "-o") != 0 || i + 1 >= argc) return 0;
    record_ = argv[++i];
    return 1;
}

void Negotiator::initialize(int argc, char** argv) {
    ZvNetProcess::initialize(argc, argv);
    zv::registerModelTypes();
    initCommandTable();
    registerNegotiatorCommands(*this);
}

void Negotiator::readConfiguration() {
    string why;
    // The first call loads and later ones reload against the current configuration. On failure the
    // previous configuration, ports and tables stay in force, and on a first failure that means
    // the defaults in the class.
    std::unique_ptr<ZvConfig> c = cfg_ ? ZvConfigReader::reload(*cfg_, why) : ZvConfigReader::load(why);
    if (!c) {
        if (why.length())
            dprintfx(D_ALWAYS, "%s: Cannot read the configuration: %s\n", myName(), why.c_str());
        return;
    }
    cfg_ = std::move(c);
    cfg_->makeCurrent();
    ZvConfig* k = cfg_.get();
    cmPort_ = intSetting(k, "CENTRAL_MANAGER_PORT", 9614);
    // Defaults to the manager port, in which case startThreads opens no second listener.
    collectorPort_ = intSetting(k, "COLLECTOR_PORT", cmPort_);
    scheddPort_ = intSetting(k, "SCHEDD_STREAM_PORT", 9605);
    startdPort_ = intSetting(k, "STARTD_STREAM_PORT", 9611);
    fairShareInterval_ = intSetting(k, "FAIR_SHARE_INTERVAL", 0);

    // The clusters of the multicluster configuration: a scale-across step's job list
    // names them.
    for (ZvStanza* mc : k->getMClusterVector()) {
        if (ZvMCluster* known = ZvMCluster::locate(mc->name())) {
            known->rel_ref("Negotiator::readConfiguration");
            continue;
        }
        ZvMCluster::add(new ZvMCluster(mc->name()));
    }

    // From here the tables shared with the transactions change. The new machine table is built
    // aside in next and swapped in under the same lock, so nobody sees it half filled.
    std::lock_guard<std::mutex> g(lock_);
    schedulers_.clear();
    std::map<string, MachineRec> next;
    long long order = 0;
    for (ZvStanza* m : k->stanzas(ZV_MachineType)) {
        if (m->isDefault()) continue;
        // Tested before STARTD, so a host that only runs a scheduler is still asked for its jobs
        // although it never enters the machine table.
        if (k->boolValue(m, "SCHEDD_HOST")) schedulers_.push_back(m->name());
        if (!k->boolValue(m, "STARTD")) continue;
        MachineRec r;
        auto old = machines_.find(m->name());
        // Starting from the old record carries over what the configuration does not know: booked
        // starters, heard, down and the adapter list. Only name, classes and starter limit are
        // then overwritten. A machine that lost its stanza or its STARTD setting is left out of
        // next and so drops away.
        if (old != machines_.end()) r = old->second;
        r.name = m->name();
        r.classes = k->listValue(m, "CLASS");
        r.maxStarters = std::max(0, k->intValue(m, "MAX_STARTERS"));
        if (old == machines_.end()) r.order = ++order;
        next[r.name] = r;
    }
    machines_.swap(next);
}

void Negotiator::config() { init_params(); }

// The base class decides first, and alone while no configuration is loaded. After that a peer
// counts as ours when its name matches a machine stanza other than the default one.
bool Negotiator::isClusterMachine(Machine* m) {
    // This host's own daemons belong to the cluster whatever name the stanza gives it.
    if (!cfg_ || ZvNetProcess::isClusterMachine(m)) return ZvNetProcess::isClusterMachine(m);
    for (ZvStanza* s : cfg_->stanzas(ZV_MachineType))
        if (!s->isDefault() && Machine::nameCompare(m, s->name().c_str()) == 0) return true;
    return false;
}

void Negotiator::init_params() {
    ZvNetProcess::init_params();
    readConfiguration();
}

void Negotiator::set_sigs() {
    registerSignal(SIGTERM);
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
}

void Negotiator::handleSigterm() {
    dprintfx(D_ALWAYS, "%s: Received SIGTERM, shutting down.\n", myName());
    this->exit(0);
}

void Negotiator::startThreads() {
    ZvNetProcess::startThreads();
    // A second listener is needed only when the ports differ, since one port cannot be bound
    // twice. Its port is filled in before the thread starts because the constructor left it 0.
    if (collectorPort_ != cmPort_) {
        collector_listener_.port = collectorPort_;
        if (startStreamConnectionThread(&collector_listener_) < 0)
            dprintfx(D_ALWAYS, "%s: Cannot listen on the collector port %d.\n", myName(), collectorPort_);
    }
    if (commDirectory().length()) {
        control_path_ = commDirectory() + "/negotiator.ctl";
        if (openControl() == 0) std::thread([this] { controlLoop(); }).detach();
    }
    // The process ends with _exit; neither thread is joined.
    std::thread([this] { timerLoop(); }).detach();
}

namespace {
// CMnotify (67) with an empty body: this central manager serves now. The local
// master tells the other masters and the daemons; tried twice.
class AnnounceOut : public OutboundTransAction {
public:
    AnnounceOut() : OutboundTransAction(67, ZV_STREAM_SOCKET) {}
    void do_command() override { result = stream->endofrecord(TRUE) ? 1 : 0; }
    // The post-decrement makes the first call answer 1 and the second 0, which allows a single
    // retry.
    int reInit(int) override { return retries_-- > 0 ? 1 : 0; }

private:
    int retries_ = 1;
};
}  // namespace

// Started by a master (the parent process is Zorv_master): only then is there a
// master to announce to.
static bool startedByMaster() {
    // Linux shows the name of the parent process in /proc/<pid>/comm, cut to 15 characters, and
    // "Zorv_master" with 11 fits whole. An unreadable entry counts as not started by a master.
    std::ifstream in("/proc/" + std::to_string(::getppid()) + "/comm");
    std::string comm;
    return std::getline(in, comm) && comm == "Zorv_master";
}

void Negotiator::listen() {
    if (cfg_ && startedByMaster()) {
        int master = intSetting(cfg_.get(), "MASTER_STREAM_PORT", 9616);
        ownMachine()->queueTransaction(master, new AnnounceOut);
        record("67 CMnotify to master");
    }
    std::vector<string> sched;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The list is copied so that lock_ is not held while the schedulers are being contacted.
        sched = schedulers_;
    }
    // Every scheduler is asked for its jobs, every machine for a report.
    for (const string& s : sched) fetchJobs(s);
    void askMachineReports(Negotiator&);
    askMachineReports(*this);
    dprintfx(D_ALWAYS, "%s ready on port %d, collector port %d\n", myName(), cmPort_, collectorPort_);
}

void Negotiator::shutdown() {
    // Set before the control socket is shut down, so a thread woken by that already finds the flag
    // raised.
    stopping_ = true;
    if (control_fd_ >= 0) ::shutdown(control_fd_, SHUT_RDWR);
    ZvNetProcess::shutdown();
}

void Negotiator::timerLoop() {
    while (!stopping_) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Checked again after the sleep, so that a stop during that second does not begin another
        // cycle. Pausing only skips the cycle; the thread keeps ticking and resumes within about a
        // second.
        if (stopping_) break;
        if (!paused_) matchCycle();
    }
}

void Negotiator::record(const string& line) {
    dprintfx(D_ALWAYS, "%s\n", line.c_str());
    if (record_.length() == 0) return;
    // A mutex of its own keeps lines whole between threads and lets callers record whether or not
    // they hold lock_.
    std::lock_guard<std::mutex> g(record_m_);
    // Opened afresh for each line, so a record file that was moved or deleted is created again.
    // O_NOFOLLOW refuses a symbolic link as the final path component; the line then appears only
    // in the log.
    int fd = ::open(record_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    string l = line + "\n";
    ssize_t n = ::write(fd, l.c_str(), static_cast<size_t>(l.length()));
    (void)n;
    ::close(fd);
}

// ---- jobs

void Negotiator::addJob(Job* job, const string& schedd) {
    std::lock_guard<std::mutex> g(lock_);
    auto old = jobs_.find(job->id());
    // A job sent again (a JobArrived resent, a job list) keeps what the manager knows
    // of its steps: the machines booked for them, a start in flight, and an end
    // reported since the list was taken (a list crosses the reports sent meanwhile).
    std::map<string, StepRec> kept;
    if (old != jobs_.end()) {
        // The old job's records are found through its own steps, not by walking every
        // step: a job list of many known jobs would cost the square of their number.
        Job* was = old->second;
        for (Step* s = was->getFirstStep(); s; s = was->getNextStep(s)) {
            auto it = steps_.find(s->id());
            // Step records are keyed by id alone, so one that now belongs to a different job is
            // left in place.
            if (it == steps_.end() || it->second.job != was) continue;
            kept[it->first] = it->second;
            // idle_ points at the map node, so the entry must go before the erase below or it
            // would dangle.
            unindex(it->second);
            steps_.erase(it);
        }
        // Released only after its step records are gone, because this may be the last reference
        // and those records point at steps the job owns.
        old->second->rel_ref("Negotiator");
        jobs_.erase(old);
    }
    job->get_ref("Negotiator");
    jobs_[job->id()] = job;
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
        StepRec r;
        r.step = s;
        r.job = job;
        r.schedd = schedd;
        r.seq = ++seq_;
        r.state = s->state();
        auto k = kept.find(s->id());
        if (k != kept.end()) {
            // Keeping the old arrival number keeps the step's place in the queue. A step that
            // arrived as 5 stays 5 when its job is sent again, although ++seq_ has just handed out
            // a higher number.
            r.seq = k->second.seq;
            r.booked = k->second.booked;
            r.starting = k->second.starting;
            r.refused = k->second.refused;
            bool ended = k->second.state == Step::COMPLETED || k->second.state == Step::REMOVED;
            // An Idle in the list is taken as out of date when the manager has machines booked for
            // the step or has seen it end. For example, a step known as RUNNING on one machine
            // stays RUNNING. A list state other than Idle is accepted as it is.
            if (r.state == Step::IDLE && (!r.booked.empty() || ended)) r.state = k->second.state;
            kept.erase(k);
        } else if (holdsMachines(r.state)) {
            // A step that the scheduler already runs (its job list after a reset, or at
            // the stand-in's start) keeps a starter on each of its machines until it ends.
            for (ZvMachine* m : s->machines())
                for (auto& [name, mr] : machines_)
                    if (Machine::nameCompare(m, name.c_str()) == 0) {
                        // Counts one starter per entry in the step's machine list, so a machine
                        // listed twice is booked twice and later freed twice. Machines outside the
                        // configuration are not booked.
                        ++mr.booked;
                        r.booked.push_back(name);
                        break;
                    }
        }
        StepRec& in = steps_[s->id()];
        // The id may still have a record under another job. Its idle entry is removed while its
        // old arrival number is still there to find it by.
        unindex(in);
        in = r;
        // Must point at the record inside steps_, whose address a std::map keeps stable, and not
        // at the local copy.
        if (in.state == Step::IDLE) idle_[in.seq] = &in;
    }
    // What is left in kept are steps the new version of the job no longer has, so their starters
    // are returned.
    for (auto& [id, r] : kept)
        for (const string& m : r.booked) {
            auto mr = machines_.find(m);
            if (mr != machines_.end() && mr->second.booked > 0) --mr->second.booked;
        }
}

void Negotiator::forgetScheduler(const string& schedd) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = steps_.begin(); it != steps_.end();) {
        if (Machine::nameCompare(Machine::get_machine(it->second.schedd.c_str()), schedd.c_str()) != 0) {
            ++it;
            continue;
        }
        // Starters are returned before the record goes, since the booked list is the only note of
        // which machines the step held. The count is not taken below zero, and machines no longer
        // configured are skipped.
        for (const string& m : it->second.booked) {
            auto mr = machines_.find(m);
            if (mr != machines_.end() && mr->second.booked > 0) --mr->second.booked;
        }
        unindex(it->second);
        it = steps_.erase(it);
    }
    // The jobs some step still holds, in one pass (not one walk of the steps per job).
    std::set<Job*> used;
    for (auto& [id, r] : steps_) used.insert(r.job);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (used.count(it->second)) {
            ++it;
            continue;
        }
        it->second->rel_ref("Negotiator");
        it = jobs_.erase(it);
    }
}

// Use this rather than assigning state directly, so that idle_ holds the step exactly while it is
// Idle. Setting the same state again changes nothing in the index.
void Negotiator::setState(StepRec& r, int state) {
    if (r.state == Step::IDLE && state != Step::IDLE) unindex(r);
    if (state == Step::IDLE && r.state != Step::IDLE) idle_[r.seq] = &r;
    r.state = state;
}

void Negotiator::unindex(StepRec& r) {
    auto it = idle_.find(r.seq);
    // The pointer check ensures that only this record's own entry is removed, so calling it for a
    // step that is not indexed does no harm.
    if (it != idle_.end() && it->second == &r) idle_.erase(it);
}

// Gives 1000 for the first rejection, 2000 for the second, 4000 for the third, and 32000 from the
// sixth on. The loop stops at the cap, so a large count cannot overflow.
long long Negotiator::rejectBackoffMs(int rejections) {
    long long ms = 1000;
    for (int i = 1; i < rejections && ms < 32000; ++i) ms *= 2;
    return std::min(ms, 32000LL);
}

void Negotiator::stepReport(int command, const string& stepId) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(stepId);
    if (it == steps_.end()) return;
    StepRec& r = it->second;
    // Any report about a known step lifts an earlier refusal, so the step can be matched again
    // once it is Idle.
    r.refused = false;
    // Clearing the list after returning the starters makes a repeated end report harmless: the
    // second one finds nothing to give back.
    auto unbook = [&] {
        for (const string& m : r.booked) {
            auto mr = machines_.find(m);
            if (mr != machines_.end() && mr->second.booked > 0) --mr->second.booked;
        }
        r.booked.clear();
        r.starting = false;
    };
    switch (command) {
        // Running, pending and preempted steps keep their bookings. A step that runs also loses
        // its rejection history, so a later rejection waits 1 s again.
        case 9:
        case 99:
            setState(r, Step::RUNNING);
            r.rejections = 0;
            r.notBefore = 0;
            break;
        case 114:
            setState(r, Step::PENDING);
            break;
        case 98:
            setState(r, Step::PREEMPTED);
            break;
        case 11:  // rejected: the scheduler has it Idle again; matched again after a wait
            unbook();
            setState(r, Step::IDLE);
            r.notBefore = steadyMs() + rejectBackoffMs(++r.rejections);
            break;
        case 12:  // vacated: likewise, at once
            unbook();
            setState(r, Step::IDLE);
            break;
        // The record stays with its final state instead of being erased. addJob relies on it to
        // keep a late job list from turning the step Idle again.
        case 8:
        case 10:
            unbook();
            setState(r, command == 8 ? Step::REMOVED : Step::COMPLETED);
            break;
        default:
            break;
    }
}

void Negotiator::startAnswered(const string& stepId, int answer) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(stepId);
    if (it == steps_.end()) return;
    StepRec& r = it->second;
    r.starting = false;
    if (answer == 1) {
        // A report may overtake this answer. If the step is already RUNNING, it must not be put
        // back to PENDING.
        if (r.state == Step::IDLE) setState(r, Step::PENDING);
        return;
    }
    for (const string& m : r.booked) {
        auto mr = machines_.find(m);
        if (mr != machines_.end() && mr->second.booked > 0) --mr->second.booked;
    }
    r.booked.clear();
    // Any answer other than 1 frees the machines, but only -1 bars the step until its next report.
    // After other answers it stays a candidate for the next cycle.
    if (answer == -1) r.refused = true;
}

Step* Negotiator::findStep(const string& id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(id);
    if (it == steps_.end()) return nullptr;
    // The reference is taken under the lock, so the step outlives a job replaced right afterwards.
    // The caller has to release it.
    it->second.step->get_ref("Negotiator::findStep");
    return it->second.step;
}

void Negotiator::addMachine(const string& name, int maxStarters, const std::vector<string>& classes) {
    std::lock_guard<std::mutex> g(lock_);
    MachineRec r;
    r.name = name;
    r.maxStarters = maxStarters;
    r.classes = classes;
    // Placed after the machines already in the table: with three present, the new one gets order
    // 4. An existing record of the same name is replaced, bookings included.
    r.order = static_cast<long long>(machines_.size()) + 1;
    r.heard = true;
    machines_[name] = r;
}

// Answers true when the report opens the machine: the first report ever, or the first after a
// shutdown. Repeated reports from a machine already up answer false, as does a peer that is not
// configured.
bool Negotiator::machineHeard(Machine* peer) {
    if (!peer) return false;
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [name, m] : machines_) {
        if (Machine::nameCompare(peer, name.c_str()) != 0) continue;
        bool wasDown = m.down;
        m.down = false;
        if (m.heard) {
            if (wasDown)
                dprintfx(D_ALWAYS, "Machine %s: its node daemon has reported again; it is matched again.\n",
                         name.c_str());
            return wasDown;
        }
        m.heard = true;
        dprintfx(D_ALWAYS, "Machine %s: its node daemon has reported; it is matched from now on.\n",
                 name.c_str());
        return true;
    }
    return false;
}

void Negotiator::machineAdapters(Machine* peer, const std::vector<ZvAdapter>& adapters) {
    if (!peer) return;
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [name, m] : machines_)
        if (Machine::nameCompare(peer, name.c_str()) == 0) {
            // Each list replaces the previous one whole. Even an empty list sets adaptersKnown,
            // which tells "has none" from "has not said".
            m.adapters = adapters;
            m.adaptersKnown = true;
        }
}

bool Negotiator::machineLeft(Machine* peer) {
    if (!peer) return false;
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [name, m] : machines_) {
        if (Machine::nameCompare(peer, name.c_str()) != 0) continue;
        // Only down changes. heard and the booked starters stay, and the starters come back
        // through the reports on the steps themselves.
        m.down = true;
        dprintfx(D_ALWAYS,
                 "Machine %s: its node daemon shut down; it is not matched until it reports again.\n",
                 name.c_str());
        return true;
    }
    return false;
}

std::vector<string> Negotiator::machineNames() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<const MachineRec*> ms;
    for (auto& [n, m] : machines_) ms.push_back(&m);
    // The map iterates by name, so the records are sorted by order to give the matching order
    // instead.
    std::sort(ms.begin(), ms.end(),
              [](const MachineRec* a, const MachineRec* b) { return a->order < b->order; });
    std::vector<string> r;
    for (const MachineRec* m : ms) r.push_back(m->name);
    return r;
}

// Steps come in arrival order, then machines in matching order. A machine with one of four
// starters booked whose daemon shut down reads "starters=1/4 down". The lock is held throughout
// because the sorted lists point into the tables.
string Negotiator::dump() {
    std::lock_guard<std::mutex> g(lock_);
    string out;
    std::vector<const StepRec*> order;
    for (auto& [id, r] : steps_) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const StepRec* a, const StepRec* b) { return a->seq < b->seq; });
    for (const StepRec* r : order) {
        out += string("step ") + r->step->id() + " schedd=" + r->schedd +
               " state=" + Step::stateName(r->state) + (r->refused ? " refused" : "") + " machines=";
        for (size_t i = 0; i < r->booked.size(); ++i) out += (i ? string(",") : string("")) + r->booked[i];
        out += "\n";
    }
    std::vector<const MachineRec*> ms;
    for (auto& [n, m] : machines_) ms.push_back(&m);
    std::sort(ms.begin(), ms.end(),
              [](const MachineRec* a, const MachineRec* b) { return a->order < b->order; });
    for (const MachineRec* m : ms)
        out += string("machine ") + m->name + " starters=" + string(std::to_string(m->booked).c_str()) + "/" +
               string(std::to_string(m->maxStarters).c_str()) + (m->takingWork ? "" : " closed") +
               (m->heard || matchUnreported_ ? "" : " unreported") + (m->down ? " down" : "") + "\n";
    return out;
}
