// Submitting a job to a scheduler as the calling user: GetJobid (30), then JobArrived
// (34) on the same connection, with the executables and the job command file
// (docs/submit.md). A library function, so a program can submit in a loop.
#pragma once

#include <functional>
#include <string>

#include "model/JobCommandFile.h"

class Job;

namespace zvsubmit {

struct SubmitOptions {
    std::string host;     // the scheduler's machine
    int port = 0;         // its stream port
    std::string jcfPath;  // the job command file sent with the job (empty: none)
    // Protocol version written in JobArrived's header; at 99 or below no job command
    // file flag is sent, as by an old submit command.
    int protocolVersion = 0;  // 0: this build's
    // For tests of the scheduler's checks: changes the job before it is sent, and
    // breaks off the transfer of executable n (its size and part of it go out).
    std::function<void(Job*)> alterJob;
    int abortExecutable = -1;
    // For tests: called after the first answer, before the executables go out, so a
    // test can hold an arrival in the middle of its transfer.
    std::function<void()> beforeFiles;
    // The command that carries the job after GetJobid: 0 JobArrived (34); a test may
    // send ForwardRemoteJob (138) instead, as another scheduler of the cluster does.
    int arrivalCommand = 0;
    // A port of the caller's where the return data of a job for another cluster
    // come (RemoteReturnCmd 136); 0: none is asked for.
    int returnPort = 0;
};

struct SubmitResult {
    bool ok = false;
    std::string jobId;     // "<host text>.<number>"
    int firstAnswer = -1;  // -1: none came
    int secondAnswer = -1;
    std::string message;  // why it failed, or the scheduler's text after answer 2
    // No second answer came after the files: the job may be queued or not.
    bool mayBeQueued = false;
};

SubmitResult submit(const JobSpec& spec, const SubmitOptions& options);

}  // namespace zvsubmit
