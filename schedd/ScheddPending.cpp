// Minimal bodies of the operations the daemon expects of the spool and job tree parts
// (see the top of ZmDaemon.h), compiled only while those parts are absent from the
// tree (schedd/CMakeLists.txt defines ZV_SCHEDD_HAVE_SPOOL / ZV_SCHEDD_HAVE_JOBTREE
// when their files exist). They keep the daemon's start-up, exit statuses and
// shutdown real: the stores are the storage engine's files, read in full at start-up.
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "base/zverror.h"

#ifndef ZV_SCHEDD_HAVE_SPOOL
#include "store/SpoolDb.h"

namespace {
std::unique_ptr<zv::SpoolDb> g_stores[3];  // reservation, job, fair share

void storeError(void* arg, const char* function) {
    ZmDaemon* d = static_cast<ZmDaemon*>(arg);
    d->spoolErrorLock.p();
    if (!d->spool_error) dprintfx(D_ALWAYS, "SPOOL ERROR: %s failed.\n", function);
    d->spool_error = true;
    d->spoolErrorLock.v();
}

ZvError* createStore(ZmDaemon* d, int which, const char* name, string& path, const char* text, const char* fn) {
    path = d->spoolDirectory() + name;
    mode_t old = ::umask(0);
    try {
        g_stores[which] = std::make_unique<zv::SpoolDb>(path.c_str(), O_RDWR | O_CREAT, 0660, storeError, d);
    } catch (const std::exception& e) {
        ZvError* prev = new ZvError(1, 1, nullptr, "%s\n", e.what());
        return new ZvError(1, 1, prev, text, fn);
    }
    ::umask(old);
    return nullptr;
}

int scanStore(int which) {
    if (!g_stores[which]) return 0;
    return g_stores[which]->scan(0, [](const zv::SpoolKey&, const char*, size_t) { return 0; });
}
}  // namespace

ZvError* ZmDaemon::createReservationQueue() {
    return createStore(this, 0, "/reservation_queue", reservation_queue_path, "%s: Cannot create reservation queue.",
                       "ZvError* ZmDaemon::createReservationQueue()");
}

ZvError* ZmDaemon::createJobQueue() {
    return createStore(this, 1, "/job_queue", job_queue_path, "%s: Cannot create job queue.",
                       "ZvError* ZmDaemon::createJobQueue()");
}

ZvError* ZmDaemon::createFairShareQueue() {
    return createStore(this, 2, "/fair_share_queue", fair_share_queue_path, "%s: Cannot create Fair Share queue.",
                       "ZvError* ZmDaemon::createFairShareQueue()");
}

int ZmDaemon::readReservationQueue() {
    if (scanStore(0) < 0) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read reservation data from spool due to spool eror. \nThis process will "
                 "exit now.\n");
        this->exit(28);
    }
    return 0;
}

int ZmDaemon::readJobQueue() {
    dprintfx(D_TRANSARRIVAL, "Reading job queue\n");
    if (scanStore(1) < 0) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read job data from spool due to spool error. This process will exit now.\n");
        this->exit(28);
    }
    dprintfx(D_TRANSARRIVAL, "Done reading job queue\n");
    return 0;
}

int ZmDaemon::readFairShareQueue() { return scanStore(2) < 0 ? 0 : 1; }

void ZmDaemon::checkSpool(ZmDaemon*) {}

void ZmDaemon::closeSpoolStores(const char*) {
    for (auto& s : g_stores) s.reset();
}

void ZmDaemon::setJobQueueTimer(int, int) {}
void ZmDaemon::reopenHistoryFiles() {}
void ZmDaemon::closeHistoryFiles() {}
void ZmDaemon::updateFairShare(const char*) {}
#endif

#ifndef ZV_SCHEDD_HAVE_JOBTREE
int ZmDaemon::jobCount() { return 0; }
int ZmDaemon::stepCount() { return 0; }
void ZmDaemon::releaseTrees(const char*) {}
void ZmDaemon::printSteps(FILE*) {}
#endif
