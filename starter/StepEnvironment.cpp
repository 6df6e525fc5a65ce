// The step's environment lists and the environment arrays of its processes.
#include "StepEnvironment.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

#include "base/dprintf.h"
#include "base/version.h"
#include "base/zverror.h"
#include "model/Job.h"
#include "model/Step.h"

namespace {

// fn(k, instance) for the instances of the step's tasks other than the master task,
// k counting them from 1; answers how many there were.
template <class F>
int eachNonMasterInstance(Step* step, F fn) {
    // An instance gets its number by its place in this walk, so SMPOPTSTASK<k> and RM_RSETTASK<k>
    // name the same instance for the same k. The number advances even when fn decides to do
    // nothing.
    int k = 0;
    for (Node* node : step->nodes())
        for (Task* task : node->tasks()) {
            if (task->isMaster()) continue;
            for (TaskInstance* ti : task->taskInstances()) fn(++k, *ti);
        }
    return k;
}

// The separator goes between elements only: "a" and "b" with "," give "a,b", and an empty list
// gives an empty text.
string joined(const std::vector<string>& list, const char* sep) {
    string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += sep;
        out += list[i];
    }
    return out;
}

// Puts a copy of entry into the starter's own environment, valid for the process's life.
void putOwn(const string& entry) {
    // putenv keeps the pointer it is given instead of copying the text. A list never moves its
    // elements as it grows, so pointers handed over earlier stay good; a vector could relocate its
    // strings and leave the environment pointing at freed memory.
    static std::list<std::string> kept;
    kept.emplace_back(entry.c_str());
    ::putenv(kept.back().data());
}

// Only pointers are stored, so the strings of the list must outlive the array and stay unchanged.
// The cast is there because execve takes char* entries.
void push(EnvArray& out, const std::vector<string>& list) {
    for (const string& e : list) out.push_back(const_cast<char*>(e.c_str()));
}

string entry(const char* name, const string& value) {
    string e(name);
    e += "=";
    e += value;
    return e;
}

string entry(const char* name, long long value) { return entry(name, string(value)); }

// Length of the variable name of an entry (up to its '=', or all of it).
size_t nameLength(const char* e) {
    // "PATH=/bin" gives 4; an entry without '=' counts as a name in full.
    const char* eq = std::strchr(e, '=');
    return eq ? static_cast<size_t>(eq - e) : std::strlen(e);
}

}  // namespace

// ---- binding and persistence ----

void Environment::initEnv(Step* step) {
    // This keeps a pointer to the step's own list, so later writes through job_env_ change the
    // step itself. Without a step or its variables the pointer is null, which is why each user of
    // job_env_ tests it first.
    StepVars* sv = step ? step->stepVars() : nullptr;
    job_env_ = sv ? &sv->environment : nullptr;
}

// Records are appended to the lists, not swapped in, so this belongs on an environment that is
// still empty; otherwise entries would appear twice.
int Environment::restore(const EnvRecordStore& file) {
    std::vector<std::string> users;
    int rc = file.restore(kUserVarRecord, users);
    // A step whose user environment prolog set nothing has no record 102: that is
    // an empty list, and the step variables with the exit codes must still come back.
    if (rc != EnvRecordStore::Ok && rc != EnvRecordStore::NoRecord) {
        dprintfx(D_ALWAYS, "Environment restore failed, return = %d\n", rc);
        return 1;
    }
    for (const std::string& u : users) user_vars_.push_back(string(u.c_str(), u.size()));
    std::vector<std::string> steps;
    rc = file.restore(kStepVarRecord, steps);
    // Unlike the user variables, step variables are required: initPrologEnv saves several for each
    // step, so a file without any cannot rebuild the environment. User variables read above stay
    // in their list even when this returns 1.
    if (rc == EnvRecordStore::NoRecord) return 1;
    if (rc != EnvRecordStore::Ok) {
        dprintfx(D_ALWAYS, "Prolog environment restore failed, return = %d\n", rc);
        return 1;
    }
    // Saved exit codes share record 103 and come back here among the step variables, while
    // exit_codes_ stays empty. The epilog arrays still carry them, because they include both
    // lists.
    for (const std::string& s : steps) step_vars_.push_back(string(s.c_str(), s.size()));
    return 0;
}

