/*
 * Fetches message texts from a catgets catalog, falling back to the caller's default when the
 * catalog has no such message or its text takes different printf arguments. Catalog::text reopens
 * the catalog when the generation counter shows that set_directory has run since the last open,
 * reads the message, and compares the two formats through parse, which reduces each to a Signature
 * of argument kinds by position. The directory setting and the counter are shared by the whole
 * process, while each Catalog has its own descriptor and path.
 */
#include "base/catalog.h"

#include <wchar.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

// Argument kinds as va_arg reads them; integers by size, so %ld and %lld agree
// on LP64 while %d and %ld do not.
enum Kind : char {
    // Zero, so a zero-initialised Signature starts with its positions unused.
    K_NONE = 0,
    K_INT4 = '4',
    K_INT8 = '8',
    K_DOUBLE = 'D',
    K_LDOUBLE = 'Q',
    K_STR = 's',
    K_WSTR = 'w',
    K_PTR = 'p',
    // Marks a length and conversion pair that parse refuses; it is never stored in a Signature.
    K_BAD = '!',
};

constexpr int kMaxArgs = 64;

struct Signature {
    char kinds[kMaxArgs + 1] = {};  // by position, 1-based; K_NONE when unused
    int count = 0;                  // highest position used
};

Kind int_kind(size_t bytes) { return bytes == 8 ? K_INT8 : K_INT4; }

// Moves p past the digits. The value stops growing at six digits, so a long run cannot overflow
// int, and put refuses such a position as far above kMaxArgs.
int read_number(const char*& p) {
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n < 100000) n = n * 10 + (*p - '0');
        ++p;
    }
    return n;
}

// Records kind k at position pos; false on overflow or a conflicting kind.
bool put(Signature& sig, int pos, Kind k) {
    if (pos < 1 || pos > kMaxArgs) return false;
    // A positional format may name one argument twice, but both uses must read it as the same
    // kind.
    if (sig.kinds[pos] != K_NONE && sig.kinds[pos] != k) return false;
    sig.kinds[pos] = k;
    if (pos > sig.count) sig.count = pos;
    return true;
}

