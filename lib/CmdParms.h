// Parameters of the administration commands as they travel to a daemon: CmdParms is
// the common part (who asked), CtlParms the control request of the daemon control
// program (code, classes, capture event). Reference counted: get_ref/rel_ref from
// any thread, the last release deletes.
//
// Wire form of CtlParms (XDR): int control code, string user name, int user id,
// int class count (at most kMaxClasses), that many strings, string event name.
#pragma once

#include <atomic>
#include <vector>

#include "base/zvstring.h"

class ZvStream;

class CmdParms {
public:
    explicit CmdParms(int type = 0) : type_(type) {}
    virtual ~CmdParms() = default;
    CmdParms(const CmdParms&) = delete;
    CmdParms& operator=(const CmdParms&) = delete;

    int get_ref(const char* tag = nullptr);
    int rel_ref(const char* tag = nullptr);
    int display_ref() const { return refs_.load(); }
    int type() const { return type_; }

    // Encodes or decodes by the stream's direction; 1 success, 0 failure.
    virtual int route(ZvStream& s);

    // The user's name and id as the requester wrote them. Receivers never trust
    // them for permission: they check the connection's authenticated uid.
    string user_name;
    int user_id = -1;

private:
    int type_;
    std::atomic<int> refs_{0};
};

class CtlParms : public CmdParms {
public:
    static constexpr int kMaxClasses = 1024;
    // Control codes (the daemon control program's keywords, docs/zvrctl.md).
    enum Code {
        START = 0,
        STOP = 1,
        RECYCLE = 2,
        RECONFIG = 3,
        DRAIN = 4,
        DRAIN_STARTD = 5,
        DRAIN_SCHEDD = 6,
        DRAIN_CLASS = 7,
        FLUSH = 8,
        SUSPEND = 10,
        RESUME = 11,
        RESUME_STARTD = 12,
        RESUME_SCHEDD = 13,
        RESUME_CLASS = 14,
        CAPTURE = 15,
        VERSION = 16,
        START_DRAINED = 18,
        DUMPLOGS = 19,
        CKCONFIG = 20,
        RMSHM = 21
    };
    CtlParms() : CmdParms(0) {}
    int route(ZvStream& s) override;

    // Reads the keyword argv[first] and its arguments (up to argc) into the control
    // code, the class names and the event name: 0 done, -1 the keyword (or one of its
    // arguments) is not valid, -2 capture without an event name.
    int setResmgrCtlParms(int argc, char** argv, int first);

    int control_code = 0;
    std::vector<string> class_names;
    string event_name;
};

// Parameters of a job query (Query 31, the node daemon's queries, the queue listing).
// Wire form (XDR): the CmdParms part (user name, user id), int flags, int count, ten
// string lists (each: int count at most kMaxEntries, that many strings), four ints,
// one int, an int list (count, ints).
class QueryParms : public CmdParms {
public:
    enum { QUERY_ALL = 0x1, QUERY_JOBID = 0x2, QUERY_STEPID = 0x4, QUERY = 0x8 };
    static constexpr int QUERY_ID = QUERY_JOBID | QUERY_STEPID;
    static constexpr int kLists = 10;
    static constexpr int kMaxEntries = 1 << 20;
    // Lists read by the scheduler.
    enum { LIST_OWNERS = 0, LIST_STEPIDS = 4, LIST_JOBIDS = 5 };

    explicit QueryParms(int type = 0);
    int route(ZvStream& s) override;

    std::vector<string>& owners() { return lists[LIST_OWNERS]; }
    std::vector<string>& stepIds() { return lists[LIST_STEPIDS]; }
    std::vector<string>& jobIds() { return lists[LIST_JOBIDS]; }

    unsigned flags = 0;
    int count = 0;
    std::vector<string> lists[kLists];
    int limits[4] = {-1, -1, -1, -1};
    int extra = 0;
    std::vector<int> numbers;
};

// A hold or release request the scheduler sends the central manager (ScheddHold 40).
// Wire form (XDR): the CmdParms part, int command (58), int request time (32 bits),
// int hold type, four string lists (each: int count, that many strings); the third
// list names steps, the fourth jobs.
class ZvHoldParms : public CmdParms {
public:
    // Hold types: 0 user hold, 1 system hold, 3 release.
    enum { HOLD_USER = 0, HOLD_SYSTEM = 1, HOLD_RELEASE = 3 };
    static constexpr int kLists = 4;
    enum { LIST_STEPS = 2, LIST_JOBS = 3 };

