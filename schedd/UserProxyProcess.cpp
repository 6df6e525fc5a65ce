// The scheduler's side of the user proxy: start, handshake, acknowledgements, end and
// reaping, and the file operations over the pipes and the peer stream.
#include "UserProxyProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "VectorRoute.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "frame/NetProcess.h"
#include "model/Cluster.h"
#include "model/Credential.h"
#include "net/PipedNetFile.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "sync/Semaphore.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_PROXY = D_MUSTER;  // 0x800000000, the proxy's trace
// Five minutes. spawnChild sets it on the read pipe, so a proxy that stays alive but silent cannot
// hold the scheduler's thread in a read for good.
constexpr int kPipeTimeoutMs = 300000;
constexpr unsigned kPipeBuffer = 65536;

// Guards the four settings below: both overrides and both configured values. The accessors return
// bare references, so a caller holds this lock for as long as it uses the result.
std::mutex settingsLock;
// A static inside the function is built at first use, so a setter called during another file's
// static initialisation still finds a constructed string.
string& binOverride() {
    static string s;
    return s;
}
string& nameOverride() {
    static string s;
    return s;
}
// The scheduler's configuration (UserProxyProcess::configure).
string& configuredBin() {
    static string s("/usr/bin");
    return s;
}
// In seconds. Zero or less means no value is configured, and init then leaves stderrTimeout_ at
// its default of 5.
int configuredWait = 0;

// Strips blanks and tabs at both ends, but not newlines. For a string of blanks alone the first
// loop runs b up to e, and the result is empty.
string trimmed(const string& s) {
    const char* b = s.c_str();
    const char* e = b + s.length();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    return string(b, static_cast<size_t>(e - b));
}

}  // namespace

// The first comma alone separates the two paths, so a further comma stays in the remote one:
// "/a/x, /b/x" gives {"/a/x", "/b/x"}, and "/a/x, /b,x" gives {"/a/x", "/b,x"}. Blanks around
// either path are dropped.
ClusterFile ClusterFile::parse(const string& entry) {
    int comma = entry.find(',');
    if (comma < 0) {
        string t = trimmed(entry);
        return {t, t};
    }
    return {trimmed(entry.substr(0, comma)), trimmed(entry.substr(comma + 1))};
}

// When set, it is called in childTermination before the thread is started. A negative result is
// handled as if Thread::start had returned it, and the thread is then not started.
int (*UserProxyProcess::reaperStartFault)() = nullptr;

// Takes effect for objects constructed afterwards, because init copies the settings into the
// object.
void UserProxyProcess::setProgramDirectory(const string& bin) {
    std::lock_guard<std::mutex> g(settingsLock);
    binOverride() = bin;
}

void UserProxyProcess::setLocalName(const string& host) {
    std::lock_guard<std::mutex> g(settingsLock);
    nameOverride() = host;
}

// An empty bin restores /usr/bin, so configuredBin is never empty and init can use it without a
// further check.
void UserProxyProcess::configure(const string& bin, int resourceWait) {
    std::lock_guard<std::mutex> g(settingsLock);
    configuredBin() = bin.length() ? bin : string("/usr/bin");
    configuredWait = resourceWait;
}

// The message is held by reference and the job and peer by plain pointer. The destructor frees
// none of them, so the caller keeps them alive while operations run.
UserProxyProcess::UserProxyProcess(ZvStream* peer, const char* mode, ZmJob* job, string& message,
                                   int routeCommand)
    : message_(message), job_(job), routeCommand_(routeCommand), peer_(peer) {
    init(mode);
}

// peer_ stays null here. transmitFilesFromChild and transmitFilesToChild take that as a peer that
// has failed and end with -2 at the first file.
UserProxyProcess::UserProxyProcess(const char* mode, ZmJob* job, string& message)
    : message_(message), job_(job) {
    init(mode);
}

// Fixes program, name and timeout for the life of the object, so a later configure cannot change a
// run in progress. A null mode becomes an empty string, which spawnChild would still pass as an
// argument.
void UserProxyProcess::init(const char* mode) {
    mode_ = mode ? mode : "";
    string bin, name;
    int wait;
    {
        // The settings are copied as one consistent set, and the lock is dropped before the host
        // name is looked up.
        std::lock_guard<std::mutex> g(settingsLock);
        bin = binOverride().length() ? binOverride() : configuredBin();
        name = nameOverride();
        wait = configuredWait;
    }
    if (name.length() == 0) name = ZvNetProcess::localHostName();
    if (wait > 0) stderrTimeout_ = wait;
    program_ = bin + "/zvuserproxy";
    localName_ = name;
}

