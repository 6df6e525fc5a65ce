// JobKeys: the per-step job keys of the resource manager's key range. The base
// comes from the resource manager; keys are offsets 0..65535 from it, handed out
// round robin and returned when a step ends. Thread-safe (its own lock).
#pragma once

#include "UiList.h"
#include "base/zvstring.h"
#include "route/SpecNumbers.h"
#include "sync/Semaphore.h"

class JobKeys {
public:
    static constexpr int KEY_RANGE = 65536;
    // A key found in use twice (step id owning the second use).
    struct DuplicateKey {
        int key;
        string step_id;
    };

    JobKeys() : keys(KEY_RANGE) {}
    ~JobKeys();
    JobKeys(const JobKeys&) = delete;
    JobKeys& operator=(const JobKeys&) = delete;

    // Sets the base and marks the range known; keys handed out before stay as they are.
    void setJobKeyBase(int base);
    int jobKeyBase();
    // 1 once the resource manager has granted the range.
    bool rangeKnown();
    // A new key (base + offset), or -1 when the range is unknown or exhausted.
    int createJobKey();
    // Marks a key as in use (a step loaded from the spool); 0 when it already was,
    // and the duplicate is remembered.
    int useJobKey(int key, const string& step_id);
    // Returns a key to the range; 1 when it was in use.
    int releaseJobKey(int key);
    int inUse(int key);

    int key_base = 0;
    bool range_known = false;
    int cursor = -1;
    BitVector keys;
    UiList<DuplicateKey> duplicates;
    Semaphore lock{1, 0, 0};
};
