// Run policy entries and the merge of a reconfiguration.
#include "RunPolicy.h"

#include <strings.h>

#include <algorithm>

#include "base/dprintf.h"

// Keeps the run classes of a policy and carries the live state of the replaced policy into a newly
// configured one. A policy owns its classes and its previous policy. merge_runpolicy_into pairs
// classes by name, copies their counts and steps, and then takes over or deletes whatever the old
// policy has left.
ZvRunpolicy::~ZvRunpolicy() {
    for (ZvRunclass* c : classes_) delete c;
    delete previous;
}

ZvRunclass* ZvRunpolicy::get_runclass(const string& name) const {
    for (ZvRunclass* c : classes_)
        if (c->name == name) return c;
    return nullptr;
}

void ZvRunpolicy::remove_runclass(const string& name) {
    for (auto it = classes_.begin(); it != classes_.end(); ++it)
        if ((*it)->name == name) {
            delete *it;
            classes_.erase(it);
            return;
        }
}

void ZvRunpolicy::append_runclass_list(ZvRunclass* c) {
    c->policy = this;
    classes_.push_back(c);
}

bool ZvRunpolicy::isChanged(int spec) const {
    return std::find(changed_.begin(), changed_.end(), spec) != changed_.end();
}

void merge_runpolicy_into(ZvRunpolicy* current) {
    ZvRunpolicy* old = current ? current->previous : nullptr;
    if (!old) return;
    current->starters_in_use = old->starters_in_use;
    current->dstg_starters_in_use = old->dstg_starters_in_use;
    for (ZvRunclass* n : current->runclasses()) {
        ZvRunclass* o = old->get_runclass(n->name);
        if (!o) continue;
        // A drained class stays drained and skips the limit check. Otherwise 5 starters in use
        // against a new maximum of 3 mark the class as partially draining; 5 against 5 does not.
        if (o->flags & ZvRunclass::DRAINED) {
            n->flags |= ZvRunclass::DRAINED;
        } else if (n->max_starters < o->starters_in_use) {
            if (strcasecmp(n->name.c_str(), "data_stage") == 0)
                dprintfx(D_JOB,
                         "class \"%s\" is draining partially(class used starters %d, class max starters %d, "
                         "machine dstg max starters %d).\n",
                         n->name.c_str(), o->starters_in_use, n->max_starters, current->dstg_max_starters);
            else
                dprintfx(D_JOB,
                         "class \"%s\" is draining partially(class used starters %d, class max starters %d, "
                         "machine max starters %d).\n",
                         n->name.c_str(), o->starters_in_use, n->max_starters, current->max_starters);
            n->flags |= ZvRunclass::DRAINING_PARTIALLY;
        }
        n->starters_in_use = o->starters_in_use;
        for (const string& s : o->steps) n->steps.push_back(s);
        // Deletes o, so it must be its last use. What remains in old afterwards is no longer
        // configured.
        old->remove_runclass(n->name);
    }
    std::vector<ZvRunclass*> left = old->runclasses();
    // The old policy must let go of these classes first, or deleting it would destroy those moved
    // to current.
    old->release_runclasses();
    for (ZvRunclass* r : left) {
        if (r->starters_in_use == 0) {
            delete r;
            continue;
        }
        // Starters still run in this class, so it is kept for their count, with a limit of 0.
        r->flags |= ZvRunclass::NOT_CONFIGURED;
        r->max_starters = 0;
        current->append_runclass_list(r);
    }
    // Unlinked before the delete, since the destructor of current would otherwise delete it again;
    // a repeated merge then does nothing.
    current->previous = nullptr;
    delete old;
}
