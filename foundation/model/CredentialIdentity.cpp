// Credential's identity switches: the look-up in the parent (initGroupList), the
// raw per-thread system calls of the switches, and the texts of their failures.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/RawIds.h"
#include "model/Credential.h"
#include "model/Step.h"
#include "process/GetDceProcess.h"

namespace {

// Bounded text building without allocation (async-signal-safe).
struct Out {
    char* buf;
    size_t size;
    size_t len = 0;
    // Stops when one byte is left for the terminator: a size of 8 takes 7 characters and drops the
    // rest. A null text adds nothing.
    void put(const char* s) {
        while (s && *s && len + 1 < size) buf[len++] = *s++;
        if (size) buf[len < size ? len : size - 1] = '\0';
    }
    void putInt(long long v) {
        char tmp[24];
        int n = 0;
        // Negating in unsigned arithmetic gives the magnitude of the smallest long long too, where
        // signed negation would overflow.
        unsigned long long u =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        // Digits come out last first, so -305 fills tmp with "503-" and the loop below turns it
        // round. The do loop runs once for 0, which would otherwise print nothing.
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) tmp[n++] = '-';
        char rev[25];
        for (int i = 0; i < n; ++i) rev[i] = tmp[n - 1 - i];
        rev[n] = '\0';
        put(rev);
    }
};

const char* whatFailed(int code) {
    switch (code) {
        case Credential::CRED_OK:
            return "no failure";
        case Credential::CRED_NO_USER:
            return "the user is unknown on this machine";
        case Credential::CRED_UID_MISMATCH:
            return "the user's uid or gid on this machine differs from the job's";
        case Credential::CRED_NOT_PREPARED:
            return "the user's login data was not prepared";
        case Credential::CRED_SETGROUPS:
            return "setgroups failed";
        case Credential::CRED_SETGID:
            return "setting the group id failed";
        case Credential::CRED_SETUID:
            return "setting the user id failed";
        case Credential::CRED_ROOT_KEPT:
            return "root could be regained after the identity switch";
        case Credential::CRED_NOT_SWITCHED:
            return "the effective identity was not switched";
        case Credential::CRED_DEFAULT_LIMITS:
            return "no process limits are defined for the user";
        default:
            return "identity failure";
    }
}

// strerror without locale or allocation for the errors these calls give.
const char* errnoName(int e) {
    switch (e) {
        case 0:
            return nullptr;
        case EPERM:
            return "Operation not permitted";
        case EINVAL:
            return "Invalid argument";
        case ENOMEM:
            return "Cannot allocate memory";
        case EAGAIN:
            return "Resource temporarily unavailable";
        case EFAULT:
            return "Bad address";
        case ENOENT:
            return "No such file or directory";
        default:
            return "system error";
    }
}

}  // namespace

// Keeps the login data that the switches to the user need; they answer CRED_NOT_PREPARED until
// this succeeds. The flag is cleared first, so a failed repeat disables them although identity_
// may hold the earlier login.
int Credential::initGroupList() {
    login_ready_ = 0;
    ZvLogin l;
    if (loginOf(user_name.c_str(), l) != 0) {
        last_errno_ = errno;
        return CRED_NO_USER;
    }
    // A negative uid or gid in the credential is not compared; a given one must equal this
    // machine's, or the job would run under another identity.
    if ((uid >= 0 && static_cast<uid_t>(uid) != l.pw.uid) ||
        (gid >= 0 && static_cast<gid_t>(gid) != l.pw.gid)) {
        last_errno_ = 0;
        return CRED_UID_MISMATCH;
    }
    if (!identity_) identity_ = std::make_unique<Identity>();
    identity_->login = std::move(l);
    login_ready_ = 1;
    return CRED_OK;
}

const ZvLogin& Credential::login() const {
    static const ZvLogin none;
    return identity_ ? identity_->login : none;
}

// With groups 100, 250 and 300 and a login in 100 and 300, the text names 250. Empty when none is
// missing or no login is prepared.
string Credential::mailMsg(const char* program) const {
    if (!login_ready_) return string("");
    string missing;
    for (int g : groups) {
        if (g < 0 || verifyGid(g)) continue;
        if (missing.length()) missing += " ";
        missing += string(g);
    }
    if (missing.length() == 0) return string("");
    return string(program ? program : "") + ": The job step runs without the groups " + missing +
           " that it was submitted with: user " + user_name + " is not a member of them on this machine.";
}

