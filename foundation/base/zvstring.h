// The system's text class: texts of up to 23 characters live in the object's own
// 24 bytes, longer ones on the heap. Always NUL-terminated.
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

    string() noexcept { init(); }
    string(const char* s) {
        init();
        assign(s, s ? std::strlen(s) : 0);
    }
    string(const char* s, size_t n) {
        init();
        assign(s, n);
    }
    string(const string& o) {
        init();
        assign(o.ptr(), o.size());
    }
    string(string&& o) noexcept { take(o); }
    explicit string(int v);
    explicit string(long v);
    explicit string(long long v);
    explicit string(unsigned v);
    explicit string(unsigned long v);
    ~string() { release(); }

    string& operator=(const string& o) {
        if (this != &o) assign(o.ptr(), o.size());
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

    string& operator+=(const string& o) { return append(o.ptr(), o.size()); }
    string& operator+=(const char* s) { return append(s, s ? std::strlen(s) : 0); }
    string& operator+=(char c) { return append(&c, 1); }
    string& operator+=(int v) { return *this += string(v); }
    string& operator+=(long v) { return *this += string(v); }
    string& append(const char* s, size_t n);

    const char* c_str() const noexcept { return ptr(); }
    const char* data() const noexcept { return ptr(); }
    char* mutable_data() noexcept { return ptr(); }
    operator const char*() const noexcept { return ptr(); }
    int length() const noexcept { return static_cast<int>(size()); }
    int len() const noexcept { return static_cast<int>(size()); }
    size_t size() const noexcept {
        return on_heap() ? h_.len : INLINE - 1 - static_cast<unsigned char>(buf_[INLINE - 1]);
    }
    bool empty() const noexcept { return size() == 0; }
    int capacity() const noexcept { return static_cast<int>(cap()); }
    bool on_heap() const noexcept { return (static_cast<unsigned char>(buf_[INLINE - 1]) & HEAP) != 0; }
    char operator[](int i) const { return ptr()[i]; }

    void clear() { assign("", 0); }
    // Makes room for n characters; length unchanged.
    void reserve(size_t n);
    // Sets the length to n (n <= capacity), writing the terminator.
    void set_length(size_t n);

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
        return a.size() == b.size() && std::memcmp(a.ptr(), b.ptr(), a.size()) == 0;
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
    // Tag bit of the last byte: the text is on the heap.
    static constexpr unsigned char HEAP = 0x80;
    struct Heap {
        char* ptr;
        uint32_t len;
        uint32_t cap;  // characters that fit, terminator excluded
        char pad[7];
        unsigned char tag;  // HEAP
    };

    // Empty, inline.
    void init() noexcept {
        buf_[0] = '\0';
        buf_[INLINE - 1] = INLINE - 1;
    }
    size_t cap() const noexcept { return on_heap() ? h_.cap : INLINE - 1; }
    void assign(const char* s, size_t n);
    void release() noexcept {
        if (on_heap()) delete[] h_.ptr;
        init();
    }
    void take(string& o) noexcept;

    // The text: the inline buffer, else the heap.
    char* ptr() const noexcept { return on_heap() ? h_.ptr : const_cast<char*>(buf_); }

    // Inline: the text, and in the last byte the room left (INLINE - 1 - length), so
    // a full buffer's last byte is its terminator. Heap: h_, its last byte HEAP.
    union {
        char buf_[INLINE];
        Heap h_;
    };
};

std::ostream& operator<<(std::ostream& os, const string& s);

// The foundation's text comparisons: null-safe strcmp and friends.
int strcmpx(const char* a, const char* b);
int strcasecmpx(const char* a, const char* b);
int strncmpx(const char* a, const char* b, size_t n);
char* strdupx(const char* s);
int strlenx(const char* s);
