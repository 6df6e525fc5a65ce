#include "base/dprintf.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {
std::atomic<uint64_t> g_flags{D_ALWAYS | D_ERROR | 0x8};
std::mutex g_out;
string g_command("zorv");

void emit(const char* text, size_t n) {
    std::lock_guard<std::mutex> g(g_out);
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(n)) {
        ssize_t w = ::write(2, text + off, n - off);
        if (w <= 0) break;
        off += w;
    }
}

bool enabled(uint64_t flags) {
    uint64_t bits = flags & ~D_NLS;
    return (bits & (g_flags.load(std::memory_order_relaxed) | D_ALWAYS)) != 0;
}

string vformat(const char* fmt, va_list ap) {
    char small[512];
    va_list cp;
    va_copy(cp, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    if (n < 0) return string();
    if (static_cast<size_t>(n) < sizeof small) return string(small, n);
    string r;
    r.reserve(n);
    std::vsnprintf(r.mutable_data(), n + 1, fmt, ap);
    r.set_length(n);
    return r;
}
}  // namespace

void vdprintfx(uint64_t flags, int, int, const char* fmt, va_list ap) {
    if (!enabled(flags)) return;
    string s = vformat(fmt, ap);
    emit(s.c_str(), s.size());
}

void dprintfx(uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(flags, 0, 0, fmt, ap);
    va_end(ap);
}

void dprintfx(uint64_t flags, int set, int number, const char* deflt, ...) {
    va_list ap;
    va_start(ap, deflt);
    vdprintfx(flags, set, number, deflt, ap);
    va_end(ap);
}

string dprintfToBuf(int, int, const char* deflt, ...) {
    va_list ap;
    va_start(ap, deflt);
    string s = vformat(deflt, ap);
    va_end(ap);
    return s;
}

int dprintf_flag_is_set(uint64_t flags) { return (flags & (g_flags.load() | D_ALWAYS)) != 0; }
uint64_t dprintf_flags() { return g_flags.load(); }
void dprintf_set_flags(uint64_t flags) { g_flags.store(flags | D_ALWAYS); }
const char* dprintf_command() { return g_command.c_str(); }
void dprintf_set_command(const char* name) { g_command = name; }

char* NLS_Time_r(char* buf, long t) {
    time_t tt = t;
    struct tm tm;
    localtime_r(&tt, &tm);
    strftime(buf, 64, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}
