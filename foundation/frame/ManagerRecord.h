// The record of the current managers for the query commands: one file per manager
// in the manager-record directory (MANAGER_RECORD_DIR), holding the host name and a
// newline. Written through a temporary file and a rename (mode 0644), so a reader
// sees the old name or the new one, never a part. The directory is made (0755) when
// missing and refused, with a log line, when others than its owner can write it.
#pragma once

#include "base/zvstring.h"

namespace zv {

enum class ManagedBy { CentralManager, ResourceManager, RegionManager };

// The file name of a manager's record ("central_manager", ...).
const char* managerRecordName(ManagedBy which);
// 0 when written; -1 (logged) when the directory is refused or the write failed.
int writeManagerRecord(const string& dir, ManagedBy which, const string& host);
// Removes the record; 0 also when there was none.
int removeManagerRecord(const string& dir, ManagedBy which);
// The recorded host, "" when there is no record.
string readManagerRecord(const string& dir, ManagedBy which);

}  // namespace zv

inline int write_cm_rec(const string& dir, const string& host) {
    return zv::writeManagerRecord(dir, zv::ManagedBy::CentralManager, host);
}
inline int remove_cm_rec(const string& dir) {
    return zv::removeManagerRecord(dir, zv::ManagedBy::CentralManager);
}
inline int write_resd_rec(const string& dir, const string& host) {
    return zv::writeManagerRecord(dir, zv::ManagedBy::ResourceManager, host);
}
inline int remove_resd_rec(const string& dir) {
    return zv::removeManagerRecord(dir, zv::ManagedBy::ResourceManager);
}
inline int write_regmgr_rec(const string& dir, const string& host) {
    return zv::writeManagerRecord(dir, zv::ManagedBy::RegionManager, host);
}
inline int remove_regmgr_rec(const string& dir) {
    return zv::removeManagerRecord(dir, zv::ManagedBy::RegionManager);
}
