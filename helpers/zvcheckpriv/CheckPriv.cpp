/*
 * Tests the three standard files of a step by really opening each one as the calling user and
 * closing it again. run takes them in the order input, output, error and hands each to open_file,
 * which builds the path, retries passing errors and reports the last one. The first file that
 * fails decides the exit status, and the later ones are not touched.
 */
#include "CheckPriv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/FileCheck.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"

namespace checkpriv {

namespace {

constexpr int kTries = 30;

bool retried(int e) { return e == EINTR || e == EIO || e == ETIMEDOUT; }

}  // namespace

void priv_perror(const std::string& path, int e) {
    dprintfx(0x3, "%s: %s (%d)\n", path.c_str(), std::strerror(e), e);
}

std::string joinPath(const std::string& directory, const std::string& name) {
    // Both size tests leave room for the closing null, so the longest path accepted is 4103
    // characters. Directory /u/ann with name out gives /u/ann/out.
    if (!name.empty() && name[0] == '/') return name.size() < kPathBuffer ? name : std::string();
    char buf[kPathBuffer];
    int n = std::snprintf(buf, sizeof buf, "%s/%s", directory.c_str(), name.c_str());
    return n >= 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf) : std::string();
}

int open_file(const std::string& directory, const std::string& name, int flags, mode_t mode, int tries,
              int* error, const std::function<void()>& pause, const Opener& opener) {
    const std::string path = joinPath(directory, name);
    if (path.empty()) {
        *error = ENAMETOOLONG;
        priv_perror(directory + "/" + name, ENAMETOOLONG);
        return 0;
    }
    *error = 0;
    if (tries <= 0) {
        priv_perror(path, 0);
        return 0;
    }
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    for (int attempt = 1;; ++attempt) {
        int e = writing ? checkParentDirectory(path.c_str(), mode) : 0;
        if (e == 0) {
            // Without O_TRUNC an existing output file keeps its contents, and O_NOCTTY keeps a
            // terminal given as a file from becoming the controlling terminal.
            const int f = flags | O_CLOEXEC | O_NOCTTY;
            int fd = opener ? opener(path.c_str(), f, mode) : ::open(path.c_str(), f, mode);
            if (fd >= 0) {
                ::close(fd);
                *error = 0;
                return 1;
            }
            e = errno;
        }
        *error = e;
        // The pause comes only between attempts: 30 tries mean at most 29 pauses. An error from
        // the parent directory check goes through the same test as an open error.
        if (!retried(e) || attempt >= tries) {
            priv_perror(path, e);
            return 0;
        }
        if (pause) pause();
    }
}

int run(int argc, char** argv, const std::function<void()>& pause) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            Printer out(new PrinterToStdout, D_DEFAULT_FLAGS);
            Printer::setDefPrinter(&out);
            zv_version_line(argv[0]);
            out.flushPrint();
            // out is a local, so it must not remain the default printer after the return.
            Printer::setDefPrinter(nullptr);
            return kOk;
        }
    }
    if (argc < 5) {
        std::fprintf(stderr, "Usage: %s directory input output error\n", argc > 0 ? argv[0] : "zvcheckpriv");
        return kUsage;
    }
    const std::string dir = argv[1];
    struct File {
        const char* name;
        int flags;
        mode_t mode;
        int status;
    } files[] = {
        {argv[2], O_RDONLY, 0, kInput},
        {argv[3], O_WRONLY | O_CREAT, 0666, kOutput},
        {argv[4], O_WRONLY | O_CREAT, 0666, kError},
    };
    for (const File& f : files) {
        int e = 0;
        if (!open_file(dir, f.name, f.flags, f.mode, kTries, &e, pause)) return f.status;
    }
    return kOk;
}

}  // namespace checkpriv
