/*
 * Creates the lock file when absent and tries an exclusive flock on it; the descriptor returned
 * carries the lock until the caller closes it.
 */
#include "store/SpoolLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int zv_spool_lock(const string& directory, string& why) {
    string path = directory + "/" + kSpoolLockFile;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Saved at once because building the message may change errno, which the caller reads.
        int e = errno;
        why = string::format("cannot open %s: %s", path.c_str(), std::strerror(e));
        errno = e;
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        why = e == EWOULDBLOCK
                  ? string::format("the spool %s is held by a running Zorv_schedd", directory.c_str())
                  : string::format("cannot lock %s: %s", path.c_str(), std::strerror(e));
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
