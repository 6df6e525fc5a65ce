// ZvError: a chained error object for errors that travel to users. Each error
// holds its formatted text and the error that caused it (the previous one).
// Ownership: an error owns its previous error, so deleting the newest error
// frees the whole chain. Errors are thrown by value and caught by reference; an
// error returned as ZvError* belongs to the receiver, who deletes it. A caught error
// that must outlive its handler moves into a new one (new ZvError(std::move(e))).
// Not thread-safe: one owner at a time.
// zvexcept: a fatal internal error; prints the message with source file and line
// and aborts the process.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/zvstring.h"

class ZvError {
public:
    // Catalogue form: the text of (set, number) from the catalogue, or deflt,
    // formatted with the values (positional %n$ fields allowed).
    ZvError(uint64_t flags, int severity, ZvError* previous, int set, int number, const char* deflt, ...);
    // Plain form: fmt formatted with the values.
    ZvError(uint64_t flags, int severity, ZvError* previous, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    ~ZvError();
    ZvError(const ZvError&) = delete;
    ZvError& operator=(const ZvError&) = delete;
    // Takes the chain of other, which is left without a previous error.
    ZvError(ZvError&& other) noexcept;
    ZvError& operator=(ZvError&&) = delete;

    uint64_t flags() const { return flags_; }
    int severity() const { return severity_; }
    int set() const { return set_; }
    int number() const { return number_; }
    const string& text() const { return text_; }
    // The error that caused this one (owned by this error), or null.
    ZvError* previous() const { return previous_; }
    // Gives up ownership of the previous error and returns it.
    ZvError* release_previous();

    // The chain's texts, newest first, each ending with a newline.
    string explain() const;
    // Prints the chain, newest first, one message per error through dprintfx
    // with the flag word level (1: always).
    void explain(uint64_t level) const;
    // As above; does nothing for a null error.
    static void explain(const ZvError* e, uint64_t level);

private:
    uint64_t flags_;
    int severity_;
    ZvError* previous_;
    int set_;
    int number_;
    string text_;
};

// Prints "<program>: Fatal error at <file>, line <line>: <message>" (a newline
// added when the message lacks one) on the default printer and on the standard
// error stream, then aborts.
[[noreturn]] void zv_except(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define zvexcept(...) zv_except(__FILE__, __LINE__, __VA_ARGS__)

// Writes one record to the system error log (syslog(3), facility daemon, priority
// error): the formatted text followed by "(code source:line revision)". The text
// may be any program text; control characters are written as blanks.
void VORNErrorLog(int code, const char* source, int line, const char* revision, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
