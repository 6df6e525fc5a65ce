// The node daemon's starter log: one log file that the log of each step's starter
// is merged into when the step ends. Its own settings, read at every
// configuration; a reconfiguration that keeps the file name keeps the open file.
#include "StarterLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "NodeFrame.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "frame/NetProcess.h"

// Collects the text of ended starters' own logs in one Printer. initStarterLog opens that printer
// from the settings or adjusts it in place; clean_starter_log builds a starter's file names from
// its pid and hands each existing file to mergeStarterLog, which appends it. One mutex guards the
// printer, so a merge and a reconfiguration cannot overlap. Until an open has succeeded, merges
// answer -1 and the starters' files stay where they are.
StarterLog::StarterLog(NodeFrame& frame) : NodePart(frame) {}

StarterLog::~StarterLog() = default;

void StarterLog::initStarterLog() {
    string name = frame_.setting("STARTER_LOG");
    if (name.length() == 0) {
        string dir = frame_.setting("LOG");
        name = (dir.length() ? dir : string("/var/log/zorv")) + "/StarterLog";
    }
    string debug = frame_.setting("STARTER_DEBUG");
    // Base 0 reads decimal, 0x hexadecimal and leading-0 octal. Text that is no number gives 0,
    // which leaves D_ALWAYS alone.
    uint64_t flags = debug.length() ? std::strtoull(debug.c_str(), nullptr, 0) | D_ALWAYS : D_DEFAULT_FLAGS;
    int64_t max = frame_.process().configInt64("MAX_STARTER_LOG", 64 * 1024 * 1024);
    bool truncate = frame_.boolSetting("TRUNC_STARTER_LOG_ON_OPEN");
    std::lock_guard<std::mutex> g(starter_log_lock_);
    // An unchanged name skips the open, so the truncate setting has no effect here and merged text
    // survives a reconfiguration.
    if (starter_log_ && name == starter_log_->output()->getName()) {
        starter_log_->set_flags(flags);
        static_cast<PrinterToFile*>(starter_log_->output())->set_max_size(max);
        return;
    }
    const char* slash = std::strrchr(name.c_str(), '/');
    if (slash && slash != name.c_str())
        ZvNetProcess::makeDirectories(string(name.c_str(), static_cast<int>(slash - name.c_str())), 0755);
    auto* out = new PrinterToFile(nullptr, nullptr, 0);
    // A failed open leaves the previous printer in place, if there was one.
    if (out->open(name.c_str(), truncate) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the starter log %s: %s\n", frame_.myName(), name.c_str(),
                 std::strerror(errno));
        delete out;
        return;
    }
    out->set_max_size(max);
    starter_log_ = std::make_unique<Printer>(out, flags);
}

string StarterLog::starterLogName() {
    std::lock_guard<std::mutex> g(starter_log_lock_);
    return starter_log_ ? string(starter_log_->output()->getName()) : string("");
}

int64_t StarterLog::mergeStarterLog(const char* path) {
    int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (fd < 0) return -1;
    // Held over the whole copy, so two merged logs cannot mix. A file of 150000 bytes may arrive
    // as blocks of 65536, 65536 and 18928.
    std::lock_guard<std::mutex> g(starter_log_lock_);
    if (!starter_log_) {
        ::close(fd);
        return -1;
    }
    int64_t total = 0;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        // One write per block read.
        if (starter_log_->print(buf, static_cast<size_t>(n)) < 0) break;
        total += n;
    }
    ::close(fd);
    return n < 0 ? -1 : total;
}

void StarterLog::clean_starter_log(int pid) {
    if (pid <= 0) return;
    // starterLogName releases the mutex before returning; it must not be held here, because
    // mergeStarterLog locks it again.
    string log = starterLogName();
    if (log.length() == 0) return;
    // The starter has ended: its files are whole, or there are none (no retries).
    for (const char* suffix : {".old", ""}) {
        string name = log + "." + string(pid) + suffix;
        if (::access(name.c_str(), F_OK) != 0) {
            dprintfx(D_JOB, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n",
                     name.c_str(), log.c_str(), 0);
            continue;
        }
        dprintfx(D_JOB, "Initiating merge of starter log %s with %s.\n", name.c_str(), log.c_str());
        if (mergeStarterLog(name.c_str()) >= 0) ::unlink(name.c_str());
    }
}
