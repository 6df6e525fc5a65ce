/*
 * Tests the path first and, when nothing is there, the directory that would hold it.
 */
#include "base/PathCheck.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

int checkParentDirectory(const char* path, mode_t) {
    if (!path || !*path) return ENOENT;
    struct stat st;
    if (::stat(path, &st) == 0) return 0;
    // Only ENOENT leads on to the parent; other failures, such as ENOTDIR or EACCES, are final.
    if (errno != ENOENT) return errno;
    std::string dir(path);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir.resize(slash);
    if (dir.size() >= PATH_MAX) return ENAMETOOLONG;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // AT_EACCESS makes the test use the effective ids; without it the real ids would count.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}
