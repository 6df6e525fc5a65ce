/*
 * Keeps one small text file per manager kind, under the fixed names from managerRecordName. Only a
 * write checks or makes the directory; removal and reading go straight to the path. Nothing is
 * held in memory between calls, so the file alone carries the state from writer to reader.
 */
#include "frame/ManagerRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/dprintf.h"

namespace zv {

namespace {

// The directory, made when missing; false (logged) when it cannot serve.
bool usableDirectory(const string& dir) {
    if (dir.length() == 0) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        string path;
        const char* s = dir.c_str();
        // Makes the parents in turn: for /a/b/c the loop makes /a and /a/b, and the mkdir after it
        // makes the last part. Results are ignored here because an existing parent fails too; a
        // real problem shows at the last mkdir.
        for (const char* p = s; *p; ++p) {
            if (*p == '/' && p != s) {
                string part(s, static_cast<size_t>(p - s));
                ::mkdir(part.c_str(), 0755);
            }
        }
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            dprintfx(D_ALWAYS, "Cannot create the manager record directory %s: %s\n", dir.c_str(),
                     std::strerror(errno));
            return false;
        }
        // The first stat failed, so st has to be filled again for the type and mode checks below.
        if (::stat(dir.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        dprintfx(D_ALWAYS, "The manager record directory %s is not a directory.\n", dir.c_str());
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        dprintfx(D_ALWAYS, "The manager record directory %s is writable by others than its owner: refused.\n",
                 dir.c_str());
        return false;
    }
    return true;
}

string recordPath(const string& dir, ManagedBy which) { return dir + "/" + managerRecordName(which); }

}  // namespace

const char* managerRecordName(ManagedBy which) {
    switch (which) {
        case ManagedBy::CentralManager:
            return "central_manager";
        case ManagedBy::ResourceManager:
            return "resource_manager";
        case ManagedBy::RegionManager:
            return "region_manager";
    }
    return "manager";
}

int writeManagerRecord(const string& dir, ManagedBy which, const string& host) {
    if (!usableDirectory(dir)) return -1;
    string path = recordPath(dir, which);
    string tmp = path + ".tmp." + string(std::to_string(::getpid()).c_str());
    // The umask can cut the mode given to open, so fchmod sets 0644 again on the open file.
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot write the manager record %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    ::fchmod(fd, 0644);
    string text = host + "\n";
    bool ok = ::write(fd, text.c_str(), text.length()) == static_cast<ssize_t>(text.length());
    // close stands before "&& ok" so that it runs after a short write too; its own error also
    // stops the rename.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "Cannot write the manager record %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int removeManagerRecord(const string& dir, ManagedBy which) {
    if (dir.length() == 0) return 0;
    string path = recordPath(dir, which);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return 0;
}

string readManagerRecord(const string& dir, ManagedBy which) {
    std::ifstream in(recordPath(dir, which).c_str());
    std::string line;
    if (!in || !std::getline(in, line)) return string("");
    return string(line.c_str());
}

}  // namespace zv