void Environment::addUserVar(const string* e) {
    if (e) user_vars_.push_back(*e);
}

void Environment::addUserVar(const string* e, EnvRecordStore* file) {
    if (!e) return;
    user_vars_.push_back(*e);
    if (file) file->append(kUserVarRecord, std::string(e->c_str(), e->size()));
}

// The entry joins the list either way; save only decides whether restore can bring it back after a
// restart.
void Environment::addStepVar(const string& e, bool save, EnvRecordStore* file) {
    step_vars_.push_back(e);
    if (save && file) file->append(kStepVarRecord, std::string(e.c_str(), e.size()));
}

// The status is written as it is, without decoding: 256 becomes "ZORV_PROLOG_EXIT_CODE=256".
// Keeping it in a list of its own leaves it out of getTaskEnv and getPrologEnv until a restore.
void Environment::addExitCode(const char* name, int status, EnvRecordStore* file) {
    string e = entry(name, status);
    exit_codes_.push_back(e);
    if (file) file->append(kStepVarRecord, std::string(e.c_str(), e.size()));
}

void Environment::setPrologExitStatus(int status, EnvRecordStore* file) {
    addExitCode("ZORV_PROLOG_EXIT_CODE", status, file);
}
void Environment::setUePrologExitStatus(int status, EnvRecordStore* file) {
    addExitCode("ZORV_USER_PROLOG_EXIT_CODE", status, file);
}
void Environment::setMasterExitStatus(int status, EnvRecordStore* file) {
    addExitCode("ZORV_JOB_STEP_EXIT_CODE", status, file);
}

// ---- replace-or-add setters ----

string* Environment::findUserVar(const string& name) {
    // The '=' belongs to the key so that a search for "PATH" does not stop at "PATHX=1". The
    // result points into a vector and is good only until that vector grows.
    string key = name + "=";
    const size_t n = key.size();
    for (string& e : user_vars_)
        if (e.size() >= n && std::strncmp(e.c_str(), key.c_str(), n) == 0) return &e;
    // Reached only when no user variable matched; if both lists define the name, the job
    // environment's entry is left alone.
    if (job_env_)
        for (string& e : *job_env_)
            if (e.size() >= n && std::strncmp(e.c_str(), key.c_str(), n) == 0) return &e;
    return nullptr;
}

void Environment::replaceOrAdd(const char* name, const string& value) {
    // The new text is complete before the search, and the found pointer is used at once, before
    // any append could invalidate it. An overwritten entry keeps its position in its list.
    string e = entry(name, value);
    if (string* found = findUserVar(string(name)))
        *found = e;
    else
        user_vars_.push_back(e);
}

void Environment::setPwdVar(const string& dir) { replaceOrAdd("PWD", dir); }
void Environment::setQxRmExecString(const string& text) { replaceOrAdd("QX_RM_EXEC_STRING", text); }
void Environment::setCkptState(const string& state) { replaceOrAdd("MP_CHECKPOINT", state); }
void Environment::setCkptJobID(const string& id) { replaceOrAdd("PELK_JOBID", id); }

void Environment::setCkptFile(Step* step) {
    StepVars* sv = step ? step->stepVars() : nullptr;
    if (!sv) return;
    // A checkpoint file that starts with "/" is taken as it stands; any other is placed under the
    // checkpoint directory, so "/ckpt" and "s.1" give "/ckpt/s.1".
    string file = sv->rare().ckpt_file.starts_with("/") ? sv->rare().ckpt_file
                                                        : sv->rare().ckpt_dir + "/" + sv->rare().ckpt_file;
    replaceOrAdd("ZORV_CKPT_FILE", file);
}

void Environment::changeCkptFile(Step* step) {
    StepVars* sv = step ? step->stepVars() : nullptr;
    // Only the directory variable is renewed here; ZORV_CKPT_FILE keeps its value until
    // setCkptFile is called again.
    if (sv) replaceOrAdd("MP_CKPTDIR", sv->rare().ckpt_dir);
}

