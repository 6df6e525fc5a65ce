/*
 * Builds error objects whose text is formatted once, at construction, and links each to the error
 * that caused it. The explain methods walk those links from newest to oldest, either joining the
 * texts or sending them to dprintfx one by one. Two free functions work without the chain:
 * zv_except reports and aborts, VORNErrorLog writes a syslog record and returns.
 */
#include "base/zverror.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/dprintf.h"

ZvError::ZvError(uint64_t flags, int severity, ZvError* previous, int set, int number, const char* deflt, ...)
    : flags_(flags), severity_(severity), previous_(previous), set_(set), number_(number) {
    va_list ap;
    va_start(ap, deflt);
    text_ = vdprintfToBuf(set, number, deflt ? deflt : "", ap);
    va_end(ap);
}

ZvError::ZvError(uint64_t flags, int severity, ZvError* previous, const char* fmt, ...)
    : flags_(flags), severity_(severity), previous_(previous), set_(0), number_(0) {
    va_list ap;
    va_start(ap, fmt);
    text_ = vdprintfToBuf(0, 0, fmt ? fmt : "", ap);
    va_end(ap);
}

ZvError::ZvError(ZvError&& other) noexcept
    : flags_(other.flags_),
      severity_(other.severity_),
      previous_(other.previous_),
      set_(other.set_),
      number_(other.number_),
      text_(std::move(other.text_)) {
    // Both objects would otherwise own, and later delete, the same chain.
    other.previous_ = nullptr;
}

ZvError::~ZvError() {
    // Iterative, so a long chain cannot exhaust the stack.
    ZvError* p = previous_;
    while (p) {
        ZvError* next = p->previous_;
        // The link is cut before the delete, so the destructor that runs for p finds no chain and
        // does not recurse.
        p->previous_ = nullptr;
        delete p;
        p = next;
    }
}

ZvError* ZvError::release_previous() {
    ZvError* p = previous_;
    previous_ = nullptr;
    return p;
}

string ZvError::explain() const {
    string out;
    for (const ZvError* e = this; e; e = e->previous_) {
        out += e->text_;
        // An error with an empty text still yields a line of its own, a bare newline.
        if (e->text_.empty() || e->text_[e->text_.length() - 1] != '\n') out += '\n';
    }
    return out;
}

void ZvError::explain(uint64_t level) const {
    for (const ZvError* e = this; e; e = e->previous_) {
        const string& t = e->text_;
        bool nl = !t.empty() && t[t.length() - 1] == '\n';
        // The text goes in as an argument, never as the format, so a '%' in it prints as it
        // stands.
        dprintfx(level, nl ? "%s" : "%s\n", t.c_str());
    }
}

void ZvError::explain(const ZvError* e, uint64_t level) {
    if (e) e->explain(level);
}

void zv_except(const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string msg = vdprintfToBuf(0, 0, fmt ? fmt : "", ap);
    va_end(ap);
    if (msg.empty() || msg[msg.length() - 1] != '\n') msg += '\n';
    string full =
        string::format("%s: Fatal error at %s, line %d: %s", dprintf_command(), file, line, msg.c_str());
    bool to_stderr = true;
    {
        // The inner block ends the hold on the default printer before the direct write and the
        // abort.
        Printer::Use p;
        if (p->enabled(D_ALWAYS)) {
            p->print(full.c_str(), full.size());
            p->flushPrint();
            // The direct write is skipped only when the printer's own stream is stderr, so the
            // message does not appear there twice. A printer without D_ALWAYS leaves to_stderr
            // true.
            to_stderr = p->output() == nullptr || p->output()->get_fp() != stderr;
        }
    }
    if (to_stderr) {
        size_t off = 0;
        while (off < full.size()) {
            // A write may accept part of the text, so off moves by what was taken; an error or
            // zero ends the loop and the abort follows.
            ssize_t w = ::write(2, full.c_str() + off, full.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
    }
    std::abort();
}

void VORNErrorLog(int code, const char* source, int line, const char* revision, const char* fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    string text = vdprintfToBuf(0, 0, fmt ? fmt : "", ap);
    va_end(ap);
    string clean;
    for (int i = 0; i < text.length(); ++i) {
        // Unsigned, so bytes from 0x80 up do not compare as negative and pass unchanged; a newline
        // becomes a blank.
        unsigned char c = static_cast<unsigned char>(text[i]);
        clean += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    openlog(dprintf_command(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "%s (%d %s:%d %s)", clean.c_str(), code, source ? source : "", line,
           revision ? revision : "");
    // The caller can still read the errno it had before logging.
    errno = saved;
}
