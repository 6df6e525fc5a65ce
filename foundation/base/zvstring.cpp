/*
 * Implements the text class on one 24-byte object that is either an inline buffer or a heap
 * record, told apart by the top bit of the last byte. Growth goes through assign or reserve, which
 * switch to the heap when the inline room is too small; set_length then records the length and
 * writes the terminator. Cutting a text or assigning a shorter one keeps the heap buffer, so a
 * text does not move back inline.
 */
#include "base/zvstring.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ostream>

string::string(int v) {
    init();
    char b[24];
    int n = std::snprintf(b, sizeof b, "%d", v);
    assign(b, n);
}
string::string(long v) {
    init();
    char b[24];
    int n = std::snprintf(b, sizeof b, "%ld", v);
    assign(b, n);
}
string::string(long long v) {
    init();
    // The longest 64-bit value, -9223372036854775808, needs 20 characters and the terminator, so
    // 24 bytes are enough.
    char b[24];
    int n = std::snprintf(b, sizeof b, "%lld", v);
    assign(b, n);
}
string::string(unsigned v) {
    init();
    char b[24];
    int n = std::snprintf(b, sizeof b, "%u", v);
    assign(b, n);
}
string::string(unsigned long v) {
    init();
    char b[24];
    int n = std::snprintf(b, sizeof b, "%lu", v);
    assign(b, n);
}

void string::set_length(size_t n) {
    if (on_heap()) {
        h_.len = static_cast<uint32_t>(n);
        h_.ptr[n] = '\0';
    } else {
        buf_[n] = '\0';
        // Length 5 stores 18; length 23 stores 0, which doubles as the terminator. The value never
        // exceeds 23, so the HEAP bit stays clear.
        buf_[INLINE - 1] = static_cast<char>(INLINE - 1 - n);
    }
}

void string::reserve(size_t n) {
    size_t have = cap();
    if (n <= have) return;
    // At least doubling keeps repeated appends cheap: an inline text asked for 24 characters gets
    // room for 46.
    size_t ncap = have * 2 > n ? have * 2 : n;
    size_t l = size();
    char* p = new char[ncap + 1];
    // The copy comes before any h_ field is set, because h_ shares its bytes with the inline text.
    std::memcpy(p, ptr(), l + 1);
    if (on_heap()) delete[] h_.ptr;
    h_.ptr = p;
    h_.len = static_cast<uint32_t>(l);
    h_.cap = static_cast<uint32_t>(ncap);
    h_.tag = HEAP;
}

void string::assign(const char* s, size_t n) {
    if (n > cap()) {
        // s may lie in the old buffer: copy before letting it go.
        char* p = new char[n + 1];
        if (n) std::memcpy(p, s, n);
        if (on_heap()) delete[] h_.ptr;
        h_.ptr = p;
        h_.cap = static_cast<uint32_t>(n);
        h_.tag = HEAP;
    } else if (n) {
        // memmove, since s may overlap the text being replaced.
        std::memmove(ptr(), s, n);
    }
    set_length(n);
}

string& string::append(const char* s, size_t n) {
    if (!n) return *this;
    size_t l = size();
    if (l + n > cap()) {
        // s may point into our own buffer: copy through reserve carefully
        size_t off = (s >= ptr() && s <= ptr() + l) ? static_cast<size_t>(s - ptr()) : SIZE_MAX;
        reserve(l + n);
        if (off != SIZE_MAX) s = ptr() + off;
    }
    std::memmove(ptr() + l, s, n);
    set_length(l + n);
    return *this;
}

void string::take(string& o) noexcept {
    // Copies either form byte for byte and frees nothing, so this object must not own a heap
    // buffer on entry. Resetting o leaves a single owner.
    std::memcpy(buf_, o.buf_, INLINE);
    o.init();
}

string& string::strtrunc(char c) {
    int i = rfind(c);
    // The index of c becomes the length: "a.b.c" cut at '.' gives "a.b".
    if (i >= 0) set_length(i);
    return *this;
}

string& string::strcut(char c) {
    int i = find(c);
    if (i >= 0) set_length(i);
    return *this;
}

string string::substr(int start, int n) const {
    if (start < 0) start = 0;
    if (start > length()) return string();
    // A negative or too large n means up to the end: "hello" with start 3 and n 10 gives "lo".
    if (n < 0 || start + n > length()) n = length() - start;
    return string(ptr() + start, n);
}

int string::find(char c, int from) const {
    if (from < 0 || from > length()) return -1;
    const char* p = static_cast<const char*>(std::memchr(ptr() + from, c, size() - from));
    return p ? static_cast<int>(p - ptr()) : -1;
}

int string::rfind(char c) const {
    // i runs one above the index, so the unsigned counter can stop at 0.
    for (size_t i = size(); i > 0; --i)
        if (ptr()[i - 1] == c) return static_cast<int>(i - 1);
    return -1;
}

int string::isint() const {
    const char* p = ptr();
    if (*p == '+' || *p == '-') ++p;
    // An empty text or a lone sign is not a number.
    if (!*p) return 0;
    for (; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

// Leading blanks are skipped and reading stops at the first non-digit: "12ab" gives 12, "ab" gives
// 0.
int string::toint() const { return static_cast<int>(std::strtol(ptr(), nullptr, 10)); }
long long string::tolong() const { return std::strtoll(ptr(), nullptr, 10); }

string& string::to_lower() {
    for (size_t i = 0, l = size(); i < l; ++i)
        ptr()[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ptr()[i])));
    return *this;
}

string& string::to_upper() {
    for (size_t i = 0, l = size(); i < l; ++i)
        ptr()[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(ptr()[i])));
    return *this;
}

string& string::margin(int w) {
    if (w < 0) return *this;
    size_t n = static_cast<size_t>(w);
    size_t l = size();
    if (l > n) {
        set_length(n);
        return *this;
    }
    reserve(n);
    std::memset(ptr() + l, ' ', n - l);
    // The padding overwrote the old terminator; this writes the new one.
    set_length(n);
    return *this;
}

string string::format(const char* fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the full length even when it cuts the output, so up to 255 characters are
    // done here and longer ones get a second pass.
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return string();
    if (static_cast<size_t>(n) < sizeof small) return string(small, n);
    string r;
    r.reserve(n);
    // The first pass used up ap, so the arguments are started again.
    va_start(ap, fmt);
    std::vsnprintf(r.ptr(), n + 1, fmt, ap);
    va_end(ap);
    r.h_.len = static_cast<uint32_t>(n);  // on the heap: n is 256 or more
    return r;
}

std::ostream& operator<<(std::ostream& os, const string& s) { return os.write(s.c_str(), s.length()); }

// Null counts as an empty text in these comparisons, so null equals "".
int strcmpx(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }
int strcasecmpx(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }
int strncmpx(const char* a, const char* b, size_t n) { return std::strncmp(a ? a : "", b ? b : "", n); }
int strlenx(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
char* strdupx(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    // Comes from malloc, so the caller releases it with free, not delete[].
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p) std::memcpy(p, s, n + 1);
    return p;
}
// At this size the heap record's tag falls on the last byte of buf_, which on_heap tests.
static_assert(sizeof(string) == 24, "a text is three words");
