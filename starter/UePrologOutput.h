// The user environment prolog's output: a line reader over the pipe and the parser
// of its "env NAME=value" lines, which become user variables of the step.
//
// Line form: "env", any letters, digits or '_' glued to it, blanks, then an
// identifier (possibly empty) directly followed by "=". The text from that
// identifier to the end of the line (identifier, "=", value, unchanged) is the
// variable: "env FOO=bar" gives FOO=bar, "envX=1" gives "=1", "env BAR = x" is a
// syntax error. A line not starting with "env" is an unknown command. Both are
// traced and ignored.
//
// The reader keeps a line buffer of 4096 bytes that doubles up to 65536; a longer
// line is discarded whole (up to and including its newline) and reading goes on.
// Data without a final newline at the end of the output is never taken.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "base/zvstring.h"

enum class EnvLine {
    Variable,     // out holds NAME=value
    Unknown,      // not an "env" command
    SyntaxError,  // "env" without id=value
};

// Parses one line (without its newline).
EnvLine parseEnvLine(const char* line, size_t len, string& out);

class UePrologOutput {
public:
    static constexpr size_t kInitial = 4096;
    static constexpr size_t kLimit = 65536;

    // Called with each variable, in output order.
    using Sink = std::function<void(const string& variable)>;
    explicit UePrologOutput(Sink sink) : sink_(std::move(sink)) {}

    // One read from fd: the bytes go through feed. Answers the read's result: > 0
    // bytes taken, 0 end of output, -1 error (errno kept). After 0 or -1 the output
    // has ended (ended() is true) and the caller stops reading.
    ssize_t readFrom(int fd);
    // Takes bytes of output (also what readFrom read).
    void feed(const char* data, size_t n);
    // Marks the end of the output (what is left without a newline is dropped).
    void finish();
    bool ended() const { return ended_; }
    // Bytes held for an unfinished line.
    size_t pending() const { return buf_.size(); }
    // Current capacity of the line buffer.
    size_t capacity() const { return cap_; }

private:
    void takeLine(const char* line, size_t len);

    Sink sink_;
    std::vector<char> buf_;
    size_t cap_ = kInitial;
    bool skipping_ = false;  // inside a line that was too long
    bool ended_ = false;
};
