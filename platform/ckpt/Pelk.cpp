// libpelk.so: the checkpoint component's library as the starter loads it (at the
// path setting PELK_LIBRARY). pelk_halt stops nothing of its own in this stand-in:
// it answers a status and the job id. Built once more without pelk_checkpoint
// (libpelk_nockpt.so) to show the starter's missing-symbol refusal.
#include <string>

#include "CkptProtocol.h"

extern "C" {

struct PelkStatus {
    const char* status;
    const char* detail;
};

PelkStatus* pelk_halt(const char* jobId) {
    static std::string detail;
    static PelkStatus s;
    detail = jobId ? jobId : "";
    s.status = "halted";
    s.detail = detail.c_str();
    return &s;
}

#ifndef ZV_PELK_NO_CHECKPOINT
int pelk_checkpoint(const char* jobId, const char* file, int terminate) {
    (void)jobId;
    std::string f = file ? file : "";
    zvckpt::Result r = zvckpt::askTask(f, "", terminate ? "terminate" : "continue", nullptr);
    return r.rc == 0 ? 0 : r.primary;
}
#endif
}