// Parses the conversion fields of fmt into sig; false when fmt is malformed,
// mixes positional and sequential fields, or holds %n.
bool parse(const char* fmt, Signature& sig) {
    int next = 1;  // next sequential position
    int mode = 0;  // 0 unknown, 1 sequential, 2 positional
    // The first field that takes an argument fixes the mode; a later field of the other sort makes
    // parse fail.
    auto use_mode = [&mode](int m) {
        if (mode == 0) mode = m;
        return mode == m;
    };
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        // Optional "n$".
        int pos = 0;
        // Reads ahead on a copy: in "%05d" no '$' follows the digits, so p stays put and they are
        // read again as flag and width.
        const char* q = p;
        int n = read_number(q);
        if (*q == '$' && q != p) {
            if (n < 1 || !use_mode(2)) return false;
            pos = n;
            p = q + 1;
        }
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        // Width and precision, either of which may take an int argument.
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (*p != '.') break;
                ++p;
            }
            if (*p == '*') {
                ++p;
                const char* r = p;
                int wn = read_number(r);
                if (*r == '$' && r != p) {
                    if (!use_mode(2) || !put(sig, wn, K_INT4)) return false;
                    p = r + 1;
                } else {
                    // A '*' takes its position before the value it formats: "%*d" records an int
                    // at 1 for the width and another at 2.
                    if (!use_mode(1) || !put(sig, next++, K_INT4)) return false;
                }
            } else {
                // The digits of a fixed width or precision are skipped, since they do not affect
                // the arguments.
                read_number(p);
            }
        }
        // Length modifier.
        int len = 0;  // 0 none, 'H' hh, 'h', 'l', 'q' ll, 'L', 'j', 'z', 't'
        switch (*p) {
            case 'h':
                len = (p[1] == 'h') ? 'H' : 'h';
                p += (len == 'H') ? 2 : 1;
                break;
            case 'l':
                len = (p[1] == 'l') ? 'q' : 'l';
                p += (len == 'q') ? 2 : 1;
                break;
            case 'q':
            case 'L':
            case 'j':
            case 'z':
            case 'Z':
            case 't':
                len = (*p == 'Z') ? 'z' : *p;
                ++p;
                break;
            default:
                break;
        }
        Kind k = K_BAD;
        switch (*p) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                switch (len) {
                    case 'l':
                        k = int_kind(sizeof(long));
                        break;
                    case 'q':
                    case 'L':
                        k = int_kind(sizeof(long long));
                        break;
                    case 'j':
                        k = int_kind(sizeof(intmax_t));
                        break;
                    case 'z':
                        k = int_kind(sizeof(size_t));
                        break;
                    case 't':
                        k = int_kind(sizeof(ptrdiff_t));
                        break;
                    default:
                        // char and short arguments are promoted to int in a variadic call, so hh
                        // and h read the same as no modifier.
                        k = K_INT4;
                        break;
                }
                break;
            case 'c':
                k = (len == 0 || len == 'l') ? int_kind(len == 'l' ? sizeof(wint_t) : sizeof(int)) : K_BAD;
                break;
            case 'C':
                k = (len == 0) ? int_kind(sizeof(wint_t)) : K_BAD;
                break;
            case 's':
                k = (len == 0) ? K_STR : (len == 'l' ? K_WSTR : K_BAD);
                break;
            case 'S':
                k = (len == 0) ? K_WSTR : K_BAD;
                break;
            case 'p':
                k = (len == 0) ? K_PTR : K_BAD;
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                k = (len == 'L') ? K_LDOUBLE : (len == 0 || len == 'l') ? K_DOUBLE : K_BAD;
                break;
            case 'm':
                k = K_NONE;  // strerror(errno), takes no argument
                break;
            default:
                // Returning here at the terminator also keeps the loop's ++p from stepping past
                // the end of fmt.
                return false;  // %n, unknown conversions, a lone '%' at the end
        }
        if (k == K_BAD) return false;
        if (k == K_NONE) {
            // "%1$m" is refused, because the conversion has no argument to point at.
            if (pos != 0) return false;
            continue;
        }
        if (pos == 0) {
            if (!use_mode(1)) return false;
            pos = next++;
        }
        if (!put(sig, pos, k)) return false;
    }
    return true;
}

// Guards dir_setting. It is taken inside a Catalog's lock_ by open_locked, so code holding it must
// not go on to take lock_.
std::mutex g_dir_lock;
string& dir_setting() {
    // Never freed, so a look-up during static destruction still finds the string.
    static string* d = new string;
    return *d;
}
// Raised by each set_directory; a Catalog whose generation_ differs reopens at its next text call.
std::atomic<int> g_generation{0};

bool try_open(const string& path, nl_catd& catd) {
    if (path.empty()) return false;
    catd = catopen(path.c_str(), NL_CAT_LOCALE);
    return catd != reinterpret_cast<nl_catd>(-1);
}

}  // namespace

namespace zv {

// Tells whether fmt can replace ref with the same argument list. "%2$s %1$d" matches "%d %s",
// since both give an int at 1 and a string at 2. A lone "%2$s" does not: position 1 stays unused,
// and va_arg could not step over it correctly.
bool formats_match(const char* ref, const char* fmt) {
    if (!ref || !fmt) return false;
    Signature a, b;
    if (!parse(ref, a) || !parse(fmt, b)) return false;
    if (a.count != b.count) return false;
    return std::memcmp(a.kinds, b.kinds, sizeof a.kinds) == 0;
}

}  // namespace zv

Catalog::Catalog(const char* name) : name_(name) {}

Catalog::~Catalog() {
    if (catd_ != reinterpret_cast<nl_catd>(-1)) catclose(catd_);
}