    ZvHoldParms() : CmdParms(2) {}
    int route(ZvStream& s) override;

    std::vector<string>& steps() { return lists[LIST_STEPS]; }
    std::vector<string>& jobs() { return lists[LIST_JOBS]; }

    int command = 58;
    long long request_time = 0;
    int hold_type = HOLD_USER;
    std::vector<string> lists[kLists];
};

// A change of steps the central manager orders (JobModify 35). Wire form (XDR): the
// CmdParms part, int count and that many int keyword codes, int count and that many
// routed elements (the values, same order), int count and that many step id strings.
class Element;
class ZvModifyParms : public CmdParms {
public:
    // Keyword codes (low bits) and the markers that may ride on them.
    enum {
        CONSUMABLE_CPUS = 1,
        CONSUMABLE_MEMORY = 2,
        WALL_CLOCK_MINUTES = 3,
        JOB_CLASS = 4,
        ACCOUNT_NO = 5,
        PREEMPTABLE = 6,
        CM_VALUE = 7,
        QUILLWARD_SIZE = 8,
        QUILLWARD_SHAPE = 9,
        QUILLWARD_CONNECTION = 10,
        QUILLWARD_PARTITION = 11,
        STEP_VARS_FLAG = 12,
        TASK_RESOURCES = 14,
        NODE_RESOURCES = 15,
        CLUSTER_OPTION = 16,
        START_DATE = 20,
        WALL_CLOCK_SECONDS = 21,
    };
    enum { OUTSIDE_SCHEDULER = 0x1000, EXTEND_HARD = 0x10000, EXTEND_SOFT = 0x100000 };
    static constexpr int kMaxEntries = 1 << 16;

    ZvModifyParms() : CmdParms(0) {}
    ~ZvModifyParms() override;
    int route(ZvStream& s) override;

    std::vector<int> keywords;
    // Owned elements (deallocated with the record).
    std::vector<Element*> values;
    std::vector<string> step_ids;
};

// The resource manager's start of a step on machines and CPUs it chose itself
// (RmJobStepStart 217). Wire form (XDR): the CmdParms part, string step id, int flag,
// int machine count and per machine: string name, int task count and per task: int
// task id, int CPU count, int count and that many CPU numbers; int network count and
// per network: 64-bit value, int 16-bit value, string name, int mode, int kind;
// string text. Counts are bounded on decode.
class RmStartJobStepParms : public CmdParms {
public:
    static constexpr int kMaxEntries = 1 << 16;
    struct TaskAssignment {
        int task_id = 0;
        int cpu_count = 0;
        std::vector<int> cpus;
    };
    struct MachineAssignment {
        string name;
        std::vector<TaskAssignment> tasks;
    };
    struct NetworkAssignment {
        long long value = 0;
        int value16 = 0;
        string name;
        int mode = 0;
        int kind = 0;
    };

    RmStartJobStepParms() : CmdParms(0) {}
    int route(ZvStream& s) override;
    // 1 when the request can be applied: a step id, at least one machine, every
    // machine named, CPU numbers and 16-bit values in range.
    int verify() const;

    string step_id;
    int flag = 0;
    std::vector<MachineAssignment> machines;
    std::vector<NetworkAssignment> networks;
    string text;
};

// A reservation request (MakeReservationCmd 123), from the reservation command to
// the scheduler and on to the central manager. Wire form (XDR): the CmdParms part,
// int kind, string step id, int bind-job indicator, int reservation number, string
// scheduler host, int administrator indicator, 64-bit start time, int duration in
// seconds, two string lists (each: int count, that many strings): users, machines.
class ZvMakeReservationParms : public CmdParms {
public:
    // Kind 9: a reservation for a job step.
    enum { FOR_STEP = 9 };
    static constexpr int kMaxEntries = 1 << 16;
    ZvMakeReservationParms() : CmdParms(0) {}
    int route(ZvStream& s) override;

    int kind = 0;
    string step_id;
    int bind_job = 0;
    int number = -1;
    string schedd_host;
    int administrator = 0;
    long long start_time = 0;
    int duration = 0;
    std::vector<string> users;
    std::vector<string> machines;
};
