// GetDceProcess: the credential-fetch process of a job step. A step whose owner's
// credentials must be fetched on its behalf gets one such process the first time a
// node asks the scheduler for the credentials: the configured program, named by its
// full path, run directly (no shell) as the job's owner with the step id as its one
// argument and /dev/null on its standard descriptors. The step keeps it (one
// reference) while it exists and sends it SIGTERM when it goes; the last reference
// deletes the object and the process manager reaps a child still running.
#pragma once

#include <sys/types.h>

#include "base/zvstring.h"
#include "process/Process.h"
#include "sync/RefCounted.h"

class GetDceProcess : public Process, public zv::RefCounted<GetDceProcess> {
public:
    // The program later starts run; empty: none is configured and no start succeeds.
    static void setProgram(const string& path);
    static string program();

    // Starts the configured program as user, whose uid must be uid on this machine,
    // for stepId. Null (the reason logged) when no program is configured, the path is
    // not absolute, the user is unknown or has another uid, or the start failed.
    // The object comes with one reference for the caller.
    static GetDceProcess* start(const string& user, int uid, const string& stepId);

    // "<label>: ProxyProcess reference count incremented|decremented to <n>" (D_LOCK).
    zv::RefTrace refTrace() const;

    int get_ref(const char* label = nullptr) { return refAcquire(label); }
    int rel_ref(const char* label = nullptr) { return refRelease(label); }
    int display_ref() const { return refCount(); }
    // The owner stops caring about the child's end; the manager still reaps it.
    void detach() { detached_ = true; }
    bool detached() const { return detached_; }

    void init_failure() override;
    void exec_failure() override;

private:
    GetDceProcess(const string& program, const string& user, const string& stepId);

    string program_, user_, stepId_;
    bool detached_ = false;
};
