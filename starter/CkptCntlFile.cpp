/*
 * Builds the control file's path, creates the file and writes the step's task layout into it.
 * create must succeed before writeTaskGeometry, which returns 1 while no descriptor is open. close
 * may be called repeatedly and is also run by the destructor.
 */
#include "CkptCntlFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/dprintf.h"
#include "model/Node.h"
#include "model/Step.h"

CkptCntlFile::CkptCntlFile(const string& ckptDir, const string& ckptFile) {
    // With directory "/d", "ck" becomes "/d/ck.cntl", while "/a/ck" ignores the directory and
    // becomes "/a/ck.cntl".
    string base = ckptFile.length() && ckptFile.c_str()[0] == '/' ? ckptFile : ckptDir + "/" + ckptFile;
    path_ = base + ".cntl";
}

CkptCntlFile::~CkptCntlFile() { close(); }

int CkptCntlFile::create(const char* who, string& message) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0) return 0;
    int e = errno;
    if (e == ENOENT) return 2;
    dprintfToBuf(message, D_ALWAYS, "%s: Cannot create the checkpoint control file %s. errno=%d [%s]\n", who,
                 path_.c_str(), e, std::strerror(e));
    return 1;
}

int CkptCntlFile::writeTaskGeometry(Step* step) {
    if (fd_ < 0 || !step) return 1;
    std::vector<std::string> order;
    std::map<std::string, std::string> groups;
    int tasks = 0;
    for (Node* n : step->nodes())
        for (Task* t : n->tasks()) {
            if (t->task_type == 1) continue;
            for (TaskInstance* ti : t->taskInstances()) {
                std::string m = ti->machine_name.c_str();
                std::string& g = groups[m];
                // An empty group means a machine's first task. order remembers that sequence
                // because the map sorts by name. Tasks 0 and 2 on one machine and 1 on the next
                // give "{(0,2) (1)}".
                if (g.empty()) order.push_back(m);
                g += (g.empty() ? "" : ",") + std::to_string(ti->task_id);
                ++tasks;
            }
        }
    std::string geometry;
    for (const std::string& m : order) geometry += (geometry.empty() ? "(" : " (") + groups[m] + ")";
    std::string text = std::string("step ") + step->id().c_str() + "\ntasks " + std::to_string(tasks) +
                       "\ntask_geometry {" + geometry + "}\n";
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        // A write may take only part of the text, so the loop goes on from off.
        off += static_cast<size_t>(n);
    }
    return 0;
}

int CkptCntlFile::close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a reused descriptor number.
    fd_ = -1;
    return rc == 0 ? 0 : 1;
}
