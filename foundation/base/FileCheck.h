// File-system checks of the commands and helpers.
#pragma once

#include <sys/types.h>

// Whether a file to be created at path (with that creation mode) can be: 0 when the
// file exists already, or when its directory exists, is a directory and the caller
// (by effective ids) may write and search it; otherwise an errno value (ENOENT,
// ENOTDIR, EACCES, ENAMETOOLONG, ...). A name without "/" lies in the working
// directory.
int checkParentDirectory(const char* path, mode_t mode);
