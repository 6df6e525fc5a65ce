// Environment: every variable the starter passes to the processes of its step, and
// the environment arrays of each kind of process.
//
//   getPrologEnv     step variables                                   administrator prolog
//   getTaskEnv       task identity, job environment, user variables,  user environment
//                    step variables                                   prolog, tasks
//   getUeEpilogEnv   getTaskEnv's lists, then the exit codes          user environment epilog
//   getEpilogEnv     task identity, user variables (filtered, below),  administrator epilog
//                    step variables, exit codes
//
// Entries are "NAME=value" texts appended to four lists (nothing is removed):
// step variables (initPrologEnv, initResourceList, initRSetEnv; restored exit codes
// also land here), exit codes (setPrologExitStatus and friends), user variables
// (the user environment prolog's "env" lines, the replace-or-add setters) and the
// task identity (initTaskEnv). The job environment is the step's own
// StepVars::environment: not owned, read, and overwritten in place by the
// replace-or-add setters and OMP_NUM_THREADS.
//
// The administrator epilog runs with the administrator's identity, so getEpilogEnv
// leaves out the user variables that would let the user's own prolog steer it:
// loader and shell start-up variables (isUnsafeForAdministrator), and PWD when its
// directory cannot be entered.
//
// Records kept in the step's status file: 102 one user variable each, 103 one step
// variable or exit code each (EnvRecordStore below adapts the status file).
// Single-threaded: the starter's dispatcher owns the environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/EnumNames.h"
#include "base/zvstring.h"

class Step;
class TaskInstance;

// Where the environment keeps its records: the step's status file (see
// EnvRecordStoreOf), or a test's map.
class EnvRecordStore {
public:
    enum { Ok = 0, NoRecord = 4 };
    virtual ~EnvRecordStore() = default;
    // Adds a record after those of the code; 0 on success.
    virtual int append(int code, const std::string& value) = 0;
    // Every record of the code in order: Ok, NoRecord (none), any other value a failure.
    virtual int restore(int code, std::vector<std::string>& values) const = 0;
};

// Adapts any file type with append(int, const std::string&) and
// restore(int, std::vector<std::string>&) const, such as the status file.
template <class File>
class EnvRecordStoreOf : public EnvRecordStore {
public:
    explicit EnvRecordStoreOf(File& f) : file_(f) {}
    int append(int code, const std::string& value) override { return file_.append(code, value); }
    int restore(int code, std::vector<std::string>& values) const override {
        return file_.restore(code, values);
    }

private:
    File& file_;
};

// The partition of a block-machine step (job type 4): what its variables name.
struct BlockPartition {
    using Connection = QwConnectionType;
    using Type = QwPartitionType;
    static constexpr Connection MESH = QW_MESH, TORUS = QW_TORUS, PREFER_TORUS = QW_PREFER_TORUS;
    static constexpr Type HPC = QW_HPC, SMP = QW_SMP, DUAL = QW_DUAL, VN = QW_VN;
    string name;
    int size = 0;
    int shape[3] = {0, 0, 0};
    int connection = MESH;
    std::vector<string> basePartitions;
    std::vector<string> ioNodes;
    int type = HPC;
};

// What the step model does not carry and initPrologEnv needs: the cluster's
// settings and the step's resource requests as the job manager knows them.
struct StepEnvSettings {
    string commDir;                 // ZORV_COMM_DIR
    int startdPort = 0;             // ZORV_STARTD_PORT
    int classNice = 0;              // ZORV_STEP_NICE: nice value of the step's class
    string jobTypeText = "SERIAL";  // ZORV_STEP_TYPE: SERIAL, PARALLEL, MPICH PARALLEL, QUILL WARD
    int jobType = 0;                // 0 serial, 1 parallel (processor options, initRSetEnv),
                                    // 4 block machine (the ZORV_QW_ variables)
    BlockPartition partition;       // a block-machine step's partition
    bool preemption = false;        // cluster's preemption switch
    int preemptionMethod = 0;       // GANG_SCHEDULER when preemption and not 0 or 1
    bool memAffinity = false;       // MEMORY_AFFINITY=MCM
    int threadsPerTask = 0;         // t: OMP_NUM_THREADS and the processor options
    bool bulkTransfer = false;      // MP_USE_BULK_XFER=yes
    bool stagingIn = false;         // inbound data staging: ZV_DSTG_IN_EXIT_CODE
    int stagingInExitCode = 0;
    // CPU ids of a task instance; unset: none (no processor lists).
    std::function<std::vector<int>(const TaskInstance&)> cpuIds;
    // Resource-set name of a task instance (initRSetEnv); unset: none.
    std::function<string(const TaskInstance&)> rsetName;
};

