/*
 * Tracks job keys with one bit per offset from a base, under one lock. useJobKey marks keys that
 * loaded steps already hold, so createJobKey passes over them until releaseJobKey clears the bit.
 */
#include "model/JobKeys.h"

JobKeys::~JobKeys() {
    while (DuplicateKey* d = duplicates.delete_first()) delete d;
}

void JobKeys::setJobKeyBase(int base) {
    SemaphoreGuard g(lock);
    key_base = base;
    range_known = true;
}

int JobKeys::jobKeyBase() {
    SemaphoreGuard g(lock);
    return key_base;
}

bool JobKeys::rangeKnown() {
    SemaphoreGuard g(lock);
    return range_known;
}

int JobKeys::createJobKey() {
    SemaphoreGuard g(lock);
    if (!range_known) return -1;
    for (int i = 1; i <= KEY_RANGE; ++i) {
        // The search starts just after the last key handed out, which delays reuse of released
        // keys: cursor -1 tries offset 0 first, and 65535 wraps to 0.
        int k = (cursor + i) % KEY_RANGE;
        if (k < 0) k += KEY_RANGE;
        if (!keys.test(k)) {
            keys.set(k);
            cursor = k;
            return key_base + k;
        }
    }
    return -1;
}

int JobKeys::useJobKey(int key, const string& step_id) {
    SemaphoreGuard g(lock);
    int off = key - key_base;
    // A key outside the range also gives 1, but no bit is set.
    if (off < 0 || off >= KEY_RANGE) return 1;
    if (keys.test(off)) {
        duplicates.insert_last(new DuplicateKey{key, step_id});
        return 0;
    }
    keys.set(off);
    return 1;
}

int JobKeys::releaseJobKey(int key) {
    SemaphoreGuard g(lock);
    int off = key - key_base;
    if (off < 0 || off >= KEY_RANGE || !keys.test(off)) return 0;
    keys.clear(off);
    return 1;
}

int JobKeys::inUse(int key) {
    SemaphoreGuard g(lock);
    int off = key - key_base;
    return off >= 0 && off < KEY_RANGE && keys.test(off);
}
