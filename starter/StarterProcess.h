// The starter's children: every program run for a step (prologs, epilogs, the
// privilege check, the master task) is a StarterProcess that its job manager starts,
// keeps in its process list and deletes when the child has ended. The role decides
// the set-up the child runs between fork and exec and the manager handler its end
// reaches. Children are forked through the foundation's process manager, reaped on
// the starter's one thread (SIGCHLD through the dispatcher), and report their own
// set-up failures (StartupFailure 87) before they exit with 255.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "StepEnvironment.h"
#include "UePrologOutput.h"
#include "base/zvstring.h"
#include "process/Process.h"

class JobMgr;
class Environment;
class StatusFile;
class TaskInstance;

enum StarterRole {
    ROLE_PROLOG = 0,
    ROLE_UE_PROLOG = 1,
    ROLE_CHECK_PRIV = 2,
    ROLE_MASTER = 3,
    ROLE_TASK = 4,
    ROLE_EPILOG = 5,
    ROLE_UE_EPILOG = 6,
    ROLE_CKPT = 7,
    ROLE_PLAIN = 8,
    ROLE_PELK_EXECUTE = 9,
    ROLE_PELK_RESTART = 10,
    ROLE_PELK_CKPT = 11,
};

class StarterProcess : public Process {
public:
    StarterProcess(JobMgr* mgr, int role);
    ~StarterProcess() override;

    // In the child: the role's set-up.
    void initialize() override;
    // In the child: a setpenv start runs the working-directory check and the login
    // set-up, then the program; a plain start executes the request.
    int execIt() override;
    // In the parent, from the dispatcher, once the child has been reaped.
    void terminated() override;

    // The output pipe: 0 when made (its read end is watched by the dispatcher).
    virtual int initPipe();
    int pipeRead() const { return pipe_[0]; }
    int pipeWrite() const { return pipe_[1]; }
    void closePipe(int index);
    virtual void readPipe() {}

    // Signals as root: SIGCONT first unless sig is SIGCONT, then sig.
    void signalProcess(int sig);
    // The same to the process group when the process leads one.
    void signalProcessGroup(int sig);

    // The plain start (administrator prolog and epilog): 0 or a negative errno.
    int spawnPlain(const char* path, char* const argv[], char* const envp[]);
    // The identity-switching start: forks as root; the child runs the role's set-up,
    // installs descriptors (count -1: none), checks the PWD directory and executes
    // argv in user's login environment. 0 in the parent, negative when the fork failed.
    int setpenv(int count, int* descriptors, const char* user, int mode, char* const envp[],
                char* const argv[]);
    // Words (a program path, then its arguments) that a later setpenv start executes
    // without its shell, as the shell would (zvsetpenvDirect); the shell's argument
    // vector runs when that exec fails. Empty: the shell always runs.
    void execDirectly(std::vector<std::string> words);
    // In the child, after the exec failed: reports and never returns.
    [[noreturn]] void execFailure(const string& command, const string& extra);

    const string& name();
    JobMgr* manager() const { return mgr_; }
    int role() const { return role_; }
    bool startupFailed = false;
    // The program a plain start runs (for messages).
    string program;

protected:
    JobMgr* mgr_;
    int role_;
    string name_;
    int pipe_[2] = {-1, -1};
    // setpenv's request, kept for the child.
    bool penv_ = false;
    string user_;
    int mode_ = 0;
    char* const* penvEnv_ = nullptr;
    char* const* penvArgv_ = nullptr;
    std::vector<std::string> direct_;
    std::vector<char*> directArgv_;
};

// A child whose output the starter reads from its pipe: its end reaches the job
// manager once it has exited and its output has ended, whichever comes last.
class PipedProcess : public StarterProcess {
public:
    using StarterProcess::StarterProcess;

    // The pipe, its read end watched by the dispatcher.
    int initPipe() override;
    void terminated() override;
    void readPipe() override;

protected:
    // One read from the pipe: > 0 more may come, 0 end of output, < 0 error.
    virtual ssize_t readSome(int fd) = 0;
    // Both the exit and the end of the output have been seen (once).
    virtual void finished() { StarterProcess::terminated(); }

private:
    static void pipeReady(void* self);
    void ended();
    bool outputEnded_ = false;
    bool exited_ = false;
    bool done_ = false;
};