int Environment::setRestartEnv(Step* step, const StepEnvSettings& settings, string& text) {
    StepVars* sv = step ? step->stepVars() : nullptr;
    Job* job = step ? step->job() : nullptr;
    const string none;
    // A missing step, job or variable set gives an empty value, not a missing line, so the text
    // always gains the same eight names in the same order. ZORV_PID is the id of the calling
    // process.
    const string lines[8] = {
        entry("ZORV_STEP_ID", step ? step->id() : none),
        entry("ZORV_COMM_DIR", settings.commDir),
        entry("ZORV_JOB_NAME", job ? job->name() : none),
        entry("ZORV_STEP_CLASS", sv ? sv->class_name : none),
        entry("ZORV_STEP_ACCT", sv ? sv->account : none),
        entry("ZORV_STEP_GROUP", sv ? sv->rare().group : none),
        entry("ZORV_STARTD_PORT", static_cast<long long>(settings.startdPort)),
        entry("ZORV_PID", static_cast<long long>(::getpid())),
    };
    for (const string& l : lines) {
        text += l;
        text += "\n";
    }
    // This count must follow the size of the array above when a line is added or removed.
    return 8;
}

// ---- the step variables ----

string Environment::cpuList(const std::vector<int>& ids, int t) {
    string out;
    const size_t n = ids.size();
    // The first id is read and t is a divisor below, so both must be ruled out here.
    if (n == 0 || t <= 0) return out;
    // The stride is n / t rounded up. With 8 ids and 3 threads it is (8 + 2) / 3 = 3, and the ids
    // at positions 0, 3 and 6 are listed.
    const size_t s = (n + static_cast<size_t>(t) - 1) / static_cast<size_t>(t);
    out += string(ids[0]);
    int listed = 1;
    // Each round starts one position later and fills the gaps left by the earlier ones. With 5 ids
    // and 4 threads the stride is 2: round 0 lists positions 0, 2 and 4, round 1 adds position 1,
    // and the limit of 4 ends it. With fewer ids than threads the stride is 1 and each id is
    // listed once.
    for (size_t j = 0; j < s && listed < t; ++j) {
        // Round 0 starts at s because position 0 has already been written.
        for (size_t p = j == 0 ? s : j; p < n && listed < t; p += s) {
            out += ",";
            out += string(ids[p]);
            ++listed;
        }
    }
    return out;
}

void Environment::processorOptions(Step* step, const StepEnvSettings& settings, EnvRecordStore* file) {
    const int t = settings.threadsPerTask;
    auto idsOf = [&](const TaskInstance& ti) {
        // Calling an unset std::function would throw, so an unset one is answered with an empty
        // list, which the callers treat as no processor list.
        return settings.cpuIds ? settings.cpuIds(ti) : std::vector<int>();
    };
    // A serial step has its options in QZSMPOPTS, taken from the first instance of the master
    // task. Every other job type goes on to the numbered variables below.
    if (settings.jobType == 0) {
        Task* master = step->masterTask();
        if (!master || master->taskInstances().empty()) return;
        std::vector<int> ids = idsOf(*master->taskInstances().front());
        if (ids.empty()) return;
        // With t = 2 and ids 0 to 3 the stride is 2 and the value is "parthds=2:procs=0,2".
        string value = string("parthds=") + string(t) + ":procs=" + cpuList(ids, t);
        // The loop has no break, so the last QZSMPOPTS entry of the job environment is the one
        // extended.
        string* last = nullptr;
        if (job_env_)
            for (string& e : *job_env_)
                if (e.starts_with("QZSMPOPTS=")) last = &e;
        // The user's options are kept and ours follow after a colon: "QZSMPOPTS=x" becomes
        // "QZSMPOPTS=x:parthds=2:procs=0,2". The entry is changed in place and also copied to the
        // step variables, so both lists agree.
        if (last) {
            *last = *last + ":" + value;
            addStepVar(*last, true, file);
        } else {
            addStepVar(entry("QZSMPOPTS", value), true, file);
        }
        return;
    }
    int count = eachNonMasterInstance(step, [&](int k, const TaskInstance& ti) {
        std::vector<int> ids = idsOf(ti);
        // An instance without ids gets no variable but still uses up its number, so the
        // SMPOPTSTASK names can have gaps.
        if (ids.empty()) return;
        string name = string("SMPOPTSTASK") + string(k);
        addStepVar(entry(name.c_str(), string("parthds=") + string(t) + ":procs=" + cpuList(ids, t)), true,
                   file);
    });
    // The count covers all non-master instances, including those skipped for lack of ids, so it is
    // the highest possible k and not the number of variables written.
    addStepVar(entry("SMPOPTSCOUNT", static_cast<long long>(count)), true, file);
}