// A child still running is waited for before the object goes: the process manager
// calls into the object when the child ends (a reaper that could not start leaves
// that to the last release).
void UserProxyProcess::awaitChild() {
    // Nothing to wait for when no child was started or when its end has been posted already. A
    // failed spawnChild leaves exitEvent_ null and also returns here.
    if (!exitEvent_ || !started() || exitEvent_->posted()) return;
    kill(SIGTERM);
    // The child gets ten seconds to act on SIGTERM; -2 is taken as the time running out. SIGKILL
    // cannot be caught or ignored, so the wait after it has no limit.
    if (exitEvent_->wait_for(10000) == -2) {
        kill(SIGKILL);
        exitEvent_->wait();
    }
}

// Waits here too, for an object that is destroyed without going through rel_ref. The record
// streams go before the FileDesc objects they were built on, so no stream outlives its descriptor.
UserProxyProcess::~UserProxyProcess() {
    awaitChild();
    delete writePipe_;
    delete readPipe_;
    delete exitEvent_;
    for (FileDesc*& d : descriptors_) {
        delete d;
        d = nullptr;
    }
}

// The read end of the child's standard error, or -1 before a successful spawnChild.
int UserProxyProcess::stdErrFd() const { return descriptors_[2] ? descriptors_[2]->get_fd() : -1; }

// Appends and never clears, so the texts of one operation add up in the order they arose: the
// scheduler's own line, then for instance the proxy's explanation. Arguments after deflt must
// match its conversions, beginning with the empty first field.
void UserProxyProcess::format(int number, const char* deflt, ...) {
    va_list ap;
    va_start(ap, deflt);
    message_ += vdprintfToBuf(56, number, deflt, ap);
    va_end(ap);
}

// ---- references

int UserProxyProcess::get_ref(const char*) {
    std::lock_guard<std::mutex> g(refLock_);
    return ++refCount_;
}

int UserProxyProcess::rel_ref(const char*) {
    int n;
    {
        // The lock is held for the decrement alone. It must be free before the delete below,
        // because the mutex is a member of the object being deleted.
        std::lock_guard<std::mutex> g(refLock_);
        n = --refCount_;
    }
    // A negative count means more releases than references, so the object may already be gone; the
    // process stops instead of deleting it twice.
    if (n < 0) std::abort();
    if (n == 0) {
        // Waiting before the delete keeps the whole object in place for the calls made at the
        // child's end. In the destructor, the part of any derived class would be gone already.
        awaitChild();
        delete this;
    }
    // Returns the local copy, since after a last release refCount_ no longer exists. A caller that
    // gets 0 must not touch the object again.
    return n;
}

int UserProxyProcess::display_ref() {
    std::lock_guard<std::mutex> g(refLock_);
    return refCount_;
}

// ---- start

int UserProxyProcess::spawnChild() {
    static const char* const sig = "int UserProxyProcess::spawnChild()";
    if (started()) return 0;  // never a second child for one object
    // The pointers lead into program_ and mode_, members that outlive the call to open. The null
    // pointer ends the list.
    std::vector<char*> argv = {const_cast<char*>(program_.c_str()), const_cast<char*>("-i"),
                               const_cast<char*>(mode_.c_str()), nullptr};
    // Made before the start because open takes it: awaitChild and waitAndDeRef wait on this event
    // for the child's end, however soon that comes.
    exitEvent_ = new SynchronizationEvent();
    // The child takes root as its effective user before the program runs: the
    // scheduler may be working as the administrator on this thread.
    setProcessGroup(Group::Inherit);
    // On success fds_ holds the scheduler's ends of the child's standard input, output and error,
    // in that order.
    int rc = open(exitEvent_, fds_, program_.c_str(), argv.data());
    if (rc < 0) {
        // The recorded error goes first, and the negated result stands in when there is none: rc =
        // -13 with lastError() 0 is reported as errno = 13.
        int err = lastError() ? lastError() : -rc;
        char buf[128];
        const char* text = ::strerror_r(err, buf, sizeof buf);
        format(59, "%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "",
               localName_.c_str(), program_.c_str(), err, text);
        dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
        // Without the event awaitChild has nothing to wait for, and with writePipe_ still null
        // started() stays false. The object can be released at once.
        delete exitEvent_;
        exitEvent_ = nullptr;
        return -2;
    }
    // The numbering is the child's: 0 is its input, which the scheduler writes, 1 its output and 2
    // its error, which the scheduler reads.
    for (int i = 0; i < 3; ++i) descriptors_[i] = new FileDesc(fds_[i], FileDesc::PLAIN_FILE);
    // Buffers of a pipe's size: a file crosses in 64 KB reads and writes.
    writePipe_ = new NetRecordStream(descriptors_[0], false, kPipeBuffer, kPipeBuffer);
    readPipe_ = new NetRecordStream(descriptors_[1], false, kPipeBuffer, kPipeBuffer);
    readPipe_->setReadTimeout(kPipeTimeoutMs);
    // Reads start at the first record: the first ready flag is read without a skip.
    readPipe_->decode();
    readPipe_->skiprecord();
    writePipe_->peer_version = readPipe_->peer_version = 212;
    return 0;
}

