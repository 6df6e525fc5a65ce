// The mode of history files (the schedulers' and the collected global file) from
// the cluster's HISTORY_PERMISSION setting.
#pragma once

#include "base/zvstring.h"

// The octal mode the setting names; 0660 when it is empty or not an octal mode
// from 0 to 0777.
int CheckSetHistoryPermission(const string& setting);
