// The system's text class: texts of up to 23 characters live in the object's
// 24-byte inline buffer, longer ones on the heap. Always NUL-terminated.
// Not thread-safe: the owner serialises access.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>

class string {
public:
    static constexpr int INLINE = 24;

    string() noexcept { buf_[0] = '\0'; }
    string(const char* s) { assign(s, s ? std::strlen(s) : 0); }
    string(const char* s, size_t n) { assign(s, n); }
    string(const string& o) { assign(o.ptr(), o.len_); }
    string(string&& o) noexcept { take(o); }
    explicit string(int v);
    explicit string(long v);
    explicit string(long long v);
    explicit string(unsigned v);
    explicit string(unsigned long v);
    ~string() { release(); }

    string& operator=(const string& o) {
        if (this != &o) assign(o.ptr(), o.len_);
        return *this;
    }
    string& operator=(string&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    string& operator=(const char* s) {
        assign(s, s ? std::strlen(s) : 0);
        return *this;
    }

    string& operator+=(const string& o) { return append(o.ptr(), o.len_); }
    string& operator+=(const char* s) { return append(s, s ? std::strlen(s) : 0); }
    string& operator+=(char c) { return append(&c, 1); }
    string& operator+=(int v) { return *this += string(v); }
    string& operator+=(long v) { return *this += string(v); }
    string& append(const char* s, size_t n);

    const char* c_str() const noexcept { return ptr(); }
    const char* data() const noexcept { return ptr(); }
    char* mutable_data() noexcept { return ptr(); }
    operator const char*() const noexcept { return ptr(); }
    int length() const noexcept { return static_cast<int>(len_); }
    int len() const noexcept { return static_cast<int>(len_); }
    size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    int capacity() const noexcept { return static_cast<int>(cap_); }
    bool on_heap() const noexcept { return cap_ >= INLINE; }
    char operator[](int i) const { return ptr()[i]; }

    void clear() { assign("", 0); }
    // Makes room for n characters; length unchanged.
    void reserve(size_t n);
    // Sets the length to n (n <= capacity), writing the terminator.
    void set_length(size_t n) {
        len_ = n;
        ptr()[n] = '\0';
    }

    // Cuts the text at the last occurrence of c (c and what follows go); no-op when absent.
    string& strtrunc(char c);
    // Cuts the text at the first occurrence of c.
    string& strcut(char c);
    // Copy of characters [start, start+n).
    string substr(int start, int n = -1) const;
    int find(char c, int from = 0) const;
    int rfind(char c) const;
    bool starts_with(const char* p) const { return std::strncmp(ptr(), p, std::strlen(p)) == 0; }
    // 1 when the whole text is an optionally signed decimal integer.
    int isint() const;
    int toint() const;
    long long tolong() const;
    string& to_lower();
    string& to_upper();
    // Right-pads (or cuts) to width w.
    string& margin(int w);

    // Formats like printf into a new text. The format must be a literal.
    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    friend bool operator==(const string& a, const string& b) {
        return a.len_ == b.len_ && std::memcmp(a.ptr(), b.ptr(), a.len_) == 0;
    }
    friend bool operator==(const string& a, const char* b) { return std::strcmp(a.ptr(), b ? b : "") == 0; }
    friend bool operator!=(const string& a, const string& b) { return !(a == b); }
    friend bool operator!=(const string& a, const char* b) { return !(a == b); }
    friend bool operator<(const string& a, const string& b) { return std::strcmp(a.ptr(), b.ptr()) < 0; }
    friend string operator+(const string& a, const string& b) {
        string r(a);
        r += b;
        return r;
    }
    friend string operator+(const string& a, const char* b) {
        string r(a);
        r += b;
        return r;
    }
    friend string operator+(const char* a, const string& b) {
        string r(a);
        r += b;
        return r;
    }

private:
    void assign(const char* s, size_t n);
    void release() noexcept {
        if (on_heap()) delete[] heap_;
        cap_ = INLINE - 1;
        len_ = 0;
        buf_[0] = '\0';
    }
    void take(string& o) noexcept;

    // The text: the inline buffer while the capacity is below INLINE, else the heap.
    char* ptr() const noexcept { return on_heap() ? heap_ : const_cast<char*>(buf_); }

    union {
        char buf_[INLINE];
        char* heap_;
    };
    uint32_t len_ = 0;
    uint32_t cap_ = INLINE - 1;  // characters that fit, terminator excluded
};

std::ostream& operator<<(std::ostream& os, const string& s);

// The foundation's text comparisons: null-safe strcmp and friends.
int strcmpx(const char* a, const char* b);
int strcasecmpx(const char* a, const char* b);
int strncmpx(const char* a, const char* b, size_t n);
char* strdupx(const char* s);
int strlenx(const char* s);