int Credential::authorized(string& text) const {
    const uid_t now = ::geteuid();
    // Needs both the recorded switch and the kernel's own answer, and never accepts uid 0;
    // login_ready_ is tested first because it guarantees identity_. The text is written only on
    // refusal.
    if (login_ready_ && switched_ && now != 0 && now == identity_->login.pw.uid) return 1;
    text = string("the effective uid is ") + string(static_cast<int>(now)) + ", not that of user " +
           user_name + ".";
    return 0;
}

// Before the look-up just the credential's own gid counts; afterwards the login's group list
// decides alone, so gid matters only if it is in that list.
int Credential::verifyGid(int g) const {
    if (g < 0) return 0;
    if (!login_ready_) return g == gid;
    for (gid_t x : identity_->login.groups)
        if (x == static_cast<gid_t>(g)) return 1;
    return 0;
}

// Changes the effective ids and the group list but not the real and saved ids, so unsetUserEuid
// can come back. The user id is set last, since groups and gid need root. Calls do not nest: each
// overwrites the saved groups.
int Credential::setUserEuid() {
    if (!login_ready_) return CRED_NOT_PREPARED;
    Identity& id = *identity_;
    uid_t before = ::geteuid();
    gid_t beforeG = ::getegid();
    // Root effective first (possible while the real or saved uid is root).
    if (before != 0 && zv::rawSetresuid(zv::kKeepId, 0, zv::kKeepId) != 0) {
        last_errno_ = errno;
        return CRED_SETUID;
    }
    id.saved_groups.assign(256, 0);
    int n = ::getgroups(256, id.saved_groups.data());
    if (n < 0) {
        last_errno_ = errno;
        zv::rawSetresuid(zv::kKeepId, before, zv::kKeepId);
        return CRED_SETGROUPS;
    }
    // Undoes a half-made switch. errno is saved before the undo calls can change it, and the uid
    // goes back last because the other two need root.
    auto back = [&](int code) {
        last_errno_ = errno;
        zv::rawSetgroups(static_cast<size_t>(n), id.saved_groups.data());
        zv::rawSetresgid(zv::kKeepId, beforeG, zv::kKeepId);
        zv::rawSetresuid(zv::kKeepId, before, zv::kKeepId);
        return code;
    };
    if (zv::rawSetgroups(id.login.groups.size(), id.login.groups.data()) != 0) return back(CRED_SETGROUPS);
    if (zv::rawSetresgid(zv::kKeepId, id.login.pw.gid, zv::kKeepId) != 0) return back(CRED_SETGID);
    if (zv::rawSetresuid(zv::kKeepId, id.login.pw.uid, zv::kKeepId) != 0) return back(CRED_SETUID);
    id.saved_ngroups = n;
    id.saved_groups.resize(static_cast<size_t>(n));
    id.saved_euid = before;
    id.saved_egid = beforeG;
    switched_ = 1;
    return CRED_OK;
}

// Takes root first, then restores groups and gid, and the old uid last. switched_ falls only at
// the end, so after a failure the call can be repeated.
int Credential::unsetUserEuid() {
    if (!switched_) return CRED_NOT_SWITCHED;
    Identity& id = *identity_;
    if (zv::rawSetresuid(zv::kKeepId, 0, zv::kKeepId) != 0) {
        last_errno_ = errno;
        return CRED_SETUID;
    }
    if (zv::rawSetgroups(static_cast<size_t>(id.saved_ngroups), id.saved_groups.data()) != 0) {
        last_errno_ = errno;
        return CRED_SETGROUPS;
    }
    if (zv::rawSetresgid(zv::kKeepId, id.saved_egid, zv::kKeepId) != 0) {
        last_errno_ = errno;
        return CRED_SETGID;
    }
    if (zv::rawSetresuid(zv::kKeepId, id.saved_euid, zv::kKeepId) != 0) {
        last_errno_ = errno;
        return CRED_SETUID;
    }
    switched_ = 0;
    return CRED_OK;
}