void UserProxyProcess::initialize() {
    // An effective user that is root already needs no change. If root cannot be taken, the program
    // must not run, because it could not work as the job's owner.
    if (::geteuid() != 0 && ::seteuid(0) != 0) {
        static const char line[] =
            "virtual void UserProxyProcess::initialize(): Unable to SET_EFFECTIVE_ID(0)\n";
        // A plain write to descriptor 2 involves no stdio buffer or trace lock copied from the
        // parent. The text reaches the scheduler through the standard error pipe, and sizeof line
        // - 1 leaves out the closing null byte.
        ssize_t w = ::write(2, line, sizeof line - 1);
        (void)w;
        ::_exit(255);
    }
}

void UserProxyProcess::exec_failure() {
    dprintfx(D_ALWAYS, "%s: Error: exec of %s process failed, errno = %d.\n",
             "virtual void UserProxyProcess::exec_failure()", program_.c_str(), lastError());
}

// ---- pipes

bool UserProxyProcess::writeIntRecord(ZvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// The skip drops what is left of the current record and moves to the next one. With skip false the
// int is read where the stream stands, as the first ready flag requires. On failure v may be
// unset, so callers start it at 0 or check the result.
bool UserProxyProcess::readInt(int& v, bool skip) {
    readPipe_->decode();
    if (skip && !readPipe_->skiprecord()) return false;
    return readPipe_->route(v) != 0;
}

// The names are copied into a Vector because that type knows how to route itself. The caller must
// have put the stream into encode mode.
bool UserProxyProcess::writeList(ZvStream& s, const std::vector<string>& names) {
    Vector<string> v;
    for (const string& n : names) v.insert(n);
    return v.route(s) != 0;
}

// Both lists go into one record, a before b, and a null pointer leaves its list out. An empty list
// is still written, so the reader finds as many lists as it expects. A failure in between leaves
// the record unfinished, and the callers give up with -2.
bool UserProxyProcess::writeLists(const std::vector<string>* a, const std::vector<string>* b) {
    writePipe_->encode();
    if (a && !writeList(*writePipe_, *a)) return false;
    if (b && !writeList(*writePipe_, *b)) return false;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "UserProxyProcess: end of record", writePipe_->get_fd());
    return writePipe_->endofrecord(TRUE) != 0;
}

// ---- handshake

int UserProxyProcess::giveChildIdentity() {
    static const char* const sig = "int UserProxyProcess::giveChildIdentity()";
    // A job without a credential, or no job, takes the same path as a failed write: message
    // 2539-885 with an empty user name, and -2.
    Credential* c = job_ ? job_->credential() : nullptr;
    string user = c ? c->user_name : string("");
    dprintfx(D_PROXY, "(VIDURU) %s: Writing user %s credential to zvuserproxy child process.\n", sig,
             user.c_str());
    writePipe_->encode();
    if (!c || !Element::route_encode(*writePipe_, c) || !writePipe_->endofrecord(TRUE)) {
        format(60,
               "%s2539-885 The Schedd on %s cannot write the user %s credentials to the zvuserproxy child "
               "process.\n",
               "", localName_.c_str(), user.c_str());
        return -2;
    }
    // Turns the flag's sense round: childIsReady gives 1 for ready, while the operations use 0 for
    // success.
    return childIsReady() ? 0 : -2;
}

int UserProxyProcess::childIsReady() {
    dprintfx(D_PROXY, "Receiving ready flag from zvuserproxy child.\n");
    int flag = 0;
    // No skip, because spawnChild has already moved the read pipe to its first record.
    if (!readInt(flag, false)) {
        format(61,
               "%s2539-886 The Schedd on %s cannot read the ready flag from the zvuserproxy child process.\n",
               "", localName_.c_str());
        return 0;
    }
    if (flag != 0) return 1;
    format(62, "%s2539-887 The zvuserproxy child process cannot continue on %s.\n", "", localName_.c_str());
    string text;
    // The explanation follows the zero flag in the same record, so it is read on without a skip; a
    // skip would throw it away.
    if (readPipe_->route(text))
        message_ += text;
    else
        format(
            63,
            "%s2539-888 The Schedd on %s cannot read the error message from the zvuserproxy child process.\n",
            "", localName_.c_str());
    return 0;
}

