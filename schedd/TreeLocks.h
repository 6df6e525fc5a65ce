// Traced holds of the job tree's locks, for the job tree's own files (JobTree.cpp and
// the step state machine's): the tree lock and the step counters' lock.
#pragma once

#include "base/dprintf.h"
#include "sync/Semaphore.h"

namespace zv {

// Traced holds of globalScheddTreeLock / count_lock (value: the lock's free units).
inline void treeLockWrite(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Attempting to get globalScheddTreeLock, value = %d\n", tag, s.internal()->value());
    s.p();
    dprintfx(D_LOCK, "%s: Got globalScheddTreeLock lock, value = %d\n", tag, s.internal()->value());
}
inline void treeLockRead(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", tag,
             s.internal()->value());
    s.pr();
    dprintfx(D_LOCK, "%s: Got share of globalScheddTreeLock lock, value = %d\n", tag, s.internal()->value());
}
inline void treeUnlock(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Releasing globalScheddTreeLock, value = %d\n", tag, s.internal()->value());
    s.v();
}
inline void countLockWrite(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Attempting to get count_lock, value = %d\n", tag, s.internal()->value());
    s.p();
    dprintfx(D_LOCK, "%s: Got count_lock, value = %d\n", tag, s.internal()->value());
}
inline void countLockRead(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Attempting to get share of count_lock, value = %d\n", tag, s.internal()->value());
    s.pr();
    dprintfx(D_LOCK, "%s: Got share of count_lock, value = %d\n", tag, s.internal()->value());
}
inline void countUnlock(Semaphore& s, const char* tag) {
    dprintfx(D_LOCK, "%s: Releasing count_lock, value = %d\n", tag, s.internal()->value());
    s.v();
}

}  // namespace zv
