// JobKeySetManager: the job key ranges granted to scheduler machines and their
// spool file "keys". A name keeps its range for good; a new name gets the smallest
// start (a multiple of 0x10000 from 0x10000 to 0x7fff0000) that neither the file nor
// memory holds. The file is read again under its lock before every assignment, the
// whole list is saved with the new range, and an assignment whose save fails, or
// whose file cannot be read, is not made (null: the scheduler gets no answer).
// Callers hold lock() exclusively around every operation.
#pragma once

#include "ContextList.h"
#include "SpoolFile.h"
#include "model/JobKeySet.h"
#include "sync/Semaphore.h"

class JobKeySetManager {
public:
    JobKeySetManager();
    ~JobKeySetManager();
    JobKeySetManager(const JobKeySetManager&) = delete;
    JobKeySetManager& operator=(const JobKeySetManager&) = delete;

    static constexpr int kFirstStart = 0x10000;
    static constexpr int kLastStart = 0x7fff0000;

    // The key set of the name (owned by the manager), found or newly assigned; null
    // when none can be had.
    virtual JobKeySet* getJobKeySet(const string& name);
    virtual void addJobKeySet(JobKeySet* k);
    virtual void replaceJobKeySets(ContextList<JobKeySet>& l);
    virtual void destroyJobKeySets();

    // Reads the file into the manager's list (start-up); a missing file is created
    // with an empty list. True when the list now reflects the file.
    bool loadJobKeySets();
    bool loaded() const { return loaded_; }

    void setSpoolDirectory(const string& d) { file_.setDirectory(d); }
    SpoolListFile& file() { return file_; }
    Semaphore& lock() { return lock_; }
    ContextList<JobKeySet>& list() { return list_; }

private:
    bool doLoad(ContextList<JobKeySet>& into);
    bool doSave(ContextList<JobKeySet>& from);
    // Reads the open file into a temporary list; answers whether it could.
    bool readOpenFile(ContextList<JobKeySet>& tmp);

    Semaphore lock_{1, 0, 0};
    SpoolListFile file_{"JobKeySetManager", "keys"};
    ContextList<JobKeySet> list_;
    bool loaded_ = false;
};

// One trace per key set.
void printJobKeySets(ContextList<JobKeySet>& l);
