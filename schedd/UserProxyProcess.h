// UserProxyProcess: the scheduler's handle on one run of BIN/zvuserproxy, the
// program that works on a job owner's files and re-parses job command files as the
// owner (docs/userproxy.md). The scheduler starts it with root as effective user
// ("<BIN>/zvuserproxy -i <mode>", the mode one argument), sends the owner's
// Credential over the write pipe, waits for the ready flag, drives the mode's
// exchange over the two XDR record pipes and ends it with SIGTERM; a thread
// "UserProxyProcess::waitAndDeRef" reaps it.
//
// Results of every operation: 0 success, -1 a refusal (the proxy's acknowledgement
// -1, or the far side not ready), -2 a failure with its message formatted into the
// caller's text (catalogue set 56, 2539-876 to 2539-894); the re-parse adds -3 to -5
// (ZmJob::startUserProxy).
//
// Reference counts: the creator takes the first reference after construction and
// drops it when its operation returned; childTermination adds the reaper's. The last
// release deletes the object, on whichever thread makes it. One thread drives an
// object at a time; only the count is shared with the reaper.
#pragma once

#include <mutex>
#include <vector>

#include "base/zvstring.h"
#include "process/Process.h"

class FileDesc;
class NetRecordStream;
class PipedNetFile;
class ZmJob;
class ZvError;
class ZvStream;

// One cluster file of a job: the path on the submitting cluster and the path on the
// cluster that runs the job. A job's list entry is "local" (both the same) or
// "local, remote" (the job command file's form).
struct ClusterFile {
    string local;
    string remote;
    static ClusterFile parse(const string& entry);
};

class UserProxyProcess : public Process {
public:
    // Forwarding files to or from a peer scheduler on peer, and the re-parse
    // (routeCommand 100 or 140).
    UserProxyProcess(ZvStream* peer, const char* mode, ZmJob* job, string& message, int routeCommand);
    // Local work (copies between local names, deletes).
    UserProxyProcess(const char* mode, ZmJob* job, string& message);
    ~UserProxyProcess() override;

    // The scheduler's BIN and SCALE_ACROSS_RESOURCE_WAIT, given at every configuration
    // (before the first: /usr/bin and no wait of its own).
    static void configure(const string& bin, int resourceWait);
    // Overrides of the program directory and the scheduler's name (tests, tools);
    // empty: the configured directory and the host's name.
    static void setProgramDirectory(const string& bin);
    static void setLocalName(const string& host);

    // The start: 0, or -2 with the message set.
    int spawnChild();
    // The identity handshake: 0 ready, -2 not.
    int giveChildIdentity();
    // The ready flag: 1 ready, 0 not (message set).
    int childIsReady();
    // One acknowledgement; op names the work for the message ("copy", "delete").
    int receiveAck(const char* op);
    // SIGTERM, the child's standard error reported into the message, the reaper.
    void childTermination();
    static void waitAndDeRef(void* object);

    // In the child: root as the effective user, or "Unable to SET_EFFECTIVE_ID(0)"
    // on standard error and exit -1.
    void initialize() override;
    void exec_failure() override;

    int get_ref(const char* tag);
    int rel_ref(const char* tag);
    int display_ref();

    // ---- file operations (mode in brackets) -------------------------------------
    // [-d] The copied cluster files of the job; 0 without starting anything when
    // there are none.
    int deleteFiles();
    int deleteFiles(std::vector<string>& names);
    int doDeleteFiles(std::vector<string>& names);
    // [-rw] start 1: start and identify the proxy; 0: the running, identified one.
    int copyInputFiles(int start);
    int copyOutputFiles();
    int copyLocalFiles(std::vector<string>& sources, std::vector<string>& destinations, int start);
    int doCopyLocalFiles(std::vector<string>& sources, std::vector<string>& destinations, int identity);
    // [-r] Files read by the proxy and forwarded to the peer stream.
    int sendInputFiles();
    int sendOutputFiles();
    int sendFiles(std::vector<string>& names);
    int transmitFilesFromChild(std::vector<string>& names);
    // [-w] Files from the peer stream written by the proxy.
    int receiveOutputFiles();
    int receiveFiles(std::vector<string>& names, int start);
    int transmitFilesToChild(std::vector<string>& names, int identity);

    // For the re-parse (ZmJob::startUserProxy) and its tests.
    NetRecordStream* readPipe() const { return readPipe_; }
    NetRecordStream* writePipe() const { return writePipe_; }
    int stdErrFd() const;
    int routeCommand() const { return routeCommand_; }
    const string& mode() const { return mode_; }
    const string& program() const { return program_; }
    const string& localName() const { return localName_; }
    ZmJob* job() const { return job_; }
    string& message() { return message_; }
    bool started() const { return writePipe_ != nullptr; }

    // Appends the catalogue message (set 56) with an empty first field and the local
    // machine's name second, then the values.
    void format(int number, const char* deflt, ...);
    // skiprecord + int on the read pipe; false when either fails.
    bool readInt(int& v, bool skip = true);
    // int + end of record on the write pipe.
    bool writeIntRecord(ZvStream& s, int v);

    // Set by tests to make the reaper's start fail (the release follows at once).
    static int (*reaperStartFault)();

private:
    // A forward of file name that pf raised e for: the result (-1 when the streams
    // are still in step, -2 when not), peerOk or pipesOk cleared by the stream that
    // failed, and the 2539-877 message with e's text.
    int forwardFailed(const ZvError& e, const PipedNetFile& pf, const char* name, bool& peerOk,
                      bool& pipesOk);
    void init(const char* mode);
    void awaitChild();
    static bool writeList(ZvStream& s, const std::vector<string>& names);
    bool writeLists(const std::vector<string>* a, const std::vector<string>* b);
    void clusterLists(std::vector<ClusterFile>& in, std::vector<ClusterFile>& out);
    bool submittedHere();

    string& message_;
    std::mutex refLock_;
    int refCount_ = 0;
    string localName_;
    SynchronizationEvent* exitEvent_ = nullptr;
    string program_;
    string mode_;
    int fds_[3] = {-1, -1, -1};
    FileDesc* descriptors_[3] = {nullptr, nullptr, nullptr};
    ZmJob* job_;
    int routeCommand_ = -1;
    ZvStream* peer_ = nullptr;
    NetRecordStream* writePipe_ = nullptr;
    NetRecordStream* readPipe_ = nullptr;
    int stderrTimeout_ = 5;
};
