// Identity system calls on the calling thread only (raw system calls: the C
// library's wrappers change every thread of the process and are not
// async-signal-safe). In a forked child, which has one thread, they change the
// process. Each answers 0, or -1 with errno.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zv {

inline int rawSetresuid(uid_t r, uid_t e, uid_t s) {
    return static_cast<int>(::syscall(SYS_setresuid, r, e, s));
}
inline int rawSetresgid(gid_t r, gid_t e, gid_t s) {
    return static_cast<int>(::syscall(SYS_setresgid, r, e, s));
}
inline int rawSetgroups(size_t n, const gid_t* groups) {
    return static_cast<int>(::syscall(SYS_setgroups, n, groups));
}
// Keeps an id unchanged in rawSetresuid / rawSetresgid.
inline constexpr uid_t kKeepId = static_cast<uid_t>(-1);

// Takes groups, gid and uid as real, effective and saved ids, then makes sure root
// cannot be regained when uid is not 0. 0, or -1 with errno (EPERM for a process
// that kept a way back to root).
inline int rawBecome(uid_t uid, gid_t gid, const gid_t* groups, size_t ngroups) {
    if (::geteuid() != 0 && rawSetresuid(kKeepId, 0, kKeepId) != 0) {
        // Not root at all: only the user itself may go on.
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return -1;
        if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid) {
            errno = EPERM;
            return -1;
        }
        return 0;
    }
    if (rawSetgroups(ngroups, groups) != 0) return -1;
    if (rawSetresgid(gid, gid, gid) != 0) return -1;
    if (rawSetresuid(uid, uid, uid) != 0) return -1;
    if (uid != 0 && rawSetresuid(kKeepId, 0, kKeepId) == 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

}  // namespace zv
