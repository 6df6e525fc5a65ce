// A program started for a test, with its output in files; killed by pid on
// destruction when still running. Given environment entries replace inherited
// ones of the same name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zvtest {

class Child {
public:
    // Standard output to out; standard error to err, or appended to out as well when err is empty.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
          const std::string& err = std::string());
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The pid of a program that could not be started is kNoProcess, which no
    // process has (the start is reported as a test failure).
    static constexpr pid_t kNoProcess = 0x7fffffff;
    pid_t pid() const { return pid_; }
    int signal(int sig);
    // The wait status, -1 on time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Exit code, or -1 when killed by a signal or still running.
    int exitCode(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    bool done_ = false;
};

}  // namespace zvtest