// A null-terminated array of pointers into the environment's entries, for execve.
// Valid until the environment (or the job environment) changes.
using EnvArray = std::vector<char*>;

class Environment {
public:
    // Status-file record codes.
    enum { kUserVarRecord = 102, kStepVarRecord = 103 };

    Environment() = default;
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // Binds the job environment to the step's StepVars::environment (none without).
    void initEnv(Step* step);
    // Reloads the user variables (102, none when the file has no such record) and
    // the step variables (103): 0, or 1 when the step variables are missing
    // (silent) or either record is unreadable (logged).
    int restore(const EnvRecordStore& file);

    void addUserVar(const string* entry);
    void addUserVar(const string* entry, EnvRecordStore* file);
    // ZORV_PROLOG_EXIT_CODE, ZORV_USER_PROLOG_EXIT_CODE, ZORV_JOB_STEP_EXIT_CODE:
    // the raw wait status in decimal, also saved as record 103.
    void setPrologExitStatus(int status, EnvRecordStore* file);
    void setUePrologExitStatus(int status, EnvRecordStore* file);
    void setMasterExitStatus(int status, EnvRecordStore* file);

    // Replace-or-add: overwrite the entry findUserVar finds (which may be in the job
    // environment), or append to the user variables. Not saved.
    void setPwdVar(const string& dir);
    void setQxRmExecString(const string& text);
    void setCkptState(const string& state);
    void setCkptFile(Step* step);
    void changeCkptFile(Step* step);
    void setCkptJobID(const string& id);

    // Appends the eight restart lines (NAME=value and a newline each); answers 8.
    int setRestartEnv(Step* step, const StepEnvSettings& settings, string& text);

    // The entry that defines name: user variables first, then the job environment;
    // exact, case-sensitive match of "name="; null when none.
    string* findUserVar(const string& name);

    // The step variables (see the table in the file comment). Answers 0.
    int initPrologEnv(Step* step, const StepEnvSettings& settings, EnvRecordStore* file, string& error);
    // USER=, HOME=, PATH=..., SHELL= (zvsetpenv fills USER, HOME and SHELL).
    void initTaskEnv(Step* step);
    // "ZORV_PROCESSOR_LIST=" and each host
    // followed by a blank; nothing for more than 128 hosts. Saved.
    void initResourceList(Step* step, const std::vector<string>& hosts, EnvRecordStore* file);
    // Parallel steps: RM_RSETTASK<k>=<resource set> per task instance. Answers 0.
    int initRSetEnv(Step* step, const StepEnvSettings& settings, EnvRecordStore* file, string& error);

    EnvArray getPrologEnv() const;
    EnvArray getTaskEnv() const;
    EnvArray getUeEpilogEnv() const;
    EnvArray getEpilogEnv() const;

    // 1 for a user variable that getEpilogEnv never hands the administrator epilog:
    // the loader's (LD_*, GCONV_PATH, ...), the shells' start-up and parsing ones
    // (BASH_ENV, ENV, IFS, BASH_FUNC_*, ...), PATH and the like.
    static int isUnsafeForAdministrator(const char* entry);

    // The processor list of one task instance's CPU ids for t threads (at most t ids,
    // spread with stride ceil(n / t)); empty without ids.
    static string cpuList(const std::vector<int>& ids, int threads);

    const std::vector<string>& stepVars() const { return step_vars_; }
    const std::vector<string>& exitCodes() const { return exit_codes_; }
    const std::vector<string>& userVars() const { return user_vars_; }
    const std::vector<string>& taskIdentity() const { return task_identity_; }
    std::vector<string>* jobEnv() const { return job_env_; }

private:
    void addStepVar(const string& entry, bool save, EnvRecordStore* file);
    void addExitCode(const char* name, int status, EnvRecordStore* file);
    void replaceOrAdd(const char* name, const string& value);
    void processorOptions(Step* step, const StepEnvSettings& settings, EnvRecordStore* file);

    std::vector<string> step_vars_;
    std::vector<string> exit_codes_;
    std::vector<string> user_vars_;
    std::vector<string> task_identity_;
    std::vector<string>* job_env_ = nullptr;
};
