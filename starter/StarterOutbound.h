// The job manager's outbound transactions: the step's status report (JobStatus 63)
// and the end of the user's tasks (117) to the node daemon; the credential (81) and
// the executable (59) from the job's scheduler; a child's start-up failure (87) to
// its parent starter; the step's checkpoint updates (93) to the node daemon.
#pragma once

#include <vector>

#include "StarterTransactions.h"
#include "model/Checkpoint.h"
#include "model/Credential.h"
#include "model/Step.h"

class JobMgr;

// JobStatus (63): the step id, then the step as it was when the report was built
// (the status datum of model/StepDatum.h), then the node daemon's one-int answer.
class StarterStatusOutboundTransaction : public StarterOutboundTransaction {
public:
    StarterStatusOutboundTransaction(Step* step, JobMgr* mgr);
    void do_command() override;
    // The encoded step (what every attempt sends).
    const std::vector<char>& stepBuffer() const { return buffer_; }
    int acknowledgement = -1;

protected:
    const char* retryName() const override { return "Status"; }

private:
    std::vector<char> buffer_;
    Step* step_;
    JobMgr* mgr_;
    string step_id_;
};

// UserTasksTerminated (117): the step id; one int back.
class UserTasksTerminatedOutboundTransaction : public StarterOutboundTransaction {
public:
    UserTasksTerminatedOutboundTransaction(Starter* starter, const string& stepId);
    void do_command() override;

private:
    string step_id_;
};

// GetCredentials (81): the step id; the scheduler answers with the credential,
// decoded into the job's own.
class GetCredentialsOutboundTransaction : public StarterOutboundTransaction {
public:
    GetCredentialsOutboundTransaction(Starter* starter, Credential* cred, const string& stepId);
    void do_command() override;

private:
    Credential* cred_;
    string step_id_;
};

// GetExecutable (59): the step id; the scheduler answers 1 and the file, which is
// written into path (created, or truncated when it exists).
class GetExecutableOutboundTransaction : public StarterOutboundTransaction {
public:
    GetExecutableOutboundTransaction(Starter* starter, const string& stepId, const string& path,
                                     string* error);
    void do_command() override;
    int openFailed = 0;
    // The effective uid the file is made with (the connection itself goes as root);
    // -1: the current one.
    int openAs = -1;

private:
    string step_id_;
    string path_;
    string* error_;
};

// StartupFailure (87), from a forked child to its parent starter: the child's pid
// and the message; one int back. Three attempts in all.
class StartupFailureOutboundTransaction : public OutboundTransAction {
public:
    explicit StartupFailureOutboundTransaction(const string& message);
    void do_command() override;
    int reInit(int attempts) override;
    int remaining = 3;

private:
    string message_;
};

// CkptUpdate (93) to the node daemon: the update; a request, or an update that
// wants one, is answered with an int (reply).
class CkptUpdateOutboundTransaction : public StarterOutboundTransaction {
public:
    CkptUpdateOutboundTransaction(Starter* starter, const CkptUpdateData& u);
    void do_command() override;
    int reply = 0;

private:
    CkptUpdateData data_;
};

// The MPICH records: MpichReady (164: step id, master port) and MpichTerminateStep
// (166: step id, message) to the job's scheduler, SendTaskStatus (168: task id, wait
// status, limit flag) to the master starter. One record of the items in order; no
// answer is read.
class MpichOutboundTransaction : public StarterOutboundTransaction {
public:
    MpichOutboundTransaction(int command, Starter* starter, int receiver, int retryLimit);
    void addInt(int v) { items_.push_back({true, v, string("")}); }
    void addText(const string& v) { items_.push_back({false, 0, v}); }
    void do_command() override;

private:
    struct Item {
        bool isInt;
        int value;
        string text;
    };
    std::vector<Item> items_;
};