// Both outcomes are below 0, so the caller's loop over the files ends. With the streams in step
// both flags are left as they were and the acknowledgement is still read. Otherwise the result is
// -2, and a cleared flag keeps the caller from reading one out of a broken stream.
int UserProxyProcess::forwardFailed(const ZvError& e, const PipedNetFile& pf, const char* name, bool& peerOk,
                                    bool& pipesOk) {
    int result = -1;
    if (!(e.flags() & PipedNetFile::kStreamsInStep)) {
        result = -2;
        // A closed descriptor counts as a failure of that side too, even when pf names another
        // stream.
        if (pf.failedStream() == peer_ || peer_->get_fd() < 0) peerOk = false;
        if (pf.failedStream() == readPipe_ || pf.failedStream() == writePipe_ || readPipe_->get_fd() < 0 ||
            writePipe_->get_fd() < 0)
            pipesOk = false;
    }
    format(
        52,
        "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file "
        "%s:\n",
        "", localName_.c_str(), name);
    message_ += e.explain();
    return result;
}

// On the wire 0 is the failure, unlike the results of the operations: ack 1 returns 0, ack -1
// returns -1, and ack 0 returns -2 with the proxy's text appended. No text is read for -1.
int UserProxyProcess::receiveAck(const char* op) {
    static const char* const sig = "int UserProxyProcess::receiveAck(const char*)";
    int ack = 0;
    bool ok = readInt(ack);
    dprintfx(D_PROXY, "%s: received ack = %d from zvuserproxy.\n", sig, ok ? ack : 0);
    if (!ok) {
        format(64,
               "%s2539-889 The Schedd on %s cannot read the acknowledgement from the zvuserproxy child "
               "process.\n",
               "", localName_.c_str());
        return -2;
    }
    if (ack == -1) return -1;
    if (ack != 0) return 0;
    // The op picks the heading alone. An op that is neither word gets no heading, but the proxy's
    // text is still read and appended.
    if (std::strcmp(op, "copy") == 0)
        format(65, "%s2539-890 The zvuserproxy child process of the Schedd on %s could not copy all files.\n",
               "", localName_.c_str());
    else if (std::strcmp(op, "delete") == 0)
        format(69,
               "%s2539-894 The zvuserproxy child process of the Schedd on %s could not delete all files.\n",
               "", localName_.c_str());
    string text;
    // The text is in the same record as the acknowledgement, so it is read without a skip.
    if (readPipe_->route(text))
        message_ += text;
    else
        format(
            63,
            "%s2539-888 The Schedd on %s cannot read the error message from the zvuserproxy child process.\n",
            "", localName_.c_str());
    return -2;
}

// ---- end and reaping

void UserProxyProcess::childTermination() {
    static const char* const sig = "void UserProxyProcess::childTermination()";
    if (!started()) return;
    // Its input ends first: a child reading it ends at once, also when its SIGTERM
    // handler cannot run while it waits in the read.
    if (descriptors_[0]) descriptors_[0]->close();
    kill(SIGTERM);
    // Done on this thread before the reaper starts, so what the child wrote is in the message when
    // the caller logs it. The timeout is in seconds: the default 5 becomes 5000 ms.
    Process::reportStdErr(stdErrFd(), sig, D_ALWAYS, message_, stderrTimeout_ * 1000);
    // Taken before the thread exists. Taken inside the thread, it could come after the creator's
    // last release, and the thread would then work on a deleted object.
    int n = get_ref(sig);
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", sig, n);
    int rc = reaperStartFault ? reaperStartFault() : 0;
    if (rc >= 0)
        rc = Thread::start(Thread::default_attrs, &UserProxyProcess::waitAndDeRef, this, 2,
                           "UserProxyProcess::waitAndDeRef");
    if (rc < 0) {
        if (rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     sig, Thread::running_threads(), std::strerror(-rc));
        dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
        // Worked out before the release, because the object may not be there after it. The figure
        // is for the trace: another thread can change the count in between.
        int left = display_ref() - 1;
        dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", sig, left);
        // With no reaper, its reference is given back here. The wait for the child then falls to
        // the last release, in awaitChild.
        rel_ref(sig);
    }
}

// Runs on the reaper thread and owns the reference childTermination took for it. After rel_ref, p
// must not be used.
void UserProxyProcess::waitAndDeRef(void* object) {
    static const char* const sig = "static void UserProxyProcess::waitAndDeRef(void*)";
    auto* p = static_cast<UserProxyProcess*>(object);
    if (p->exitEvent_) p->exitEvent_->wait();
    int left = p->display_ref() - 1;
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", sig, left);
    p->rel_ref(sig);
}

// ---- name lists of the job

