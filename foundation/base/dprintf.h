// Diagnostics: dprintfx prints a line when one of its flag bits is enabled for the
// program (bit 0x1 always). With bit 0x80 the call takes a catalogue set, number and
// default text; the catalogue's text wins when present and compatible.
// Thread-safe: each call writes whole lines, never torn between threads.
#pragma once

#include <cstdarg>
#include <cstdint>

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
// Catalogue form (flags carry 0x80): set, number, default text with %n$ fields.
void dprintfx(uint64_t flags, int set, int number, const char* deflt, ...);
void vdprintfx(uint64_t flags, int set, int number, const char* fmt, va_list ap);

// Formats into a text instead of printing (catalogue form when set > 0).
string dprintfToBuf(int set, int number, const char* deflt, ...);

// 1 when any of the bits is enabled for the default printer.
int dprintf_flag_is_set(uint64_t flags);
// Enabled bits of the default printer.
uint64_t dprintf_flags();
void dprintf_set_flags(uint64_t flags);
// The program name that catalogue messages put first.
const char* dprintf_command();
void dprintf_set_command(const char* name);

// Locale time text of t (like ctime_r, without the newline) into buf; returns buf.
char* NLS_Time_r(char* buf, long t);
