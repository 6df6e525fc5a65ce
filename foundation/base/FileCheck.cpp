/*
 * Answers whether a file can be created at a path, as 0 or an errno value, looking at the path
 * itself before its parent directory.
 */
#include "base/FileCheck.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

int checkParentDirectory(const char* path, mode_t) {
    if (!path || !*path) return ENOENT;
    std::string p(path);
    if (p.size() >= PATH_MAX) return ENAMETOOLONG;
    struct stat st;
    // An existing directory gives EISDIR; a symbolic link is left to the stat below, which follows
    // it.
    if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? EISDIR : 0;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}