bool UserProxyProcess::submittedHere() {
    ClusterInfo* ci = job_ ? job_->clusterInfo() : nullptr;
    if (!ci || ci->submitting_cluster.length() == 0) return true;
    // The multicluster name of this cluster (the LOCAL stanza), else the cluster stanza's.
    string mc;
    {
        ZvCluster* here = ZvCluster::thisCluster();
        // The name is copied under the read lock, and the block ends the lock before the
        // comparison.
        SemaphoreGuard g(here->lock, SemaphoreGuard::READ);
        mc = here->name;
    }
    // A multicluster name settles the question alone. The stanza's name is compared when there is
    // none, and with no stanza either the answer is false.
    if (mc.length()) return mc == ci->submitting_cluster;
    ZvStanza* local = ZvConfig::this_cluster;
    return local && local->name() == ci->submitting_cluster;
}

// Appends to both lists without clearing them, so callers pass empty ones. Without a job both stay
// as they are.
void UserProxyProcess::clusterLists(std::vector<ClusterFile>& in, std::vector<ClusterFile>& out) {
    if (!job_) return;
    for (const string& e : job_->cluster_input_files_) in.push_back(ClusterFile::parse(e));
    for (const string& e : job_->cluster_output_files_) out.push_back(ClusterFile::parse(e));
}

// ---- delete

int UserProxyProcess::deleteFiles() {
    std::vector<ClusterFile> in, out;
    clusterLists(in, out);
    bool here = submittedHere();
    std::vector<string> names;
    auto take = [&](const std::vector<ClusterFile>& l) {
        for (const ClusterFile& f : l) {
            // Equal paths on the submitting cluster mean that no copy was made: the file is the
            // original and must stay. For a job from another cluster the same path here is a copy,
            // so it is taken.
            if (here && f.local == f.remote) continue;
            names.push_back(f.remote);
        }
    };
    // Bit 0x2 selects the input files and bit 0x4 the output files: flags of 6 take both, flags of
    // 1 take neither.
    if (job_ && (job_->clusterFileFlags & 0x2)) take(in);
    if (job_ && (job_->clusterFileFlags & 0x4)) take(out);
    if (names.empty()) return 0;
    return deleteFiles(names);
}

int UserProxyProcess::deleteFiles(std::vector<string>& names) {
    static const char* const sig = "int UserProxyProcess::deleteFiles(Vector<string>&)";
    int rc = spawnChild();
    if (rc != 0) {
        if (rc == -2) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
        return rc;
    }
    rc = doDeleteFiles(names);
    // Runs whatever the exchange gave, so the child is ended on failure too. It comes before the
    // log line because it can still add the child's standard error to the message.
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
    return rc;
}

// Needs a started child, as it uses the pipes without checking. It leaves ending the child to its
// caller, also on an early return.
int UserProxyProcess::doDeleteFiles(std::vector<string>& names) {
    static const char* const sig = "int UserProxyProcess::doDeleteFiles(Vector<string>&)";
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(D_PROXY, "(VIDURU) %s: Writing list of file names.\n", sig);
    if (!writeLists(&names, nullptr)) {
        format(54,
               "%s2539-879 The Schedd on %s cannot write lists of file names to the zvuserproxy child "
               "process.\n",
               "", localName_.c_str());
        return -2;
    }
    // A refusal stays a refusal; any other failure is -2.
    return receiveAck("delete");
}

// ---- local copies

int UserProxyProcess::copyInputFiles(int start) {
    std::vector<ClusterFile> in, out;
    clusterLists(in, out);
    // With no input files at all it returns before the proxy is started, used or ended, also for
    // start 0.
    if (!job_ || job_->cluster_input_files_.empty()) return 0;
    std::vector<string> from, to;
    for (const ClusterFile& f : in) {
        // With both paths equal the file is already in place, and a copy would be onto itself. If
        // that holds for every entry, empty lists still go to the proxy and its acknowledgement is
        // awaited.
        if (f.local == f.remote) continue;
        from.push_back(f.local);
        to.push_back(f.remote);
    }
    return copyLocalFiles(from, to, start);
}

int UserProxyProcess::copyOutputFiles() {
    std::vector<ClusterFile> in, out;
    clusterLists(in, out);
    if (!job_ || job_->cluster_output_files_.empty()) return 0;
    std::vector<string> from, to;
    for (const ClusterFile& f : out) {
        if (f.local == f.remote) continue;
        // The reverse of copyInputFiles: "/a/x, /b/x" is copied from /b/x, where the job wrote it,
        // to /a/x.
        from.push_back(f.remote);
        to.push_back(f.local);
    }
    return copyLocalFiles(from, to, 1);
}

