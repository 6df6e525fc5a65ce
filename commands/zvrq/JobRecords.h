// The job queue listing's records: each queried job flattened into a job record
// with its step records, holding already converted copies of what the listings
// print; the step state names and codes; the listings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command/CommandHelpers.h"

class Job;
class Step;

struct ZVQ_MACH {
    std::string name;
    std::string status;  // the step's status on the machine ("IDLE" without one)
};

struct ZVQ_TASK_INST {
    int number = 0;
    std::string machine;  // empty: the instance has no machine
};

struct ZVQ_TASK {
    int type = 0;  // 1 master task
    std::string executable, arguments;
    std::string resources;  // "name(amount)" entries, each once, joined by blanks
    int instances = 0;
    std::vector<ZVQ_TASK_INST> instance_list;
};

struct ZVQ_NODE {
    std::string name, requirements, preferences;
    std::string resources;  // "name(amount)" entries, each once, joined by blanks
    int minimum = 0, maximum = 0;
    std::vector<ZVQ_MACH> machines;
    std::vector<ZVQ_TASK> tasks;
};

struct ZVQ_LIMITS {
    long long hard[14] = {}, soft[14] = {};
};
// Order of the limit pairs.
enum {
    ZVQ_LIM_CPU,
    ZVQ_LIM_DATA,
    ZVQ_LIM_CORE,
    ZVQ_LIM_FILE,
    ZVQ_LIM_RSS,
    ZVQ_LIM_STACK,
    ZVQ_LIM_STEP_CPU,
    ZVQ_LIM_WALL,
    ZVQ_LIM_CKPT,
    ZVQ_LIM_AS,
    ZVQ_LIM_NPROC,
    ZVQ_LIM_MEMLOCK,
    ZVQ_LIM_LOCKS,
    ZVQ_LIM_NOFILE
};

struct ZVQ_JOB;

struct ZVQ_STEP {
    int job_number = 0, step_number = 0;
    std::string host, step_name;
    int step_type = 0, mpich = 0, interactive = 0;
    long long dispatch_time = 0, eligibility_time = 0, completion_date = 0;
    int completion_code = 0;
    int flags = 0;
    int state = 0;
    std::vector<ZVQ_MACH> machines;
    int node_usage = 0;
    std::string dependency, dstg_dependency, task_geometry;
    std::string account, blocking;
    std::unique_ptr<ZVQ_LIMITS> limits;
    int checkpoint = 0;
    std::string class_name, comment, err, in, out, iwd, shell, group;
    long long image_size = 0;
    int notification = 0;
    std::string notify_user;
    int restart = 0;
    long long hold_until = 0;
    std::vector<ZVQ_NODE> nodes;
    ZVQ_JOB* job = nullptr;
    int restart_same_nodes = 0, restart_from_ckpt = 0;
    std::string ckpt_dir, ckpt_file, ckpt_exec_dir;
    int large_page = 0;
    int preemptable = 0, preempt_wait_count = 0;
    std::string rset, mcm_affinity, task_affinity;
    int cpus_per_core = 0, parallel_threads = 0;
    std::string preemption_reason;
    int coschedule = 0, smt = 0, kavrel = 0, kavrel_id = 0;
    std::string vip;
    int fanout = 0;
    std::string scale_across;
    int bulk_transfer = 0;
    // The long listing's request and usage lines, formatted from the step's nodes
    // and tasks: task and node requests, the network statements, and the
    // consumables its dispatched task instances hold (memory in megabytes).
    std::string task_requests, node_requests, network_usages;
    long long step_cpus = 0, step_virtual_memory = 0, step_real_memory = 0, step_large_page_memory = 0;
};

struct ZVQ_JOB {
    int version = 10;
    int job_number = 0;
    std::string job_name, schedd_host, submit_host;
    long long queue_date = 0;
    std::string owner, unix_group;
    bool has_credential = false;
    std::vector<std::unique_ptr<ZVQ_STEP>> steps;  // a null entry: a step left out
    std::string scheduler_id;
    // The steps hold only what the standard listing reads.
    bool brief = false;
};

