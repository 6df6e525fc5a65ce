// zvsetpenv: runs a program in a user's login environment. Meant for a forked child
// between fork and exec; it returns only when it fails (-1, errno set).
//
// What "login environment" means here (docs/process.md):
//   identity   (mode bit ZV_PENV_IDENTITY) the supplementary groups, the group id and
//              the user id of the user's password entry become the process's real,
//              effective and saved ids. A process that is not root can only be the
//              user already; otherwise EPERM. Afterwards the process must not be able
//              to regain root (checked; EPERM).
//   variables  (mode bit ZV_PENV_VARIABLES) USER, HOME and SHELL get the entry's name,
//              home directory and shell ("/bin/sh" when the entry has none): an entry
//              "USER=", "HOME=" or "SHELL=" with nothing after "=" is given the value
//              in place; a name the environment lacks is added at the end; an entry
//              that already has a value is kept.
//   no login files, no PAM, no change of directory: the caller sets the directory.
// The program is argv[0]: a path when it holds a '/', else looked up in the PATH of
// the resulting environment ("/usr/bin:/bin" without one).
//
// Async-signal-safe when login is given and names user: the look-up of a missing or
// different login entry (getpwnam and the group database) is not, so a threaded
// program passes the entry it prepared before the fork (loginOf).
#pragma once

#include "base/UserDb.h"

// Mode bits; other bits are accepted and ignored (the starter passes 9 and 41).
enum : int {
    ZV_PENV_IDENTITY = 0x1,
    ZV_PENV_VARIABLES = 0x8,
};

int zvsetpenv(const char* user, const ZvLogin* login, int mode, char* const envp[], char* const argv[]);

// As zvsetpenv, but first executes direct (a program path holding a '/', then its
// arguments) the way `sh -c "exec <direct words>"` would: in shellEnvironment() of
// the login environment. When that exec fails, argv runs as zvsetpenv runs it (a
// shell, which then reports the failure in its own words). direct null or empty:
// zvsetpenv itself.
int zvsetpenvDirect(const char* user, const ZvLogin* login, int mode, char* const envp[], char* const argv[],
                    char* const direct[]);

// The environment a POSIX shell hands to a program it executes, from the one it was
// given: entries that are not NAME=value with a shell name ([A-Za-z_][A-Za-z0-9_]*)
// are dropped; a name given twice keeps its last value, in its first place; PWD
// names the working directory: the value given when it is an absolute path of that
// directory (a symbolic link's path is kept), else the physical path (added at the
// end when missing). Writes at most n + 2 entries and a null into out; the strings
// are envp's or new anonymous memory. Async-signal-safe. The count, or -1 (errno).
int shellEnvironment(char* const envp[], char** out, size_t room);
