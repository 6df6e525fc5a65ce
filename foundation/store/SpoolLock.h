// The spool lock: a running scheduler holds an exclusive lock (flock) on the file
// "schedd.lock" in its spool directory for its whole life. Whoever wants to take a
// spool over (the spool move) tries the lock without waiting and refuses a spool
// that is held. The lock goes with the process: a scheduler that ended, however it
// ended, holds nothing.
#pragma once

#include "base/zvstring.h"

inline constexpr const char* kSpoolLockFile = "schedd.lock";

// Takes the lock of the spool directory without waiting. The descriptor that holds
// it (close-on-exec; closing it releases the lock), or -1 with why: errno
// EWOULDBLOCK when another process holds it.
int zv_spool_lock(const string& directory, string& why);
