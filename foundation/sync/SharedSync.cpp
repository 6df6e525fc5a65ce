#include "sync/SharedSync.h"

namespace zv {

int SharedSync::durable(uint64_t seq) {
    std::unique_lock<std::mutex> l(m_);
    while (synced_ < seq) {
        if (running_) {
            cv_.wait(l);
            continue;
        }
        running_ = true;
        l.unlock();
        if (gather_) gather_();
        // Counted before the sync starts: on the disk once it succeeded.
        uint64_t upto = written_.load();
        bool ok = sync_();
        ++syncs_;
        l.lock();
        running_ = false;
        if (ok && upto > synced_) synced_ = upto;
        cv_.notify_all();
        if (!ok) return -1;
    }
    return 0;
}

}  // namespace zv
