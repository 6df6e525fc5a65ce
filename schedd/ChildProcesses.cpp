// Child processes of the scheduler under the owner's or the administrator's identity.
#include "ChildProcesses.h"

#include <cstring>

#include "base/UserDb.h"
#include "base/dprintf.h"

namespace {

// The ids of name, or -1 and -1; the process is set to run as them (ids -1 make the
// child's identity change fail, so nothing runs as the scheduler).
void takeIdentity(Process& p, const string& name, int& uid, int& gid) {
    ZvPasswd pw;
    // The ids are filled in only when the name is known and runAsUser has accepted it, so known()
    // is true just for an identity the process is really set to.
    if (name.length() > 0 && getpwnam_zv(name.c_str(), pw) == 0 && p.runAsUser(name.c_str()) == 0) {
        uid = static_cast<int>(pw.uid);
        gid = static_cast<int>(pw.gid);
        return;
    }
    uid = gid = -1;
    p.runAs(static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

}  // namespace

TrackerProcess::TrackerProcess(const string& owner) : owner_(owner) {
    takeIdentity(*this, owner_, uid_, gid_);
}

void TrackerProcess::init_failure() {
    dprintfx(D_ALWAYS, "Error: cannot set user to %s. errno = %d\n", owner_.c_str(), lastError());
}

void TrackerProcess::exec_failure() {
    char buf[128];
    // The returned pointer must be used and not buf: this form of strerror_r may return a fixed
    // text and leave buf unwritten.
    const char* text = ::strerror_r(lastError(), buf, sizeof buf);
    dprintfx(D_ALWAYS, "Error: exec of monitor process failed. errno = %d (%s)\n", lastError(), text);
}

ZorvProcess::ZorvProcess(const string& administrator) { takeIdentity(*this, administrator, uid_, gid_); }

void ZorvProcess::init_failure() {
    dprintfx(D_ALWAYS, "Error: cannot set uid to %d. errno = %d\n", uid_, lastError());
}

string shellQuote(const string& text) {
    string out("'");
    for (const char* p = text.c_str(); *p; ++p) {
        // Inside single quotes the shell has no escape, so a quote closes the word, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'. An empty text becomes '',
        // which is still one word.
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += "'";
    return out;
}

string ViduruZorvProcess::commandLine(const string& program, const std::vector<string>& args) {
    string line = program;
    // For example, program "/bin/x -v" with the argument "a b" gives /bin/x -v 'a b'.
    for (const string& a : args) line += string(" ") + shellQuote(a);
    return line;
}

int ViduruZorvProcess::spawnShell(SynchronizationEvent* event, int count, int* descriptors,
                                  const string& program, const std::vector<string>& args) {
    // Kept in a member because argv points into its characters, which must outlive the call to
    // commandLine.
    line_ = commandLine(program, args);
    char sh[] = "sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(line_.c_str()), nullptr};
    return spawnv(event, count, descriptors, "/bin/sh", argv);
}