// The user environment prolog: its output lines "env NAME=value" become user
// variables.
class PrologProcess : public PipedProcess {
public:
    PrologProcess(JobMgr* mgr, Environment* env, EnvRecordStore* store);
    ~PrologProcess() override;

protected:
    ssize_t readSome(int fd) override;

private:
    Environment* env_;
    EnvRecordStore* store_;
    UePrologOutput output_;
};

// The master task (and, later, parallel tasks).
class TaskProcess : public StarterProcess {
public:
    TaskProcess(JobMgr* mgr, int role, TaskInstance* ti);
    ~TaskProcess() override;
    TaskInstance* taskInstance() const { return ti_; }
    string command;
    // The task's checkpoint/restart id (this system assigns none).
    int ckptId = -1;

private:
    TaskInstance* ti_;
};

// The checkpoint program (zvckptstarter): its output is a 16-byte result header
// (return code, primary error, two secondary errors, native ints) and a message.
class CkptStarterProcess : public PipedProcess {
public:
    explicit CkptStarterProcess(JobMgr* mgr);
    ~CkptStarterProcess() override;

    // -1 without a complete first integer.
    int resultCode() const;
    int primaryError() const;
    string message() const;

protected:
    ssize_t readSome(int fd) override;
    void finished() override;

private:
    int headerWord(size_t index, int missing) const;
    std::string output_;
};

// The checkpoint component's program (zv_pelk-checkpoint) of a parallel step: what
// it writes on its standard output and error becomes the end update's message.
class PelkCkptProcess : public PipedProcess {
public:
    explicit PelkCkptProcess(JobMgr* mgr);
    ~PelkCkptProcess() override;
    string output() const { return string(output_.c_str()); }

protected:
    ssize_t readSome(int fd) override;
    void finished() override;

private:
    std::string output_;
};

// The checkpoint component's execute (role 9) and restart (role 10) helpers
// ("zv_pelk-execute", "zv_pelk-restart" beside the starter program). Nothing in the
// step's life starts them: they stand ready for the component. Their standard output
// is read by getPelkInsert (blocking, until its end) and its first line is the insert
// text; their standard error goes to a pipe of its own, read once they have ended.
// The exit handler of the role runs once, after both the exit and the end of the
// output (read at the exit when nothing has read it).
class PelkHelperProcess : public StarterProcess {
public:
    PelkHelperProcess(JobMgr* mgr, int role);
    ~PelkHelperProcess() override;

    // The output pipe and the error pipe, neither watched by the dispatcher.
    int initPipe() override;
    // Starts "<directory of the starter program>/<name>" as the job's user with
    // /dev/null as input and the environment given: 0, or -1 with errorText set and
    // nothing running.
    int run(char** environment, string& errorText);
    // Reads the output until its end (blocking); at the end, when the helper has
    // exited too, its error output is read and the exit handler runs.
    void readPipe() override;
    // The insert text, the output read to its end first while the helper runs.
    const string& getPelkInsert();
    // The error output, read to its end, into the report text.
    void reportStdErr();
    void terminated() override;
    const string& stdErrReport() const { return report_; }

private:
    void ended();
    int err_[2] = {-1, -1};
    string insert_;
    string report_;
    std::string buffer_;
    bool eof_ = false;
    bool exited_ = false;
    bool done_ = false;
};

// The words of a task's command text "exec <program> <arguments>" when a POSIX
// shell would only split it at blanks and execute the program: the program holds a
// '/' and does not begin with '-', and every character is a letter, a digit, a
// blank, a tab or one of / . _ - + , : = @ %. Empty otherwise (the text needs its
// shell: quotes, expansions, globs, redirections, several commands).
std::vector<std::string> shellFreeWords(const char* text);

// Bits of the umask text "RWXRWXRWX": an upper-case letter in its column sets the
// bit; an empty text gives 022.
mode_t umaskFromText(const char* text);
