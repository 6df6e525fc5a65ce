// A printer output that keeps every message printed through it, for tests that
// look at the log lines of code run in the test's own process.
#pragma once

#include <mutex>
#include <string>

#include "base/dprintf.h"
#include "base/printer.h"

namespace zvtest {

class LogCaptureOut : public PrinterObj {
public:
    int open(const char*) override { return 0; }
    int write(const char* text, size_t n) override {
        std::lock_guard<std::mutex> g(m_);
        text_.append(text, n);
        return static_cast<int>(n);
    }
    const char* getName() override { return "capture"; }
    std::string text() {
        std::lock_guard<std::mutex> g(m_);
        return text_;
    }

private:
    std::mutex m_;
    std::string text_;
};

// Sets the debug flags for a scope and restores the earlier ones at its end.
class FlagGuard {
public:
    explicit FlagGuard(uint64_t flags) : saved_(dprintf_flags()) { dprintf_set_flags(flags); }
    ~FlagGuard() { dprintf_set_flags(saved_); }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    uint64_t saved_;
};

}  // namespace zvtest
