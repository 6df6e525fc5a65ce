// Jobs arriving from the submit command: GetJobid (30) hands out the job number,
// JobArrived (34) takes the job, its executables and its job command file on the
// same connection (docs/submit.md has the sequence on the wire). The spool names
// of a submitted job's files and their receive (SubmitSpool) are here too.
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"
#include "store/JobQueue.h"

class FileDesc;
class Job;
class ScheddJob;
class ZmDaemon;
class ZvStream;
class ZvConfig;

// Both run without the global thread control: an arrival takes it only where it
// changes the daemon's trees and queues, so that arrivals on other connections
// decode, check, receive and commit meanwhile.
class GetJobidInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

class JobArrivedInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// ForwardRemoteJob (138): a job another scheduler of this cluster forwards, taken as
// JobArrived takes one; only from a daemon on a machine configured as a scheduler
// host (SCHEDD_HOST). The job's owner must be a user of this machine.
class ForwardRemoteJobInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
    void do_command() override;
};

// The receive of a submitted job's files into the spool directory.
namespace SubmitSpool {
// The files of one arrival, received (in memory while the arrival is small, else
// into the spool) but not yet synced. Destroyed before commit() succeeded, it
// closes and removes every one of them.
class ArrivalFiles {
public:
    ArrivalFiles() = default;
    ~ArrivalFiles();
    ArrivalFiles(const ArrivalFiles&) = delete;
    ArrivalFiles& operator=(const ArrivalFiles&) = delete;
    // A file received under `written`, to be known as `final` (the same name: in place).
    void add(FileDesc* fd, const string& written, const string& final);
    // Arrivals of at most this many bytes keep them in the job queue.
    static constexpr long long kKeepLimit = 1 << 20;
    // The job's record (with its steps) to the disk with the files: the bytes of
    // files held in memory in the same commit (the files written after it), files in
    // the spool synced and renamed to their final names before it; false on failure.
    // entry: the job's entry in the job tree, whose lock is held over the job's
    // encoding (readers of the tree encode it meanwhile); null when the caller holds it.
    bool commit(JobQueue* queue, Job* job, ScheddJob* entry = nullptr);
    // Bytes of this arrival held in memory so far.
    long long& heldBytes() { return held_; }
    // Closes and removes every file not committed.
    void discard();

private:
    bool renameAll();
    struct Entry {
        FileDesc* fd;
        string written, final;
        bool placed = false;  // written under its final name by commit()
    };
    std::vector<Entry> files_;
    long long held_ = 0;
    bool committed_ = false;
};
// The job's record, with the bytes of its kept files, stored and synced; false
// (logged) on failure.
// Files not `written` yet are written to their paths after the commit.
bool storeArrival(JobQueue* queue, Job* job, const std::vector<JobQueue::KeptFile>& kept, bool written = true,
                  ScheddJob* entry = nullptr);
// "<spool>/job%06d.ickpt.%d" and its ".tmp"; the temporary file opened 0700, or null.
FileDesc* initReceiveSubmitExecutable(const string& spool, int key, int n, string& tmp, string& final);
// "<spool>/job%06d.jcf" opened 0700, or null.
FileDesc* initReceiveSubmitUsersJCF(const string& spool, int key, string& name);
// 1 every announced executable is received into `files` under its temporary name;
// 0 failure. The first file's record is current.
int receiveSubmitExecutables(ZvStream& s, Job* job, const string& spool, ArrivalFiles& files);
// 1 received into `files` in place; 0 failure.
int receiveSubmitUsersJCF(ZvStream& s, Job* job, const string& spool, ArrivalFiles& files);
}  // namespace SubmitSpool

// The arrival itself, with every answer (jobArrivedFromSubmit of the daemon).
// Answers 1 when the connection can carry the next command.
int jobArrivedFromSubmit(ZmDaemon& d, ZvStream& s, int command);

// Why an arriving job may not be queued for the connection's user, or empty: the
// owner must be the authenticated user (uid and name; gid and groups among the
// user's own), and its spool names must be free.
// A forwarded job (forwarded) comes from a trusted scheduler: its owner is checked
// against this machine's users instead of the connection's user.
string submitRefusal(ZmDaemon& d, ZvStream& s, Job* job, bool forwarded = false);
// The class checks of the job's steps (ZmStep::knownClass, validClass for scale-across
// steps, validWallClockLimit): the first refusal's text, empty when every step
// passes (the class defaults are then applied to the steps).
string classRefusal(Job* job, ZvConfig* config = nullptr);
