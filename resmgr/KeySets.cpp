/*
 * Gives each name a job key range start of its own and keeps the assignments in a file as well as
 * in list_. loadJobKeySets fills list_ from the file, or writes an empty set when the file is new.
 * getJobKeySet answers from list_ when it can; otherwise it opens the file, merges what it holds,
 * and assigns and saves a free range if the name is still missing. Every path that opens the file
 * also closes it before returning.
 */
#include "KeySets.h"

#include <set>

#include "base/dprintf.h"

namespace {
const char* const kSaveVersion = "JobKeySetManager::doSaveJobKeySets() ERROR routing version\n";
const char* const kSaveList = "JobKeySetManager::doSaveJobKeySets() ERROR routing registrations\n";
const char* const kLoadVersion = "JobKeySetManager::doLoadJobKeySets() ERROR routing version\n";
const char* const kLoadList = "JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n";

// Every list here gets the same settings, so records can be moved between a temporary list and
// list_ without changing how their references are counted.
void initList(ContextList<JobKeySet>& l) {
    l.deleteOnRemove = 0;
    l.locateExisting = 0;
    l.refOnInsert = 1;
}

JobKeySet* byName(ContextList<JobKeySet>& l, const string& name) {
    ContextList<JobKeySet>::cursor_t c = nullptr;
    while (JobKeySet* k = l.next(c))
        if (k->_name == name) return k;
    return nullptr;
}
}  // namespace

void printJobKeySets(ContextList<JobKeySet>& l) {
    ContextList<JobKeySet>::cursor_t c = nullptr;
    while (JobKeySet* k = l.next(c))
        dprintfx(0x20000, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", k->_name.c_str(),
                 static_cast<unsigned>(k->_job_key_range_start));
}

JobKeySetManager::JobKeySetManager() {
    JobKeySet::registerType();
    initList(list_);
}

JobKeySetManager::~JobKeySetManager() {
    file_.close();
    list_.clearList();
}

void JobKeySetManager::addJobKeySet(JobKeySet* k) { list_.insert_last(k); }

void JobKeySetManager::replaceJobKeySets(ContextList<JobKeySet>& l) {
    destroyJobKeySets();
    // Records move through the inner lists, so the reference each one carries goes along with it
    // instead of being dropped and taken again. l is empty afterwards.
    while (l.number() > 0)
        if (JobKeySet* k = l.list.delete_first()) list_.list.insert_last(k);
}

void JobKeySetManager::destroyJobKeySets() { list_.clearList(); }

bool JobKeySetManager::doLoad(ContextList<JobKeySet>& into) {
    dprintfx(0x20000, "Loading Job Key Sets.\n");
    return file_.load(into, kLoadVersion, kLoadList);
}

bool JobKeySetManager::doSave(ContextList<JobKeySet>& from) {
    dprintfx(0x20000, "Saving Job Key Sets.\n");
    return file_.save(from, kSaveVersion, kSaveList);
}

// A new file counts as read successfully and leaves tmp empty; the caller must have opened the
// file first.
bool JobKeySetManager::readOpenFile(ContextList<JobKeySet>& tmp) {
    if (file_.isNew()) {
        dprintfx(0x20000, "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n");
        return true;
    }
    return doLoad(tmp);
}

bool JobKeySetManager::loadJobKeySets() {
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
        loaded_ = false;
        return false;
    }
    ContextList<JobKeySet> tmp;
    initList(tmp);
    bool ok;
    if (file_.isNew()) {
        ok = readOpenFile(tmp);
        destroyJobKeySets();
        ok = doSave(list_) && ok;
    } else {
        // Whatever was read replaces the list even if the load failed; the failure shows in the
        // return value and in loaded_.
        ok = doLoad(tmp);
        replaceJobKeySets(tmp);
    }
    printJobKeySets(list_);
    file_.close();
    tmp.clearList();
    loaded_ = ok;
    return ok;
}

// Returns null when the file cannot be opened, read or written, or when no range is free. A name
// already in list_ is answered without touching the file.
JobKeySet* JobKeySetManager::getJobKeySet(const string& name) {
    if (JobKeySet* k = byName(list_, name)) {
        dprintfx(0x20000, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", k->_name.c_str(),
                 static_cast<unsigned>(k->_job_key_range_start));
        return k;
    }
    dprintfx(0x20000, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.c_str());
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
        return nullptr;
    }
    // What the file holds now (another process sharing the spool may have added to
    // it, or a load at start-up failed): every range there is taken too.
    ContextList<JobKeySet> tmp;
    initList(tmp);
    if (!readOpenFile(tmp)) {
        dprintfx(D_ALWAYS,
                 "getJobKeySet() ERROR - the job key sets file %s cannot be read; no range assigned.\n",
                 file_.path().c_str());
        file_.close();
        tmp.clearList();
        return nullptr;
    }
    // Merges the file's records into list_, where the record in memory wins: one whose name or
    // range start is already present is dropped. Records come off tmp with their reference, so
    // each must be either released or handed to list_'s inner list.
    while (tmp.number() > 0) {
        JobKeySet* k = tmp.list.delete_first();
        if (!k) continue;
        bool known = false;
        ContextList<JobKeySet>::cursor_t c = nullptr;
        while (JobKeySet* m = list_.next(c))
            if (m->_name == k->_name || m->_job_key_range_start == k->_job_key_range_start) known = true;
        if (known)
            k->rel_ref(nullptr);
        else
            list_.list.insert_last(k);
    }
    loaded_ = true;
    // The merge may have brought in the very name asked for; using that record avoids giving the
    // name a second range.
    if (JobKeySet* k = byName(list_, name)) {
        file_.close();
        dprintfx(0x20000, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", k->_name.c_str(),
                 static_cast<unsigned>(k->_job_key_range_start));
        return k;
    }
    std::set<int> taken;
    ContextList<JobKeySet>::cursor_t c = nullptr;
    while (JobKeySet* k = list_.next(c)) taken.insert(k->_job_key_range_start);
    // Takes the lowest free start: if kFirstStart and the next one are taken, the result is
    // kFirstStart + 0x20000. The candidate is a long long so that stepping past the int range is
    // caught by the kLastStart test instead of overflowing.
    long long candidate = kFirstStart;
    while (taken.count(static_cast<int>(candidate))) {
        candidate += 0x10000;
        if (candidate > kLastStart) {
            dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
            file_.close();
            return nullptr;
        }
    }
    JobKeySet* k = new JobKeySet();
    k->_name = name;
    k->_job_key_range_start = static_cast<int>(candidate);
    dprintfx(0x20000, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
             k->_name.c_str(), static_cast<unsigned>(k->_job_key_range_start));
    addJobKeySet(k);
    // A range is returned only once it has been written. If the save fails the new record leaves
    // list_ again, so the next request for this name starts over instead of finding an unsaved
    // range.
    if (!doSave(list_)) {
        dprintfx(D_ALWAYS,
                 "getJobKeySet() ERROR - the job key sets file %s cannot be written; no range assigned.\n",
                 file_.path().c_str());
        list_.delete_elem(k);
        file_.close();
        return nullptr;
    }
    file_.close();
    return k;
}
