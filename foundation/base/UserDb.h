// Password database look-ups with a buffer sized from sysconf(_SC_GETPW_R_SIZE_MAX)
// and grown on ERANGE, so long entries (many groups, long home paths) never fail
// for want of room. Thread-safe (the _r forms).
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/zvstring.h"

struct ZvPasswd {
    string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    string dir;
    string shell;
};

// 0 found (entry filled), non-zero when there is no such user or the look-up failed.
int getpwuid_zv(uid_t uid, ZvPasswd& out);
int getpwnam_zv(const char* name, ZvPasswd& out);
// The user's name, empty when the uid is unknown.
string userNameOf(uid_t uid);
// The supplementary groups of the user (primary group included), empty on failure.
std::vector<gid_t> groupsOf(const char* name, gid_t primary);

// A user's login data on this machine: the password entry and every group of the
// user in the group database (the primary group first). Prepared in the parent so
// that a forked child can take the identity without a look-up (zvsetpenv,
// Credential's identity switches).
struct ZvLogin {
    ZvPasswd pw;
    std::vector<gid_t> groups;
};
// 0 with out filled, non-zero when the user is unknown or the groups cannot be read.
int loginOf(const char* name, ZvLogin& out);
