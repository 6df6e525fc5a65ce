// Reading and parsing the user environment prolog's output.
#include "UePrologOutput.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/dprintf.h"

namespace {

// The cast is needed because isalnum is undefined for a negative char, which a byte above 127 is
// where char is signed.
bool idChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

const char* kWho = "Zorv_starter:";

}  // namespace

// out is written only for Variable. For "env FOO=bar" the scan stops at 3, the blank moves start
// to 4 and the identifier ends on the "=" at 7, so out gets the 7 bytes from 4.
EnvLine parseEnvLine(const char* line, size_t len, string& out) {
    if (len < 3 || std::strncmp(line, "env", 3) != 0) return EnvLine::Unknown;
    size_t i = 0;
    while (i < len && idChar(line[i])) ++i;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < len && idChar(line[i])) ++i;
    if (i >= len || line[i] != '=') return EnvLine::SyntaxError;
    out = string(line + start, len - start);
    return EnvLine::Variable;
}

void UePrologOutput::takeLine(const char* line, size_t len) {
    string text(line, len);
    dprintfx(D_JOB, "%s Command from user environment prolog : %s\n", kWho, text.c_str());
    string var;
    switch (parseEnvLine(line, len, var)) {
        case EnvLine::Variable:
            // Calling an empty std::function would throw.
            if (sink_) sink_(var);
            break;
        case EnvLine::Unknown:
            dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", kWho, text.c_str());
            break;
        case EnvLine::SyntaxError:
            dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", kWho, text.c_str());
            break;
    }
}

// Works through the bytes one newline at a time; buf_ and skipping_ carry an unfinished or
// discarded line over to the next call, so lines may be split anywhere.
void UePrologOutput::feed(const char* data, size_t n) {
    while (n > 0) {
        const char* nl = static_cast<const char*>(std::memchr(data, '\n', n));
        const size_t part = nl ? static_cast<size_t>(nl - data) : n;
        if (skipping_) {
            // The rest of a discarded line.
            if (!nl) return;
            skipping_ = false;
        } else if (buf_.size() + part >= kLimit) {
            // The longest line kept is 65535 bytes, one below kLimit.
            dprintfx(D_ALWAYS,
                     "%s The line in pipe buffer is too long (exceeds line length limitation %d), %.64s\n",
                     kWho, static_cast<int>(kLimit), buf_.empty() ? data : buf_.data());
            dprintfx(D_ALWAYS, "%s The line will be ignored.\n", kWho);
            buf_.clear();
            cap_ = kInitial;
            if (!nl) {
                // The newline is still to come, so later calls drop bytes until they meet it.
                skipping_ = true;
                return;
            }
        } else {
            // cap_ is only the figure capacity() reports, as the vector manages its own storage:
            // 5000 held bytes move it from 4096 to 8192.
            buf_.insert(buf_.end(), data, data + part);
            while (buf_.size() + 1 > cap_ && cap_ * 2 <= kLimit) cap_ *= 2;
            if (nl) {
                takeLine(buf_.data(), buf_.size());
                buf_.clear();
            } else {
                dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %.*s\n", kWho,
                         static_cast<int>(buf_.size()), static_cast<int>(buf_.size()), buf_.data());
                return;
            }
        }
        // Reached only when a newline was found, so the extra 1 steps over it.
        data += part + 1;
        n -= part + 1;
    }
}

ssize_t UePrologOutput::readFrom(int fd) {
    char chunk[kInitial];
    ssize_t r;
    do {
        r = ::read(fd, chunk, sizeof chunk);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        feed(chunk, static_cast<size_t>(r));
        return r;
    }
    if (r < 0) {
        // errno is saved because tracing may change it before the caller looks.
        int e = errno;
        dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", kWho, e, std::strerror(e));
        errno = e;
    }
    finish();
    return r;
}

void UePrologOutput::finish() {
    ended_ = true;
    buf_.clear();
    skipping_ = false;
}