// Display flags of a step record.
enum {
    ZVQ_USER_HOLD = 0x4,
    ZVQ_SYSTEM_HOLD = 0x8,
    ZVQ_CKPT_2 = 0x80,
    ZVQ_CKPT_YES = 0x100,
    ZVQ_CKPT_INTERVAL = 0x200,
    ZVQ_SERIAL = 0x400,
    ZVQ_PARALLEL = 0x800,
    ZVQ_PVM = 0x1000,
    ZVQ_BATCH = 0x8000,
    ZVQ_INTERACTIVE = 0x10000,
    ZVQ_NU_0 = 0x20000,
    ZVQ_NU_1 = 0x40000,
    ZVQ_NU_2 = 0x80000,
    ZVQ_NU_NOT_SHARED = 0x100000,
    ZVQ_NO_RESTART = 0x200000,
    ZVQ_RESTART = 0x400000,
    ZVQ_CKPT_RUNNING = 0x800000,
    ZVQ_NU_SLICE = 0x4000000,
    ZVQ_MOVE_HOLD = 0x8000000,
    ZVQ_DSTG_1 = 0x20000000,
    ZVQ_DSTG_2 = 0x40000000
};

// brief: the steps get only what the standard listing prints.
std::unique_ptr<ZVQ_JOB> Create_ZVQ_JOB(Job* job, bool brief = false);
std::unique_ptr<ZVQ_STEP> Create_ZVQ_STEP(Step* step, ZVQ_JOB* job);

// The state text of a step: form 1 the long name, any other form the short code;
// active set for states 1-3, idle for 0 and 15.
std::string GetStepStatus(int state, int flags, int form, int* active, int* idle, const std::string& reason);
// How a state counts on the counts line: 0 not counted, 1 waiting, 2 pending,
// 3 running, 4 held, 5 preempted (flags decide state 0 and 15).
int StepCountClass(int state, int flags);
// The sort rank of the standard listing (-1 above 22).
int StepSortRank(int state);

// The step identifier of the standard table (shortened to 24 unless -W).
std::string CreateIdString(const ZVQ_STEP& s, int width = 24, int hostMax = 18, int restMax = 10);
// "%02d/%02d/%04d %02d:%02d" for form 1, "%02d/%02d %02d:%02d" otherwise, local time.
std::string CreateTimeString(long long t, int form);

// Listing modes.
enum { ZVQ_LONG = 1, ZVQ_STANDARD = 2, ZVQ_CUSTOM = 4, ZVQ_RAW = 8 };

// "name:number:" of a task instance line (the machine name cut at its first '.',
// "null" without one; a part over 48 characters keeps 47 and ends with "-").
std::string FormatTaskInstance(const ZVQ_TASK_INST* inst);
// The step's network statements, "id(instances,protocol,IP|US,index,kind),\n" each,
// every one after the first indented by 21 blanks.
std::string FormatNetworkUsage(const string& statements);
// Prints machines as a tree laid out in the vector (root at 0, the children of k
// with stride s at k + s, k + 2s, ...); cluster: the heading's cluster name or null.
void DisplayStepHTreePreorder(const std::vector<ZVQ_MACH>& machines, int fanOut, size_t index, int depth,
                              size_t stride, const char* cluster);

// The -f and -r categories: 0 with the flag, -1 unknown, -2 repeated.
int CheckUserFormat(const char* name, const int* flags, int count, int* flag);
void init_default_disp_recs();

struct ZvqListingOptions {
    int mode = ZVQ_STANDARD;
    std::vector<int> categories;
    int query_all_jobs = 1;
};
// A listing made as the jobs arrive: raw and long rows are printed at once, standard
// and custom rows kept (as their values) until finish prints the header, the rows
// and the counts line. Each job is flattened and let go in addJob.
class ZvqListing {
public:
    explicit ZvqListing(const ZvqListingOptions& o);
    void addJob(Job* j);
    void finish();

private:
    ZvqListingOptions o_;
    int total_ = 0, counts_[6] = {}, listed_ = 0;
};
// Prints the listing of the jobs (null-terminated or n of them) and the counts line.
void DisplayJobInfo(Job** jobs, int n, const ZvqListingOptions& o);
// The fields a job answer must carry for a listing mode and, for -f and -r, its
// categories (empty: all of them).
std::vector<int> ListingFields(int mode, const std::vector<int>& categories = {});
