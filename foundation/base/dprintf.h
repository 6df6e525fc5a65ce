// Diagnostics: dprintfx prints a message when one of its flag bits (0x80 aside) is
// enabled in the default printer's flag word (printer.h). The debug setting always
// enables 0x1; without one, 0x1, 0x2 (errors) and 0x8 are on (D_DEFAULT_FLAGS).
// With bit 0x80 the call takes a catalogue set, number and default text; the text
// of "zorv.cat" wins when present and its fields match the default's (catalog.h).
// Thread-safe: each call is one message, written whole, never torn between threads.
// errno is left as the caller had it, so "%m" and later strerror(errno) still work.
// dprintfx is a macro over the functions below: it tests the printer's flag word
// (one relaxed atomic read) before any argument is evaluated, so a line whose flags
// are off costs nothing; its flags expression is evaluated once.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/printer.h"
#include "base/zvstring.h"

// Debug flag bits.
enum : uint64_t {
    D_ALWAYS = 0x1ULL,
    D_ERROR = 0x2ULL,
    D_NLS = 0x80ULL,
    D_LOCK = 0x20ULL,
    D_STREAM = 0x40ULL,
    D_CKPT = 0x200ULL,
    D_ROUTE = 0x400ULL,
    D_JOBTREE = 0x8000ULL,
    D_MACHINE = 0x10000ULL,
    D_FULLDEBUG = 0x20000ULL,
    D_CONFIG = 0x80000ULL,
    D_JOB = 0x100000ULL,
    D_HIERARCHICAL = 0x200000ULL,
    D_SCHEDD_DUMP = 0x400000ULL,
    D_JOBQUEUE = 0x1000000ULL,
    D_ADAPTER = 0x2000000ULL,
    D_RESERVATION = 0x100000000ULL,
    D_REFCOUNT = 0x200000000ULL,
    D_MUSTER = 0x800000000ULL,
    D_FAIRSHARE = 0x2000000000ULL,
    D_AFFINITY = 0x4000000000ULL,
    D_PROCTREE = 0x8000000000ULL,
    D_TRANSARRIVAL = 0x20000000000ULL,
    D_PARALLEL = 0x80000000000ULL,
};

// Plain form. fmt must be a literal of the program.
void dprintfx(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Catalogue form (flags carry 0x80): set, number, default text with %n$ fields;
// the catalogue is looked up whenever set > 0.
void dprintfx(uint64_t flags, int set, int number, const char* deflt, ...);
void vdprintfx(uint64_t flags, int set, int number, const char* fmt, va_list ap);

namespace zv {
// 0 when a line with these flags cannot print (bit 0x80 is ignored).
inline bool dprintf_gate(uint64_t flags) {
    return (flags & ~D_NLS & print_gate.load(std::memory_order_relaxed)) != 0;
}
}  // namespace zv

// The gated call; with one argument (a member call such as PrinterObj::dprintfx)
// the name stands for itself.
#define ZV_DPRINTF_(one) dprintfx(one)
#define ZV_DPRINTF_N(flags, ...)                                                             \
    do {                                                                                     \
        const uint64_t zv_dprintf_flags_ = (flags);                                          \
        if (zv::dprintf_gate(zv_dprintf_flags_)) (dprintfx)(zv_dprintf_flags_, __VA_ARGS__); \
    } while (0)
#define dprintfx(flags, ...) ZV_DPRINTF_##__VA_OPT__(N)(flags __VA_OPT__(, ) __VA_ARGS__)

// Formats into a text instead of printing (catalogue form when set > 0).
string dprintfToBuf(int set, int number, const char* deflt, ...);
string vdprintfToBuf(int set, int number, const char* deflt, va_list ap);
// Formats into out (replacing its text). flags are kept for the callers' sake;
// nothing is filtered. The form with set and number is the catalogue form.
void dprintfToBuf(string& out, uint64_t flags, int set, int number, const char* deflt, ...);
void dprintfToBuf(string& out, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// 1 when any of the bits (0x80 aside) is enabled for the default printer.
int dprintf_flag_is_set(uint64_t flags);
// Flag word of the default printer.
uint64_t dprintf_flags();
// Applies a debug setting to the default printer: flags plus 0x1.
void dprintf_set_flags(uint64_t flags);
// Flushes the default printer and resets the default to none (the built-in
// standard-error printer). The printer itself is not deleted.
void dprintf_clear();
// The program name that catalogue messages put first ("zorv" until set). Set it
// once at start-up, before other threads print.
const char* dprintf_command();
void dprintf_set_command(const char* name);

// Local time text of t as ctime_r gives it, without the newline, e.g.
// "Tue Mar  4 09:05:01 2025"; buf must hold 26 characters. Returns buf.
char* NLS_Time_r(char* buf, long t);
