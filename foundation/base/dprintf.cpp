#include "base/dprintf.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/catalog.h"

// The functions behind the macro.
#undef dprintfx

namespace {

string& command_name() {
    static string* s = new string("zorv");
    return *s;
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

// The format for a call: the catalogue's text when set > 0, else fmt itself.
string choose(Printer& p, int set, int number, const char* fmt) {
    return set > 0 ? p.catalogue().text(set, number, fmt) : string(fmt);
}

}  // namespace

void vdprintfx(uint64_t flags, int set, int number, const char* fmt, va_list ap) {
    int saved = errno;
    Printer::Use p;
    bool printed = p->enabled(flags);
    if (!printed && !p->buffers(flags)) return;
    string s = set > 0 ? vformat(choose(*p, set, number, fmt).c_str(), ap) : vformat(fmt, ap);
    errno = saved;
    if (printed)
        p->print(s.c_str(), s.size());
    else
        p->buffer(s.c_str(), s.size());
    errno = saved;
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

string vdprintfToBuf(int set, int number, const char* deflt, va_list ap) {
    int saved = errno;
    string fmt;
    {
        Printer::Use p;
        fmt = choose(*p, set, number, deflt);
    }
    errno = saved;
    string s = vformat(fmt.c_str(), ap);
    errno = saved;
    return s;
}

string dprintfToBuf(int set, int number, const char* deflt, ...) {
    va_list ap;
    va_start(ap, deflt);
    string s = vdprintfToBuf(set, number, deflt, ap);
    va_end(ap);
    return s;
}

void dprintfToBuf(string& out, uint64_t, int set, int number, const char* deflt, ...) {
    va_list ap;
    va_start(ap, deflt);
    out = vdprintfToBuf(set, number, deflt, ap);
    va_end(ap);
}

void dprintfToBuf(string& out, uint64_t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    out = vdprintfToBuf(0, 0, fmt, ap);
    va_end(ap);
}

int dprintf_flag_is_set(uint64_t flags) {
    if (!zv::dprintf_gate(flags)) return 0;
    Printer::Use p;
    return p->enabled(flags);
}

uint64_t dprintf_flags() {
    Printer::Use p;
    return p->flags();
}

void dprintf_set_flags(uint64_t flags) {
    Printer::Use p;
    p->set_flags(flags | D_ALWAYS);
}

void dprintf_clear() {
    {
        Printer::Use p;
        p->flushPrint();
    }
    Printer::setDefPrinter(nullptr);
}

const char* dprintf_command() { return command_name().c_str(); }
void dprintf_set_command(const char* name) { command_name() = name ? name : ""; }

char* NLS_Time_r(char* buf, long t) {
    time_t tt = t;
    struct tm tm;
    localtime_r(&tt, &tm);
    if (strftime(buf, 26, "%a %b %e %H:%M:%S %Y", &tm) == 0) buf[0] = '\0';
    return buf;
}
