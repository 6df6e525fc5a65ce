// FairShareHashtable: the scheduler's fair-share usage by name, with its lock
// and its persistent copy in the fair-share queue. The daemon's one global table
// is "globalScheddFairShareHashtable"; transient tables carry one step's usage or
// a table received from the central manager.
#pragma once

#include <atomic>

#include "Hashtable.h"
#include "base/zvstring.h"
#include "store/FairShareQueue.h"
#include "sync/Semaphore.h"

class ZvStream;
class FairShareHashtable;

// The fair-share globals: whether fair-share scheduling is on (set by the central
// manager's orders), its interval, and the print of the daemon's global table.
namespace FairShare {
extern std::atomic<bool> isOn;
extern std::atomic<int> fair_share_interval;
// The daemon's global table (null outside the daemon).
extern std::atomic<FairShareHashtable*> global_table;
// Logs every entry of the global table at flag D_FAIRSHARE, under the table's lock.
void printData(const char* caller);
}  // namespace FairShare

class FairShareHashtable {
public:
    explicit FairShareHashtable(const char* name = nullptr);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    // Locked operations; a null tag stands for the operation's own signature.
    void add(FairShareHashtable* other, const char* tag = nullptr);
    void clear(const char* tag = nullptr);
    void clear_db(const char* tag = nullptr);
    void clear_db_and_add(FairShareHashtable* other, const char* tag = nullptr);

    // For callers that hold the lock (lockTable/unlockTable).
    void do_add(FairShareHashtable* other, const char* tag);
    void do_add(FairShareData* entry, const char* tag);
    void do_clear(const char* tag);
    // Empties the table and its persistent copy; -1 when the copy could not be emptied.
    int do_clear_db(const char* tag);
    void lockTable(const char* tag);
    void unlockTable(const char* tag);

    // Loads the table from its queue (start-up); false on a spool failure.
    bool readFairShareQueue();
    // Writes every changed entry to the queue in one transaction, under the
    // table's lock; -1 on failure.
    int update_all(const char* tag, int force);
    // Encodes the entries onto the stream or decodes them from it, by its direction.
    virtual int route(ZvStream& s, const char* tag);

    int size();
    // The entry under key (see FairShareData::key), or null; caller holds the lock.
    FairShareData* find(const string& key);

    string table_name;
    Hashtable<string, FairShareData*> entries{19};
    Semaphore lock{1, 0, 0};
    // The daemon's fairShareQueue member (global table only).
    FairShareQueue** queue_location = nullptr;
    bool wait_to_be_sent = false;
};
