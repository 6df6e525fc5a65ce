/*
 * Turns a diagnostic call into one finished text, which goes to the default printer or back to the
 * caller as a string. The variadic forms only collect arguments; vdprintfx asks the printer
 * whether the flags are printed or buffered, picks the format, formats, and escapes line breaks
 * brought in by arguments. Printer::Use holds the default printer's shared lock for as long as it
 * lives, so it must be gone before the default is replaced.
 */
#include "base/dprintf.h"

#include <printf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "base/catalog.h"

// The functions behind the macro.
#undef dprintfx

namespace {

string& command_name() {
    // Allocated on first use and never destroyed, so static constructors and destructors can still
    // read the name.
    static string* s = new string("zorv");
    return *s;
}

string vformat(const char* fmt, va_list ap) {
    char small[512];
    va_list cp;
    // The first pass uses up its list, and a long text needs a second pass over the same
    // arguments, hence the copy.
    va_copy(cp, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    if (n < 0) return string();
    // The buffer must also hold the NUL: 511 characters still fit, 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof small) return string(small, n);
    string r;
    r.reserve(n);
    std::vsnprintf(r.mutable_data(), n + 1, fmt, ap);
    r.set_length(n);
    return r;
}

// Whether a text argument of the call holds a line break (a peer's or the spool's text
// that would otherwise start a forged log line). A string conversion with a precision
// may name a buffer without its NUL: such a format counts as carrying one.
bool argsCarryLineBreaks(const char* fmt, va_list ap) {
    for (const char* p = std::strchr(fmt, '%'); p; p = std::strchr(p + 1, '%')) {
        const char* q = p + 1;
        while (*q && !std::strchr("diouxXeEfFgGaAcspnm%", *q)) ++q;
        if (*q == 's' && std::memchr(p, '.', q - p)) return true;
        if (!*q) break;
        // Going on from the conversion letter makes "%%" count as one field, so its second sign
        // never starts another.
        p = q;
    }
    int types[64];
    size_t n = parse_printf_format(fmt, 64, types);
    // The return value counts all arguments, even those beyond the 64 stored; types that were not
    // recorded cannot be walked, so the answer is the cautious one.
    if (n > 64) return true;
    bool found = false;
    va_list cp;
    va_copy(cp, ap);
    for (size_t i = 0; i < n; ++i) {
        int t = types[i];
        if (t & PA_FLAG_PTR) {
            (void)va_arg(cp, void*);
            continue;
        }
        // Each argument must be fetched with its promoted type, even when its value is ignored, or
        // the later strings would be read from the wrong place.
        switch (t & ~PA_FLAG_MASK) {
            case PA_INT:
                if (t & PA_FLAG_LONG_LONG)
                    (void)va_arg(cp, long long);
                else if (t & PA_FLAG_LONG)
                    (void)va_arg(cp, long);
                else
                    (void)va_arg(cp, int);
                break;
            case PA_CHAR:
                (void)va_arg(cp, int);
                break;
            case PA_WCHAR:
                (void)va_arg(cp, wint_t);
                break;
            case PA_STRING: {
                const char* str = va_arg(cp, const char*);
                if (str && std::strchr(str, '\n')) found = true;
                break;
            }
            case PA_WSTRING:
                (void)va_arg(cp, const wchar_t*);
                break;
            case PA_POINTER:
                (void)va_arg(cp, void*);
                break;
            case PA_FLOAT:
            case PA_DOUBLE:
                if (t & PA_FLAG_LONG_DOUBLE)
                    (void)va_arg(cp, long double);
                else
                    (void)va_arg(cp, double);
                break;
            default:
                // An argument of unknown type cannot be stepped over.
                va_end(cp);
                return true;
        }
        if (found) break;
    }
    va_end(cp);
    return found;
}

// Line breaks inside a line become a backslash and "n"; a last one ends the line.
void escapeInnerLineBreaks(string& s) {
    size_t n = s.size();
    if (n == 0) return;
    // Index of the closing line break, or n without one: "a\nb\n" has n = 4 and last = 3, so only
    // the break at 1 is escaped.
    size_t last = s.c_str()[n - 1] == '\n' ? n - 1 : n;
    if (!std::memchr(s.c_str(), '\n', last)) return;
    string out;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        char c = s.c_str()[i];
        if (c == '\n' && i != last)
            out += "\\n";
        else
            out += c;
    }
    s = out;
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
    string f = set > 0 ? choose(*p, set, number, fmt) : string();
    const char* use = set > 0 ? f.c_str() : fmt;
    va_list cp;
    va_copy(cp, ap);
    string s = vformat(use, ap);
    // The cheap search leaves out the final character, so ordinary one-line messages never have
    // their arguments walked. A format's own inner breaks stay unless an argument may carry one
    // too; then all inner ones are escaped.
    if (std::memchr(s.c_str(), '\n', s.size() ? s.size() - 1 : 0) && argsCarryLineBreaks(use, cp))
        escapeInnerLineBreaks(s);
    va_end(cp);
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
    // The lookup may change errno, which a "%m" in the format still has to read.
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
    // Set 0 bypasses the catalogue.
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
        // The inner scope drops the shared lock first; setDefPrinter takes the same lock
        // exclusively and would otherwise deadlock.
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
    // On a result of 0 the buffer's contents are unspecified, so it is made an empty string.
    if (strftime(buf, 26, "%a %b %e %H:%M:%S %Y", &tm) == 0) buf[0] = '\0';
    return buf;
}
