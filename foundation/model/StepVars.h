// StepVars: what the user asked of a step (class, account, files, environment,
// limits, checkpoint, notification, flags); TaskVars: a task's executable and
// arguments.
#pragma once

#include <memory>
#include <vector>

#include "model/ModelRoute.h"
#include "route/Context.h"

// A step's process and job limits: -1 means none.
struct StepLimits {
    long long cpu_hard = -1, cpu_soft = -1;
    long long file_hard = -1, file_soft = -1;
    long long data_hard = -1, data_soft = -1;
    long long core_hard = -1, core_soft = -1;
    long long stack_hard = -1, stack_soft = -1;
    long long rss_hard = -1, rss_soft = -1;
    long long nproc_hard = -1, nproc_soft = -1;
    long long nofile_hard = -1, nofile_soft = -1;
    long long memlock_hard = -1, memlock_soft = -1;
    long long as_hard = -1, as_soft = -1;
    long long locks_hard = -1, locks_soft = -1;
    long long wall_hard = -1, wall_soft = -1;
    long long job_cpu_hard = -1, job_cpu_soft = -1;
    long long ckpt_hard = -1, ckpt_soft = -1;
};

// The parts of a step's variables that most steps never set (StepVars::rare).
struct StepVarsRare {
    string comment;
    string group;
    // "RWXRWXRWX": an upper-case letter in its column sets that umask bit.
    string umask;
    string requirements;
    string preferences;
    string ckpt_dir;
    string ckpt_file;
    string dstg_dependency;
    string cluster_option;
    int count_mode = 0;
    // Routed for the records that carry it; the scale-across marker is the flag bit.
    int scale_across = 0;
};

class StepVars : public Context {
public:
    // Bits of flags. The word travels and is stored in the job queue as it is;
    // bits without a name here are kept and passed on untouched.
    enum {
        SV_RESTART_FROM_CKPT = 0x2,  // the step restarts from a checkpoint
        SV_MODIFY_MARK = 0x10,       // set and cleared by job modification (code 12)
        SV_COSCHEDULE = 0x20,        // the step is coscheduled with its job's other such steps
        SV_MPICH = 0x40,             // a parallel step run by the MPICH job manager
        SV_KAVREL_CKPT = 0x100,   // checkpointed through the checkpoint component, with its virtual addresses
        SV_SCALE_ACROSS = 0x200,  // the cluster option is scale_across: the step spans clusters
        SV_RESTART_SAME_NODES = 0x400,  // a restart goes back to the nodes the step ran on
        SV_DSTG_IN = 0x800,             // an inbound data-staging step
        SV_DSTG_OUT = 0x1000,           // an outbound data-staging step
        SV_DISTRIBUTED = 0x2000,        // a distributed copy of a scale-across job
        SV_USER_ENV_PROLOG = 0x4000,    // the scheduler's configuration names a user environment prolog
        SV_HIERARCHICAL = 0x8000,       // a hierarchical step: its machines form communication trees
    };

    StepVars() = default;
    ~StepVars() override = default;

    int sub_type() const override { return ZV_STEP_VARS; }
    string type_name() const override { return string("StepVars"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    int isScaleAcross() const { return (flags & SV_SCALE_ACROSS) != 0; }

    // What a typical step sets; the rest is in rare().
    string account;
    string class_name;
    string input;
    string output;
    string error;
    string iwd;
    string shell;
    string notify_user;
    std::vector<string> environment;
    long long image_size = 0;
    int notification = 0;
    int checkpoint = 0;
    int restart = 1;
    int flags = 0;
    int smt = 2;
    // -1 unspecified, 0 unlimited, else the blocking factor.
    int blocking = -1;

    // The parts most steps leave unset (the defaults when none was set): setRare
    // makes them with the first one set, under the step's write lock; setRareText
    // and setRareInt store one, making none for a default value.
    const StepVarsRare& rare() const { return rare_ ? *rare_ : kNoRare; }
    StepVarsRare& setRare();
    int hasRare() const { return rare_ != nullptr; }
    void setRareText(string StepVarsRare::*field, string v) {
        if (v.length() || rare_) setRare().*field = std::move(v);
    }
    void setRareInt(int StepVarsRare::*field, int v) {
        if (v != kNoRare.*field || rare_) setRare().*field = v;
    }
    static const StepVarsRare kNoRare;

    // The limits (every one -1 when the step has none); setLimits makes them on
    // first use, so that a step without limits carries none of them.
    const StepLimits& limits() const { return limits_ ? *limits_ : kNoLimits; }
    StepLimits& setLimits();
    int hasLimits() const { return limits_ != nullptr; }
    static const StepLimits kNoLimits;

    static const zv::ModelField<StepVars> fields[];
    static const size_t field_count;
    // Fields that travel only when set (not -1): the process limits beyond the
    // first six, so that steps without them keep their encoding.
    static const zv::ModelField<StepVars> setFields[];
    static const size_t set_field_count;

private:
    std::unique_ptr<StepVarsRare> rare_;
    std::unique_ptr<StepLimits> limits_;
};

class TaskVars : public Context {
public:
    TaskVars() = default;
    ~TaskVars() override = default;

    int sub_type() const override { return ZV_TASK_VARS; }
    string type_name() const override { return string("TaskVars"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    string executable;
    string arguments;
    long long exec_size = 0;

    static const zv::ModelField<TaskVars> fields[];
    static const size_t field_count;
};