// Has to run before setUserRuidEuid, which gives up the root right that this call needs.
int Credential::setUserRgidEgid() {
    if (!login_ready_) return CRED_NOT_PREPARED;
    const ZvLogin& login = identity_->login;
    // As setregid: setting the real id moves the saved one too.
    if (zv::rawSetresgid(login.pw.gid, login.pw.gid, login.pw.gid) != 0) {
        last_errno_ = errno;
        return CRED_SETGID;
    }
    return CRED_OK;
}

int Credential::setUserRuidEuid() {
    if (!login_ready_) return CRED_NOT_PREPARED;
    const ZvLogin& login = identity_->login;
    // As setreuid: the saved id follows, so root is gone once this succeeds.
    if (zv::rawSetresuid(login.pw.uid, login.pw.uid, login.pw.uid) != 0) {
        last_errno_ = errno;
        return CRED_SETUID;
    }
    return CRED_OK;
}

// Returns to the effective uid it began with. It must come before root is given up for good.
int Credential::setGroups() {
    if (!login_ready_) return CRED_NOT_PREPARED;
    const ZvLogin& login = identity_->login;
    // Setting groups needs root effective; take it when the real or saved uid allows.
    uid_t before = ::geteuid();
    if (before != 0) zv::rawSetresuid(zv::kKeepId, 0, zv::kKeepId);
    int rc = zv::rawSetgroups(login.groups.size(), login.groups.data());
    // Kept because restoring the uid may change errno.
    int e = errno;
    if (::geteuid() != before) zv::rawSetresuid(zv::kKeepId, before, zv::kKeepId);
    if (rc != 0) {
        last_errno_ = e;
        return CRED_SETGROUPS;
    }
    return CRED_OK;
}

// Gives up root for good: gid first, while root may still set it, then uid, then a trial that root
// is gone. The group list is untouched, so setGroups has to come first.
int Credential::setProcessCredentials(int) {
    if (!login_ready_) return CRED_NOT_PREPARED;
    const ZvLogin& login = identity_->login;
    if (::geteuid() != 0) zv::rawSetresuid(zv::kKeepId, 0, zv::kKeepId);
    if (zv::rawSetresgid(login.pw.gid, login.pw.gid, login.pw.gid) != 0) {
        last_errno_ = errno;
        return CRED_SETGID;
    }
    if (zv::rawSetresuid(login.pw.uid, login.pw.uid, login.pw.uid) != 0) {
        last_errno_ = errno;
        return CRED_SETUID;
    }
    // This attempt has to be refused; if it works, the switch did not hold. A user who is root is
    // not put to the trial.
    if (login.pw.uid != 0 && zv::rawSetresuid(zv::kKeepId, 0, zv::kKeepId) == 0) {
        last_errno_ = EPERM;
        return CRED_ROOT_KEPT;
    }
    return CRED_OK;
}

int Credential::setLimitCredentials() { return CRED_DEFAULT_LIMITS; }

// Builds "prog: setgroups failed for user ann (uid 1001): Operation not permitted (errno 1)" in
// the caller's buffer, cut to fit, and returns the length without the terminator. Building through
// Out avoids allocation.
size_t Credential::errorText(int code, const char* program, char* buf, size_t size) const {
    if (!buf || size == 0) return 0;
    Out o{buf, size};
    buf[0] = '\0';
    if (program && *program) {
        o.put(program);
        o.put(": ");
    }
    o.put(whatFailed(code));
    o.put(" for user ");
    o.put(user_name.c_str());
    o.put(" (uid ");
    o.putInt(uid);
    o.put(")");
    // These two codes come from no failed call, so last_errno_, which may be left from an earlier
    // one, is not shown.
    const char* en = code == CRED_OK || code == CRED_DEFAULT_LIMITS ? nullptr : errnoName(last_errno_);
    if (en) {
        o.put(": ");
        o.put(en);
        o.put(" (errno ");
        o.putInt(last_errno_);
        o.put(")");
    }
    return o.len;
}

string Credential::errorMsg(int code, const char* program) const {
    char buf[512];
    size_t n = errorText(code, program, buf, sizeof buf);
    return string(buf, n);
}

GetDceProcess* Credential::startProxy(Step* step) const {
    return step ? GetDceProcess::start(user_name, uid, step->id()) : nullptr;
}
