// Programs the scheduler runs under another identity, set only in the child between
// the fork and the exec (the scheduler's own identity never changes):
// - TrackerProcess: the step's tracker program as the job's owner;
// - ZorvProcess: a program as the cluster's administrator account (ZorvUserid);
// - ViduruZorvProcess: an installation exit as the administrator through /bin/sh,
//   its arguments quoted so that each reaches the exit as one unchanged word.
// An identity that cannot be looked up never falls back to the scheduler's own: the
// child is given the ids -1, which it cannot take, and the start fails.
#pragma once

#include <vector>

#include "base/zvstring.h"
#include "process/Process.h"

class TrackerProcess : public Process {
public:
    // The owner's ids from the user database; -1 and -1 when the owner is unknown.
    explicit TrackerProcess(const string& owner);
    const string& owner() const { return owner_; }
    bool known() const { return uid_ != -1; }
    int uid() const { return uid_; }
    int gid() const { return gid_; }

    // Logs "Error: cannot set user to %s. errno = %d" (set-up) or "Error: exec of
    // monitor process failed. errno = %d (%s)" (exec).
    void init_failure() override;
    void exec_failure() override;

private:
    string owner_;
    int uid_ = -1, gid_ = -1;
};

class ZorvProcess : public Process {
public:
    // The administrator account's ids; -1 and -1 when it is unknown.
    explicit ZorvProcess(const string& administrator);
    bool known() const { return uid_ != -1; }
    void init_failure() override;

protected:
    int uid_ = -1, gid_ = -1;
};

class ViduruZorvProcess : public ZorvProcess {
public:
    using ZorvProcess::ZorvProcess;
    // The shell's command line: the program path as it stands (a configured path
    // may carry options of its own), then each argument after one blank, quoted.
    static string commandLine(const string& program, const std::vector<string>& args);
    // Starts "/bin/sh -c <commandLine>" (descriptors as Process::spawnv).
    int spawnShell(SynchronizationEvent* event, int count, int* descriptors, const string& program,
                   const std::vector<string>& args);

private:
    string line_;
};

// A text quoted for the shell: one word whatever characters it holds.
string shellQuote(const string& text);
