/*
 * Checks that a configured helper program may run for a job step, then launches it under the step
 * owner's identity. setProgram() stores a process-wide path behind a lock, and start() works on
 * its own copy of it. start() runs its refusals first, so an object exists only once path and
 * owner have passed; from then on each failure must release the reference before returning null.
 * The two failure hooks only log, with the names kept in the object.
 */
#include "process/GetDceProcess.h"

#include <cstring>
#include <mutex>

#include "base/UserDb.h"
#include "base/dprintf.h"

namespace {

std::mutex g_programLock;
string g_program;

void printProxyRef(const zv::RefTrace& t, bool up, int count, const char* label) {
    dprintfx(D_LOCK, "%s: ProxyProcess reference count %s to %d\n", zv::RefTrace::labelText(label),
             up ? "incremented" : "decremented", count);
    (void)t;
}

}  // namespace

void GetDceProcess::setProgram(const string& path) {
    std::lock_guard<std::mutex> g(g_programLock);
    g_program = path;
}

string GetDceProcess::program() {
    std::lock_guard<std::mutex> g(g_programLock);
    return g_program;
}

zv::RefTrace GetDceProcess::refTrace() const {
    zv::RefTrace t;
    t.print = printProxyRef;
    t.flag = D_LOCK;
    t.printFirst = true;
    return t;
}

GetDceProcess::GetDceProcess(const string& program, const string& user, const string& stepId)
    : program_(program), user_(user), stepId_(stepId) {}

GetDceProcess* GetDceProcess::start(const string& user, int uid, const string& stepId) {
    // One copy serves the checks, the exec and the log, so a setProgram() call in between cannot
    // swap the path after it was checked.
    string path = program();
    if (path.length() == 0) {
        dprintfx(D_ALWAYS, "No credential-fetch program is configured; none is started for step %s.\n",
                 stepId.c_str());
        return nullptr;
    }
    if (path.c_str()[0] != '/') {
        dprintfx(D_ALWAYS,
                 "The credential-fetch program %s is not a full path; none is started for step %s.\n",
                 path.c_str(), stepId.c_str());
        return nullptr;
    }
    // Never as anyone but the owner: a name that is unknown here or belongs to
    // another uid starts nothing.
    ZvPasswd pw;
    // The order matters: pw.uid is read only after a successful look-up. If the step carries uid
    // 1001 but this machine gives the name uid 1002, nothing starts.
    if (user.length() == 0 || getpwnam_zv(user.c_str(), pw) != 0 || static_cast<int>(pw.uid) != uid) {
        dprintfx(D_ALWAYS,
                 "The owner %s (uid %d) of step %s is not a user of this machine; no credential-fetch "
                 "process is started.\n",
                 user.c_str(), uid, stepId.c_str());
        return nullptr;
    }
    auto* p = new GetDceProcess(path, user, stepId);
    // This reference becomes the caller's on success; the failure paths below give it back
    // themselves.
    p->get_ref("GetDceProcess::start");
    if (p->runAsUser(user.c_str()) != 0) {
        dprintfx(D_ALWAYS,
                 "The groups of %s cannot be read; no credential-fetch process is started for step %s.\n",
                 user.c_str(), stepId.c_str());
        p->rel_ref("GetDceProcess::start");
        return nullptr;
    }
    p->setProcessGroup(Group::Own);
    p->setWorkingDirectory("/");
    // argv borrows the strings held in p, so p must stay referenced until spawnv returns.
    char* argv[] = {const_cast<char*>(p->program_.c_str()), const_cast<char*>(p->stepId_.c_str()), nullptr};
    // No descriptors given: the child's standard ones are /dev/null.
    if (p->spawnv(nullptr, 0, nullptr, p->program_.c_str(), argv) < 0) {
        p->rel_ref("GetDceProcess::start");
        return nullptr;
    }
    dprintfx(D_FULLDEBUG, "Started credential-fetch process %d (%s) for step %s as %s.\n",
             static_cast<int>(p->getpid()), path.c_str(), stepId.c_str(), user.c_str());
    return p;
}

// Must not release the object: start() does that once spawnv returns a negative value.
void GetDceProcess::init_failure() {
    dprintfx(D_ALWAYS, "Cannot set up the credential-fetch process of step %s as %s. errno = %d (%s)\n",
             stepId_.c_str(), user_.c_str(), lastError(), std::strerror(lastError()));
}

void GetDceProcess::exec_failure() {
    dprintfx(D_ALWAYS, "Cannot run the credential-fetch program %s for step %s. errno = %d (%s)\n",
             program_.c_str(), stepId_.c_str(), lastError(), std::strerror(lastError()));
}
