/*
 * Runs the reentrant passwd calls and getgrouplist with buffers that grow until the answer fits.
 * Both user look-ups pass their call to one template, and loginOf joins a passwd entry with the
 * user's group list.
 */
#include "base/UserDb.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <typename Lookup>
int lookup(Lookup fn, ZvPasswd& out) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw;
    passwd* res = nullptr;
    int rc;
    // Doubling stops once the buffer has 16 MiB or more, so a call that keeps answering ERANGE
    // still ends.
    while ((rc = fn(&pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    // A missing user is no error to the _r calls: rc is 0 and res is null.
    if (rc != 0 || !res) return 1;
    out.name = res->pw_name ? res->pw_name : "";
    out.uid = res->pw_uid;
    out.gid = res->pw_gid;
    out.dir = res->pw_dir ? res->pw_dir : "";
    out.shell = res->pw_shell ? res->pw_shell : "";
    return 0;
}

}  // namespace

int getpwuid_zv(uid_t uid, ZvPasswd& out) {
    return lookup([uid](passwd* pw, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, pw, b, n, r); },
                  out);
}

int getpwnam_zv(const char* name, ZvPasswd& out) {
    if (!name || !*name) return 1;
    return lookup(
        [name](passwd* pw, char* b, size_t n, passwd** r) { return ::getpwnam_r(name, pw, b, n, r); }, out);
}

string userNameOf(uid_t uid) {
    ZvPasswd pw;
    return getpwuid_zv(uid, pw) == 0 ? pw.name : string();
}

std::vector<gid_t> groupsOf(const char* name, gid_t primary) {
    int n = 32;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // On a short buffer getgrouplist returns -1 and sets n to the count needed; the 32 spare
    // entries allow for groups added before the next try.
    for (int tries = 0; ::getgrouplist(name, primary, groups.data(), &n) < 0; ++tries) {
        if (tries > 8) return {};
        groups.resize(static_cast<size_t>(n) + 32);
        n = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<size_t>(n));
    return groups;
}

int loginOf(const char* name, ZvLogin& out) {
    ZvPasswd pw;
    if (getpwnam_zv(name, pw) != 0) return 1;
    std::vector<gid_t> groups = groupsOf(name, pw.gid);
    // getgrouplist includes the primary group, so an empty list means failure.
    if (groups.empty()) return 1;
    // The primary group first, once.
    std::vector<gid_t> ordered{pw.gid};
    for (gid_t g : groups)
        if (g != pw.gid) ordered.push_back(g);
    out.pw = std::move(pw);
    out.groups = std::move(ordered);
    return 0;
}
