// zvcheckpriv: may the calling user open a step's standard files? Run by the
// starter as the job's owner: zvcheckpriv <directory> <input> <output> <error>.
// A name that does not begin with "/" is taken relative to the directory.
//
//   exit 0    all three files can be opened
//   exit 255  the input file cannot be opened for reading
//   exit 254  the output file cannot be created or opened for writing
//   exit 253  the error file cannot be created or opened for writing
//   exit 252  usage: fewer than four arguments (a message on standard error)
//
// An output or error file that is missing is created (mode 0666 less the umask)
// and stays, empty. EINTR, EIO and ETIMEDOUT are retried once a second, up to 30
// attempts; any other error ends the check at once. Each failure is printed on
// standard error as "<path>: <error text> (<errno>)". "-v" (any argument beginning
// with it) prints the version line on standard output and exits 0.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace checkpriv {

enum : int { kOk = 0, kInput = 255, kOutput = 254, kError = 253, kUsage = 252 };

// The path of name against directory ("%s/%s"): name itself when absolute. Empty
// when the joined path does not fit the path buffer (kPathBuffer bytes).
constexpr size_t kPathBuffer = 4104;
std::string joinPath(const std::string& directory, const std::string& name);

// The open call: a descriptor, or -1 with errno.
using Opener = std::function<int(const char* path, int flags, mode_t mode)>;

// Opens name (against directory; flags, mode) with opener (null: open(2)), closing
// it at once; for a write open the parent directory is checked first. Retries EINTR,
// EIO and ETIMEDOUT after pause() up to tries attempts in all. 1 when the open
// succeeded, else 0 with *error set (0 for tries <= 0; ENAMETOOLONG for a path that
// does not fit) and the failure reported by priv_perror.
int open_file(const std::string& directory, const std::string& name, int flags, mode_t mode, int tries,
              int* error, const std::function<void()>& pause, const Opener& opener = nullptr);

// Logs "<path>: <error text> (<error number>)" (flags 3: standard error here).
void priv_perror(const std::string& path, int error);

// The whole check over argv (argc includes the program name); answers the exit
// status. Errors go to standard error, the version line to standard output.
int run(int argc, char** argv, const std::function<void()>& pause);

}  // namespace checkpriv