int Environment::initPrologEnv(Step* step, const StepEnvSettings& settings, EnvRecordStore* file, string&) {
    // Without step variables a default StepVars is read instead, so the ZORV_STEP_ names below are
    // still defined. All entries are appended, so a second call would list them twice.
    StepVars empty;
    StepVars* sv = step->stepVars() ? step->stepVars() : &empty;
    Job* job = step->job();
    Credential* cred = job ? job->credential() : nullptr;
    Task* master = step->masterTask();
    TaskVars* tv = master ? master->taskVars() : nullptr;
    const string none;

    // Entries passed with false are not written to the status file and do not return with restore;
    // those passed with true do.
    addStepVar(string("QX_RM_BATCH=yes"), false, file);
    addStepVar(string("ZORVBATCH=yes"), false, file);
    addStepVar(entry("ZORV_ACTIVE", string(ZV_RELEASE)), false, file);
    addStepVar(entry("ZORV_COMM_DIR", settings.commDir), false, file);
    addStepVar(entry("ZORV_STEP_ID", step->id()), true, file);
    addStepVar(entry("ZORV_JOB_NAME", job ? job->name() : none), true, file);
    addStepVar(entry("ZORV_STEP_NAME", step->name()), true, file);
    addStepVar(entry("ZORV_STEP_OWNER", cred ? cred->user_name : none), true, file);
    // A step without a master task has neither of these two variables; a master without task
    // variables has both, with empty values.
    if (master) {
        addStepVar(entry("ZORV_STEP_COMMAND", tv ? tv->executable : none), true, file);
        addStepVar(entry("ZORV_STEP_ARGS", tv ? tv->arguments : none), true, file);
    }
    addStepVar(entry("ZORV_STEP_IN", sv->input), true, file);
    addStepVar(entry("ZORV_STEP_OUT", sv->output), true, file);
    addStepVar(entry("ZORV_STEP_ERR", sv->error), true, file);
    addStepVar(entry("ZORV_STEP_INITDIR", sv->iwd), true, file);
    addStepVar(entry("ZORV_STEP_CLASS", sv->class_name), true, file);
    addStepVar(entry("ZORV_STEP_ACCT", sv->account), true, file);
    addStepVar(entry("ZORV_STEP_GROUP", sv->rare().group), true, file);
    addStepVar(entry("ZORV_STEP_TYPE", settings.jobTypeText), true, file);
    addStepVar(entry("ZORV_STARTD_PORT", static_cast<long long>(settings.startdPort)), false, file);
    addStepVar(entry("ZORV_STEP_NICE", static_cast<long long>(settings.classNice)), false, file);
    addStepVar(entry("ZORV_PID", static_cast<long long>(::getpid())), false, file);
    // All the conditions must hold: the step uses at least one network, preemption is switched on,
    // and the method is neither 0 nor 1.
    if (step->number_of_networks_ > 0 && settings.preemption && settings.preemptionMethod != 0 &&
        settings.preemptionMethod != 1) {
        dprintfx(D_JOB, "Setting environment variable to enable preemption in DRX.\n");
        addStepVar(string("GANG_SCHEDULER=enabled"), false, file);
    }
    if (settings.memAffinity) {
        dprintfx(D_ALWAYS, "adding MEMORY_AFFINITY=MCM to prolog env list\n");
        addStepVar(string("MEMORY_AFFINITY=MCM"), false, file);
    }
    if (settings.jobType == 4) {
        const BlockPartition& bp = settings.partition;
        string name = entry("ZORV_QW_PARTITION", bp.name);
        string size = entry("ZORV_QW_SIZE", static_cast<long long>(bp.size));
        string type = entry("ZORV_QW_PARTITION_TYPE",
                            string(enum_to_env_string(static_cast<BlockPartition::Type>(bp.type))));
        addStepVar(name, true, file);
        addStepVar(size, true, file);
        // The three dimensions are joined by "x": {4, 4, 8} gives "4x4x8".
        addStepVar(entry("ZORV_QW_SHAPE",
                         string(bp.shape[0]) + "x" + string(bp.shape[1]) + "x" + string(bp.shape[2])),
                   true, file);
        addStepVar(entry("ZORV_QW_CONNECTION",
                         string(enum_to_string(static_cast<BlockPartition::Connection>(bp.connection)))),
                   true, file);
        addStepVar(entry("ZORV_QW_BPS", joined(bp.basePartitions, ",")), true, file);
        addStepVar(entry("ZORV_QW_IONODES", joined(bp.ioNodes, ",")), true, file);
        addStepVar(type, true, file);
        // These three also go into the starter's own environment, where getenv in this process and
        // children that inherit its environment can see them.
        for (const string* e : {&name, &size, &type}) putOwn(*e);
    }
    if (settings.stagingIn)
        addStepVar(entry("ZV_DSTG_IN_EXIT_CODE", static_cast<long long>(settings.stagingInExitCode)), true,
                   file);
    const int t = settings.threadsPerTask;
    if (t > 0) {
        string omp = entry("OMP_NUM_THREADS", static_cast<long long>(t));
        addStepVar(omp, true, file);
        // getTaskEnv lists the job environment as well as the step variables. Overwriting each
        // OMP_NUM_THREADS entry of the job keeps the two lists from giving different thread
        // counts.
        if (job_env_)
            for (string& e : *job_env_)
                if (e.starts_with("OMP_NUM_THREADS=")) e = omp;
        // Called only with t above 0, and after initEnv if the job's own QZSMPOPTS is to be found.
        processorOptions(step, settings, file);
    }
    if (settings.bulkTransfer) addStepVar(string("MP_USE_BULK_XFER=yes"), true, file);
    return 0;
}