int UserProxyProcess::copyLocalFiles(std::vector<string>& sources, std::vector<string>& destinations,
                                     int start) {
    static const char* const sig =
        "int UserProxyProcess::copyLocalFiles(Vector<string>&, Vector<string>&, int)";
    if (start) {
        int rc = spawnChild();
        if (rc != 0) {
            if (rc == -2) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
            return rc;
        }
    }
    int rc = doCopyLocalFiles(sources, destinations, start);
    // Ends the proxy for start 0 as well, so one that the caller had running is used up by this
    // call.
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
    return rc;
}

// The two lists belong together by position: sources[i] is copied to destinations[i], so they must
// be of equal length.
int UserProxyProcess::doCopyLocalFiles(std::vector<string>& sources, std::vector<string>& destinations,
                                       int identity) {
    static const char* const sig =
        "int UserProxyProcess::doCopyLocalFiles(Vector<string>&, Vector<string>&, int)";
    // Guards the start 0 path, where no spawnChild came before and the pipes may be missing.
    if (!started()) {
        format(51, "%s2539-876 The Schedd on %s cannot start the zvuserproxy process.\n", "",
               localName_.c_str());
        return -2;
    }
    if (identity) {
        int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(D_PROXY, "(VIDURU) %s: Writing lists of file names.\n", sig);
    if (!writeLists(&sources, &destinations)) {
        format(54,
               "%s2539-879 The Schedd on %s cannot write lists of file names to the zvuserproxy child "
               "process.\n",
               "", localName_.c_str());
        return -2;
    }
    return receiveAck("copy");
}

// ---- from the proxy to the peer

int UserProxyProcess::sendInputFiles() {
    std::vector<ClusterFile> in, out;
    clusterLists(in, out);
    if (!job_ || job_->cluster_input_files_.empty()) return 0;
    bool here = submittedHere();
    std::vector<string> names;
    // Picks the path under which the file can be read on this cluster: the submitter's own path
    // here, the copy's path elsewhere.
    for (const ClusterFile& f : in) names.push_back(here ? f.local : f.remote);
    return sendFiles(names);
}

int UserProxyProcess::sendOutputFiles() {
    std::vector<ClusterFile> in, out;
    clusterLists(in, out);
    if (!job_ || job_->cluster_output_files_.empty()) return 0;
    std::vector<string> names;
    // Output is read where the job wrote it, on the running cluster, wherever the job was
    // submitted.
    for (const ClusterFile& f : out) names.push_back(f.remote);
    return sendFiles(names);
}

int UserProxyProcess::sendFiles(std::vector<string>& names) {
    static const char* const sig = "int UserProxyProcess::sendFiles(Vector<string>&)";
    int rc = spawnChild();
    if (rc != 0) {
        if (rc == -2) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
        return rc;
    }
    rc = transmitFilesFromChild(names);
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
    return rc;
}

// For each file the proxy's ready flag goes to the peer, the peer's own flag comes back, and the
// data is forwarded. The first result other than 0 ends the loop. The proxy acknowledges once,
// after the last file.
int UserProxyProcess::transmitFilesFromChild(std::vector<string>& names) {
    static const char* const sig = "int UserProxyProcess::transmitFilesFromChild(Vector<string>&)";
    bool pipesOk = true, peerOk = peer_ != nullptr;
    int result = 0;
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(D_PROXY, "(VIDURU) %s: Writing lists of file names to zvuserproxy child.\n", sig);
    if (!writeLists(&names, nullptr)) {
        format(54,
               "%s2539-879 The Schedd on %s cannot write lists of file names to the zvuserproxy child "
               "process.\n",
               "", localName_.c_str());
        return -2;
    }
    for (size_t i = 0; i < names.size() && result == 0; ++i) {
        const char* name = names[i].c_str();
        dprintfx(
            D_PROXY,
            "(VIDURU) %s: Step 1: Reading ready to send file flag from zvuserproxy process for file %s.\n",
            sig, name);
        int ready = 0;
        if (!readInt(ready)) {
            // A flag that cannot be read becomes 0 and is still passed on below, so the peer
            // learns that no file will come instead of waiting for it.
            ready = 0;
            pipesOk = false;
            format(66,
                   "%s2539-891 The Schedd on %s cannot read the ready to send flag from the zvuserproxy "
                   "child process "
                   "for file %s.\n",
                   "", localName_.c_str(), name);
            dprintfx(D_PROXY, "(VIDURU %s: %s", sig, message_.c_str());
        }
        if (ready == 0) {
            dprintfx(D_PROXY, "(VIDURU) %s: Child zvuserproxy process is NOT READY to send file %s.\n", sig,
                     name);
            result = -2;
        } else {
            dprintfx(D_PROXY, "(VIDURU) %s: Child zvuserproxy process is READY to send file %s.\n", sig,
                     name);
        }
        dprintfx(D_PROXY,
                 "(VIDURU) %s: Step 1a: Sending ready to send flag on transaction stream for file %s.\n", sig,
                 name);
        // Sent also when the proxy is not ready; the test of result comes after it for that
        // reason. A null peer fails here without being used.
        if (!peerOk || !writeIntRecord(*peer_, ready)) {
            peerOk = false;
            format(67,
                   "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction stream "
                   "for file %s.\n",
                   "", localName_.c_str(), name);
            result = -2;
            break;
        }
        if (result == -2) break;
        dprintfx(D_PROXY,
                 "%s: Step 2: Receiving ready to receive file flag from transaction stream for file %s.\n",
                 sig, name);
        int peerReady = 0;
        peer_->decode();
        if (!peer_->skiprecord() || !peer_->route(peerReady)) {
            format(55,
                   "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for "
                   "file %s.\n",
                   "", localName_.c_str(), name);
            return -2;
        }
        if (peerReady == 0) {
            if (result >= 0) result = -1;
            dprintfx(D_PROXY, "(VIDURU) %s: Receiver is NOT READY to transmit file %s.\n", sig, name);
            // The proxy is already sending this file: its next record is no
            // acknowledgement. It is ended by the caller's childTermination.
            pipesOk = false;
            break;
        }
        dprintfx(D_PROXY, "(VIDURU) %s: Receiver is READY to transmit file %s.\n", sig, name);
        // Moves to the record in which the file begins, which forwardFileToSocket then reads.
        readPipe_->decode();
        if (!readPipe_->skiprecord()) {
            format(68,
                   "%s2539-893 The Schedd on %s cannot read files over the pipe from the zvuserproxy process "
                   "for file %s.\n",
                   "", localName_.c_str(), name);
            return -2;
        }
        dprintfx(D_ALWAYS,
                 "Step 3: Receiving file %s from child zvuserproxy process, and transmitting on transaction "
                 "stream.\n",
                 name);
        // Declared outside the try block, so that the handler can still ask pf which stream
        // failed.
        PipedNetFile pf(name, nullptr, peer_, *readPipe_, *writePipe_);
        try {
            pf.forwardFileToSocket();
        } catch (ZvError& e) {
            result = forwardFailed(e, pf, name, peerOk, pipesOk);
        }
    }
    // Read when both sides are still usable, also after a failed file: a proxy that was not ready
    // explains itself here. The lower value wins, so a result of -1 with ack 0 stays -1, and 0
    // with ack -2 becomes -2.
    if (pipesOk && peerOk) {
        int ack = receiveAck("copy");
        if (ack < result) result = ack;
    }
    return result;
}

// ---- from the peer to the proxy

int UserProxyProcess::receiveOutputFiles() {
    std::vector<ClusterFile> in, out;
    clusterLists(in, out);
    if (!job_ || job_->cluster_output_files_.empty()) return 0;
    std::vector<string> names;
    // The files arrive on the submitting cluster, so they are written under its paths.
    for (const ClusterFile& f : out) names.push_back(f.local);
    return receiveFiles(names, 1);
}

int UserProxyProcess::receiveFiles(std::vector<string>& names, int start) {
    static const char* const sig = "int UserProxyProcess::receiveFiles(Vector<string>&, int)";
    if (start) {
        dprintfx(D_PROXY, "(VIDURU) %s: Calling spawnChild\n", sig);
        int rc = spawnChild();
        if (rc != 0) {
            if (rc == -2) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
            return rc;
        }
    }
    dprintfx(D_PROXY, "(VIDURU) %s: Calling transmitFilesToChild\n", sig);
    int rc = transmitFilesToChild(names, start);
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, "(VIDURU) %s: %s", sig, message_.c_str());
    return rc;
}

