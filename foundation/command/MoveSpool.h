// The command API's spool move (zvr_move_spool, docs/admin.md): the jobs of a spool
// that no scheduler holds any more go, one MoveSpoolJobsCmd (156) each, to the
// scheduler of the target host, which takes them over. A job leaves the source spool
// only after the target's success report, so a rerun moves only what failed.
#pragma once

#include "base/zverror.h"

struct ZvrHandle;

struct ZvMoveSpoolRequest {
    // The target host first, then a null (only the first host is used).
    char** hosts = nullptr;
    // The directory that holds the spool (its job_queue and the jobs' files).
    char* directory = nullptr;
};

// Called once per job: its id, nonzero when it was not transferred, and the report
// (the target's message, or why it failed) as an error chain the callee may print;
// the chain stays with the caller.
typedef void (*ZvMoveSpoolCallback)(const char* jobId, int failed, ZvError** error);

// 0 when every job was transferred; -1 otherwise, with *error set when the move
// could not start (the spool held by a running scheduler, no job queue, no target).
int zvr_move_spool(ZvrHandle* handle, ZvMoveSpoolRequest* request, ZvMoveSpoolCallback callback,
                   ZvError** error);