void Environment::initTaskEnv(Step*) {
    task_identity_.push_back(string("USER="));
    task_identity_.push_back(string("HOME="));
    // getEpilogEnv filters out a PATH among the user variables, so the epilog is given this one.
    task_identity_.push_back(string("PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11"));
    task_identity_.push_back(string("SHELL="));
}

void Environment::initResourceList(Step*, const std::vector<string>& hosts, EnvRecordStore* file) {
    // Exactly 128 hosts are still listed; with 129 the variable is not defined at all, rather than
    // cut short.
    if (hosts.size() > 128) return;
    string e("ZORV_PROCESSOR_LIST=");
    for (const string& h : hosts) {
        e += h;
        e += " ";
    }
    addStepVar(e, true, file);
}

int Environment::initRSetEnv(Step* step, const StepEnvSettings& settings, EnvRecordStore* file, string&) {
    if (settings.jobType != 1 || !step) return 0;
    eachNonMasterInstance(step, [&](int k, const TaskInstance& ti) {
        string name = settings.rsetName ? settings.rsetName(ti) : string();
        // As with the processor options, a nameless instance is skipped but keeps its number.
        if (name.empty()) return;
        string var = string("RM_RSETTASK") + string(k);
        addStepVar(entry(var.c_str(), name), true, file);
    });
    return 0;
}

// ---- composition ----

EnvArray Environment::getPrologEnv() const {
    EnvArray out;
    push(out, step_vars_);
    // execve finds the end of the array by this null pointer, so it must come last.
    out.push_back(nullptr);
    return out;
}

EnvArray Environment::getTaskEnv() const {
    EnvArray out;
    // The lists go from general to specific: identity, the job's environment, what the user prolog
    // set, then the step's variables. Names are not merged, so one defined in two lists appears
    // twice.
    push(out, task_identity_);
    if (job_env_) push(out, *job_env_);
    push(out, user_vars_);
    push(out, step_vars_);
    out.push_back(nullptr);
    return out;
}

EnvArray Environment::getUeEpilogEnv() const {
    EnvArray out = getTaskEnv();
    // The closing null is taken off first; exit codes placed behind it would never be seen.
    out.pop_back();
    push(out, exit_codes_);
    out.push_back(nullptr);
    return out;
}