Catalog& Catalog::main() {
    // Never destroyed: lines may be printed from other static destructors.
    static Catalog* c = new Catalog("zorv.cat");
    return *c;
}

// Changes the setting and the counter under one lock, so open_locked reads a matching pair.
// Nothing is reopened here; null clears the setting.
void Catalog::set_directory(const char* dir) {
    std::lock_guard<std::mutex> g(g_dir_lock);
    dir_setting() = dir ? dir : "";
    g_generation.fetch_add(1);
}

// The caller must hold lock_ exclusively, as this closes the descriptor that readers use. Places
// are tried in order: the set directory, ZORV_CATALOG_DIR, NLSPATH, then the built-in directories.
// If all fail, catd_ stays -1 and generation_ is still updated, so no new attempt follows until
// the next set_directory.
void Catalog::open_locked() {
    if (catd_ != reinterpret_cast<nl_catd>(-1)) catclose(catd_);
    catd_ = reinterpret_cast<nl_catd>(-1);
    path_.clear();
    string setting;
    {
        std::lock_guard<std::mutex> g(g_dir_lock);
        setting = dir_setting();
        generation_ = g_generation.load();
    }
    // A candidate without a directory stays empty, and try_open passes over it.
    string candidates[2];
    if (!setting.empty()) candidates[0] = setting + "/" + name_;
    const char* env = std::getenv("ZORV_CATALOG_DIR");
    if (env && *env) candidates[1] = string(env) + "/" + name_;
    for (const string& c : candidates) {
        if (try_open(c, catd_)) {
            path_ = c;
            return;
        }
    }
    const char* nlspath = std::getenv("NLSPATH");
    if (nlspath && *nlspath) {
        // The bare name makes catopen search NLSPATH. The file it picks is not reported, so path_
        // stays empty.
        catd_ = catopen(name_.c_str(), NL_CAT_LOCALE);
        if (catd_ != reinterpret_cast<nl_catd>(-1)) return;
    }
    string built = string(ZV_CATALOG_DIR) + "/" + name_;
    if (try_open(built, catd_)) {
        path_ = built;
        return;
    }
#ifdef ZV_INSTALLED_CATALOG_DIR
    string installed = string(ZV_INSTALLED_CATALOG_DIR) + "/" + name_;
    if (try_open(installed, catd_)) path_ = installed;
#endif
}

string Catalog::text(int set, int number, const char* deflt) {
    // Opening a catalog can change errno, which the caller may still want to print, for instance
    // through %m.
    int saved = errno;
    int gen = g_generation.load();
    std::shared_lock<std::shared_mutex> r(lock_);
    if (generation_ != gen) {
        // A shared lock cannot be upgraded, so it is released before the exclusive one is taken.
        // Another thread may reopen the catalog in between, hence the second test.
        r.unlock();
        {
            std::unique_lock<std::shared_mutex> w(lock_);
            if (generation_ != gen) open_locked();
        }
        r.lock();
    }
    string out;
    const char* found = nullptr;
    // The pointer refers to the catalog's own storage, so the shared lock must be held until the
    // text is in out; a reopen would close the catalog.
    if (catd_ != reinterpret_cast<nl_catd>(-1)) found = catgets(catd_, set, number, nullptr);
    if (found && zv::formats_match(deflt, found))
        out = found;
    else
        out = deflt;
    errno = saved;
    return out;
}

int Catalog::available() {
    // Called only for its side effect of opening the catalog if the setting has changed; the text
    // is discarded.
    text(1, 1, "");
    std::shared_lock<std::shared_mutex> r(lock_);
    return catd_ != reinterpret_cast<nl_catd>(-1);
}

string Catalog::path() {
    // Brings path_ up to date first. The result is empty when no catalog is open or NLSPATH
    // supplied it.
    text(1, 1, "");
    std::shared_lock<std::shared_mutex> r(lock_);
    return path_;
}
