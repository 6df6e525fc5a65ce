// Path checks made before creating a file.
#pragma once

#include <sys/types.h>

// Whether the directory that is to hold path can take a new file there for the
// calling process's effective ids: 0 when path exists already (its own open
// decides) or its directory exists, is a directory and may be written and
// searched; otherwise the error number (ENOENT, ENOTDIR, EACCES, ENAMETOOLONG,
// ...). mode is the mode the file would be created with; a mode without any
// write bit changes nothing here (the open decides).
int checkParentDirectory(const char* path, mode_t mode);