int Environment::isUnsafeForAdministrator(const char* e) {
    if (!e) return 0;
    const size_t n = nameLength(e);
    // Prefixes: the dynamic loader's and exported shell functions.
    static const char* const prefixes[] = {"LD_", "BASH_FUNC_"};
    // Prefixes are compared with the start of the entry, so any name beginning with "LD_" matches.
    for (const char* p : prefixes)
        if (std::strncmp(e, p, std::strlen(p)) == 0) return 1;
    // Whole names: what the C library drops for set-user-id programs, the shells'
    // start-up files, word splitting and command look-up, and the interpreters'
    // start-up and module paths.
    static const char* const names[] = {"GCONV_PATH",     "GETCONF_DIR",   "HOSTALIASES",
                                        "LOCALDOMAIN",    "LOCPATH",       "MALLOC_TRACE",
                                        "NIS_PATH",       "NLSPATH",       "RESOLV_HOST_CONF",
                                        "RES_OPTIONS",    "TMPDIR",        "TZDIR",
                                        "BASH_ENV",       "ENV",           "IFS",
                                        "CDPATH",         "PATH",          "SHELLOPTS",
                                        "BASHOPTS",       "GLOBIGNORE",    "PS4",
                                        "PROMPT_COMMAND", "BASH_XTRACEFD", "ZDOTDIR",
                                        "PERL5OPT",       "PERL5LIB",      "PERLLIB",
                                        "PYTHONPATH",     "PYTHONSTARTUP", "PYTHONHOME",
                                        "RUBYOPT",        "RUBYLIB",       "NODE_OPTIONS"};
    for (const char* name : names)
        if (std::strlen(name) == n && std::strncmp(e, name, n) == 0) return 1;
    return 0;
}

EnvArray Environment::getEpilogEnv() const {
    // The job environment is not added here, so a setter that overwrote an entry there has no
    // effect on the epilog's environment.
    EnvArray out;
    push(out, task_identity_);
    for (const string& e : user_vars_) {
        // The name is compared without regard to case, so "pwd=" gets the same directory test.
        if (::strncasecmp(e.c_str(), "PWD=", 4) == 0) {
            const char* dir = e.c_str() + 4;
            struct stat st;
            // Holds the first reason the directory is refused. errno is copied at once because the
            // later calls may change it; ENOTDIR is set by hand since stat succeeded in that case.
            // AT_EACCESS tests with the effective ids, where plain access would use the real ones.
            int err = 0;
            if (::stat(dir, &st) != 0)
                err = errno;
            else if (!S_ISDIR(st.st_mode))
                err = ENOTDIR;
            else if (::faccessat(AT_FDCWD, dir, X_OK, AT_EACCESS) != 0)
                err = errno;
            if (err) {
                // The zeroed buffer and the size less one keep the host name terminated even when
                // it is cut.
                char host[256] = "";
                ::gethostname(host, sizeof host - 1);
                dprintfx(0x81, 1, 2,
                         "%1$s: Cannot chdir to %2$s directory, %3$s, on %4$s. uid=%5$d errno=%6$d [%7$s]\n",
                         "Zorv_starter", "user's working directory", dir, host, static_cast<int>(::geteuid()),
                         err, std::strerror(err));
                dprintfx(D_ERROR,
                         "The PWD environment variable is omitted from the environment when running the "
                         "epilog.\n");
                continue;
            }
            out.push_back(const_cast<char*>(e.c_str()));
            continue;
        }
        if (isUnsafeForAdministrator(e.c_str())) {
            // The precision limits the output to the variable's name, so its value does not reach
            // the log.
            dprintfx(D_ALWAYS, "The user variable %.*s is omitted from the environment of the epilog.\n",
                     static_cast<int>(nameLength(e.c_str())), e.c_str());
            continue;
        }
        out.push_back(const_cast<char*>(e.c_str()));
    }
    // The filter covers user variables only; these two lists are passed on in full.
    push(out, step_vars_);
    push(out, exit_codes_);
    out.push_back(nullptr);
    return out;
}
