// A private munged for tests: its own key, socket and log in a temporary directory,
// killed by pid on destruction. Children can be pointed at it with envEntry().
#pragma once

#include <sys/types.h>

#include <string>

#include "testsupport.h"

namespace zvtest {

class MungeDaemon {
public:
    // Starts munged with threads worker threads and waits (polling) until it encodes
    // a credential. With useForProcess it becomes this process's munge socket until
    // destruction.
    explicit MungeDaemon(bool useForProcess = true, int threads = 8);
    ~MungeDaemon();
    MungeDaemon(const MungeDaemon&) = delete;
    MungeDaemon& operator=(const MungeDaemon&) = delete;

    // False when munged is missing or did not come up; error() says why.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& socketPath() const { return socket_; }
    // "ZORV_MUNGE_SOCKET=<socket>" for a child's environment.
    std::string envEntry() const { return "ZORV_MUNGE_SOCKET=" + socket_; }
    const std::string& dir() const { return dir_.path(); }
    pid_t pid() const { return pid_; }
    // munged's own output (foreground mode writes it to stderr, kept in munged.log).
    std::string log() const { return readFile(dir_.file("munged.log")); }

private:
    void stop();

    TempDir dir_;
    std::string socket_;
    std::string error_;
    std::string previous_;
    pid_t pid_ = -1;
    bool ok_ = false;
    bool setProcess_ = false;
};

}  // namespace zvtest
