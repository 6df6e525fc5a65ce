// The node's run policy: how many starters the machine may run (ordinary and
// data-staging), how many it keeps prestarted, and per job class the class's
// maximum, its drain marks and the steps of the class that run. Limits come from
// the configuration; counters and class lists are the daemon's run-time state,
// carried from one policy to the next by Startd::merge_runpolicy. Guarded by the
// machine's lock (StartdMachine::machine_lock).
#pragma once

#include <memory>
#include <vector>

#include "base/zvstring.h"

class ZvRunpolicy;

class ZvRunclass {
public:
    enum Flags { DRAINED = 2, NOT_CONFIGURED = 4, DRAINING_PARTIALLY = 8 };
    ZvRunclass(const string& n, int max) : name(n), max_starters(max) {}

    string name;
    int max_starters = 0;
    ZvRunpolicy* policy = nullptr;
    int flags = 0;
    int starters_in_use = 0;
    std::vector<string> steps;
};

class ZvRunpolicy {
public:
    // Field of the prestarted-starters setting in the policy's change bits.
    static constexpr int SPEC_PRESTARTED = 29013;

    ZvRunpolicy() = default;
    ~ZvRunpolicy();
    ZvRunpolicy(const ZvRunpolicy&) = delete;
    ZvRunpolicy& operator=(const ZvRunpolicy&) = delete;

    // The class entry of that name, null when absent.
    ZvRunclass* get_runclass(const string& name) const;
    // Removes and frees the entry of that name.
    void remove_runclass(const string& name);
    // Adds an entry, which the policy then owns.
    void append_runclass_list(ZvRunclass* c);
    const std::vector<ZvRunclass*>& runclasses() const { return classes_; }
    // Takes the entries out of the list without freeing them.
    void release_runclasses() { classes_.clear(); }

    void markChanged(int spec) { changed_.push_back(spec); }
    bool isChanged(int spec) const;

    int max_starters = 1;
    int dstg_max_starters = 0;
    int prestarted_starters = 1;
    int starters_in_use = 0;
    int dstg_starters_in_use = 0;
    // The START, SUSPEND, CONTINUE, VACATE and KILL texts of the configuration.
    string start_expr, suspend_expr, continue_expr, vacate_expr, kill_expr;
    // The policy this one replaced in a reconfiguration, until the merge; owned.
    ZvRunpolicy* previous = nullptr;

private:
    std::vector<ZvRunclass*> classes_;
    std::vector<int> changed_;
};

// Carries the run-time state of new->previous into new and frees the previous
// policy (see Startd::merge_runpolicy). The caller holds the machine's lock for
// writing. Logs the draining-partially lines.
void merge_runpolicy_into(ZvRunpolicy* current);
