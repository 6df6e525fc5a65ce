#include "model/JobKeys.h"

JobKeys::~JobKeys() {
    while (DuplicateKey* d = duplicates.delete_first()) delete d;
}

void JobKeys::setJobKeyBase(int base) {
    lock.p();
    key_base = base;
    range_known = true;
    lock.v();
}

int JobKeys::createJobKey() {
    lock.p();
    int key = -1;
    if (range_known) {
        for (int i = 1; i <= KEY_RANGE; ++i) {
            int k = (cursor + i) % KEY_RANGE;
            if (k < 0) k += KEY_RANGE;
            if (!keys.test(k)) {
                keys.set(k);
                cursor = k;
                key = key_base + k;
                break;
            }
        }
    }
    lock.v();
    return key;
}

int JobKeys::useJobKey(int key, const string& step_id) {
    lock.p();
    int off = key - key_base;
    int ok = 1;
    if (off >= 0 && off < KEY_RANGE) {
        if (keys.test(off)) {
            duplicates.insert_last(new DuplicateKey{key, step_id});
            ok = 0;
        } else {
            keys.set(off);
        }
    }
    lock.v();
    return ok;
}

int JobKeys::releaseJobKey(int key) {
    lock.p();
    int off = key - key_base;
    int was = 0;
    if (off >= 0 && off < KEY_RANGE && keys.test(off)) {
        keys.clear(off);
        was = 1;
    }
    lock.v();
    return was;
}

int JobKeys::inUse(int key) {
    lock.p();
    int off = key - key_base;
    int r = off >= 0 && off < KEY_RANGE && keys.test(off);
    lock.v();
    return r;
}