// The mirror of transmitFilesFromChild: the peer's flag comes first, then the proxy's, which is
// passed back to the peer before the data flows. The proxy acknowledges each file and then the
// whole, so two good files bring three acknowledgements.
int UserProxyProcess::transmitFilesToChild(std::vector<string>& names, int identity) {
    static const char* const sig = "int UserProxyProcess::transmitFilesToChild(Vector<string>&, int)";
    bool pipesOk = true, peerOk = peer_ != nullptr;
    int result = 0;
    if (!started()) {
        format(51, "%s2539-876 The Schedd on %s cannot start the zvuserproxy process.\n", "",
               localName_.c_str());
        return -2;
    }
    if (identity) {
        dprintfx(D_PROXY, "(VIDURU) %s: Calling getChildIdentity.\n", sig);
        int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(D_PROXY, "(VIDURU) %s: Writing lists of file names.\n", sig);
    if (!writeLists(&names, nullptr)) {
        format(54,
               "%s2539-879 The Schedd on %s cannot write lists of file names to the zvuserproxy child "
               "process.\n",
               "", localName_.c_str());
        return -2;
    }
    for (size_t i = 0; i < names.size() && result == 0; ++i) {
        const char* name = names[i].c_str();
        dprintfx(D_PROXY,
                 "%s: Step 1: Receiving ready to send file flag from transaction stream for file %s.\n", sig,
                 name);
        int ready = 0;
        // True on the first pass when the object has no peer; a peer lost later also sets a result
        // that ends the loop.
        if (!peerOk) {
            format(55,
                   "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for "
                   "file %s.\n",
                   "", localName_.c_str(), name);
            return -2;
        }
        peer_->decode();
        if (!peer_->skiprecord() || !peer_->route(ready)) {
            format(55,
                   "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for "
                   "file %s.\n",
                   "", localName_.c_str(), name);
            return -2;
        }
        if (ready == 0) {
            result = -1;
            dprintfx(D_PROXY, "(VIDURU) %s: Sender is NOT READY to transmit file %s.\n", sig, name);
            // The proxy has not been told: it waits for this file, and its next
            // record is no acknowledgement. It is ended by childTermination.
            pipesOk = false;
            break;
        }
        dprintfx(D_PROXY, "(VIDURU) %s: Sender is READY to transmit file %s.\n", sig, name);
        dprintfx(
            D_PROXY,
            "(VIDURU) %s: Step 2: Reading ready to receive file flag from zvuserproxy process for file %s.\n",
            sig, name);
        int childReady = 0;
        bool readOk = readInt(childReady);
        if (!readOk) {
            // As in the other direction, an unreadable flag becomes "not ready", and the peer is
            // told before this method returns.
            childReady = 0;
            pipesOk = false;
            format(56,
                   "%s2539-881 The Schedd on %s cannot read the ready to receive flag from the zvuserproxy "
                   "child "
                   "process for file %s.\n",
                   "", localName_.c_str(), name);
            result = -2;
        }
        if (childReady < 1) {
            dprintfx(D_PROXY, "(VIDURU) %s: Child zvuserproxy process is NOT READY to receive file %s.\n",
                     sig, name);
            result = -2;
        } else {
            dprintfx(D_PROXY, "(VIDURU) %s: Child zvuserproxy process is READY to receive file %s.\n", sig,
                     name);
        }
        dprintfx(D_PROXY,
                 "(VIDURU) %s: Step 2a: Sending ready to receive flag on transaction stream for file %s.\n",
                 sig, name);
        // The peer sees 0 for anything below 1: a childReady of -1 is sent as 0, while 1 is sent
        // unchanged.
        if (!writeIntRecord(*peer_, childReady < 1 ? 0 : childReady)) {
            format(57,
                   "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction stream "
                   "for file %s.\n",
                   "", localName_.c_str(), name);
            return -2;
        }
        if (result < 0) {
            // The proxy refused this file: its acknowledgement of it, then its final one.
            if (readOk) {
                int a = receiveAck("copy");
                if (a < result) result = a;
                if (a != -2) {
                    a = receiveAck("copy");
                    if (a < result) result = a;
                }
            }
            return result;
        }
        peer_->decode();
        // The peer sends the file after it has the ready flag, so the move to the next record has
        // to follow that write.
        if (!peer_->skiprecord()) peerOk = false;
        if (!pipesOk || !peerOk) {
            format(58,
                   "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction stream to "
                   "the zvuserproxy process.\n",
                   "", localName_.c_str(), name);
            result = -2;
            break;
        }
        dprintfx(D_ALWAYS,
                 "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child "
                 "zvuserproxy process.\n",
                 sig, name);
        PipedNetFile pf(name, nullptr, peer_, *readPipe_, *writePipe_);
        try {
            pf.forwardFileToPipe();
        } catch (ZvError& e) {
            result = forwardFailed(e, pf, name, peerOk, pipesOk);
        }
        // Keeps the exchange in step: this file's acknowledgement must be taken before the next
        // file's ready flag is read from the same pipe. It is also read after a forward that
        // failed with the streams in step.
        if (pipesOk && peerOk) {
            int a = receiveAck("copy");
            if (a < result) result = a;
        }
    }
    // The closing acknowledgement for the whole list, read also when a file failed but both sides
    // remain usable, and when the list was empty.
    if (pipesOk && peerOk) {
        int a = receiveAck("copy");
        if (a < result) result = a;
    }
    return result;
}
