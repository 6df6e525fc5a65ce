/*
 * Opens a file, checks its type and gathers its bytes piece by piece until end of file, so the
 * caller gets either the whole content or an empty text with a reason.
 */
#include "config/ZvConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv {

int readConfigFile(const char* path, uint64_t maxBytes, std::string& text, string& why) {
    text.clear();
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = string::format("cannot open the file: %s.", std::strerror(errno));
        return 0;
    }
    // Taken from the open descriptor, so it describes the very file read below, even if the path
    // is renamed meanwhile.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = string("is not a regular file.");
        ::close(fd);
        return 0;
    }
    // Regular files never block; reads go on to the end even when the size changes.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = string::format("read error: %s.", std::strerror(errno));
            ::close(fd);
            text.clear();
            return 0;
        }
        if (n == 0) break;
        // Tested before the append, so text stays within the bound; a file of exactly maxBytes
        // passes.
        if (text.size() + static_cast<size_t>(n) > maxBytes) {
            why = string::format("is larger than %llu bytes (ZorvConfigMaxSize).",
                                 static_cast<unsigned long long>(maxBytes));
            ::close(fd);
            text.clear();
            return 0;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 1;
}

}  // namespace zv
