/*
 * Turns argument words into result arrays, lays out listing cells, and sends text to standard
 * output and standard error. ZvGetOpt splits argv into letters with their words; the parsers that
 * take a cursor read such word lists and leave the cursor at the first word they did not take.
 * Output gathers in one buffer that only outFlush writes, and errPrintf flushes it first so that
 * both streams keep their order. Capture, hold, catalog use and return code are process-wide
 * variables without locks, so this code expects one thread.
 */
#include "command/CommandHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/catalog.h"
#include "base/dprintf.h"
#include "command/CommandLine.h"
#include "frame/ManagerRecord.h"
#include "model/Cluster.h"

const char* MyName = "command";
int W_option = 0;
int Cmd_Debug = 0;

namespace {
int g_rc = 0;
int g_useCatalog = 1;
int g_hold = 0;
std::string g_out;
std::string* g_outCapture = nullptr;
std::string* g_errCapture = nullptr;

void outOfMemoryMessage() { errPrintf(1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName); }

// Words at the cursor (up to a '-' word) copied into a result array.
char** collectWords(char*** cursor, int* count, bool hosts) {
    if (count) *count = 0;
    // With no words left the result is null, but at a '-' word it is an empty array, which the
    // caller must free too.
    if (!cursor || !*cursor || !**cursor) return nullptr;
    int capacity = kResultFirst;
    char** out = static_cast<char**>(std::calloc(static_cast<size_t>(capacity) + 1, sizeof(char*)));
    if (!out) {
        outOfMemoryMessage();
        return nullptr;
    }
    int n = 0;
    char** at = *cursor;
    for (; *at && (*at)[0] != '-'; ++at) {
        // Grown before the store, so the slot after the last word stays null. When memory runs
        // out, the words so far are returned and the cursor stays on the first one not taken.
        if (!growResultArray(out, capacity, n)) {
            outOfMemoryMessage();
            break;
        }
        string word = hosts ? formFullHostname(*at) : string(*at);
        out[n++] = strdup(word.c_str());
    }
    *cursor = at;
    if (count) *count = n;
    return out;
}
}  // namespace

// Makes index a usable slot. The block holds capacity + 1 pointers and the new part is zeroed, so
// an array filled in order always ends in a null. On failure the old array and capacity stay
// valid.
bool growResultArray(char**& array, int& capacity, int index) {
    if (index < capacity) return true;
    int grown = capacity + kResultGrowth;
    void* p = std::realloc(array, (static_cast<size_t>(grown) + 1) * sizeof(char*));
    if (!p) return false;
    array = static_cast<char**>(p);
    std::memset(array + capacity, 0,
                (static_cast<size_t>(grown) + 1 - static_cast<size_t>(capacity)) * sizeof(char*));
    capacity = grown;
    return true;
}

char** GetStrings2(char*** cursor, int* count) { return collectWords(cursor, count, false); }
char** GetHosts2(char*** cursor, int* count) { return collectWords(cursor, count, true); }

// Splits from the right, since host names contain dots. "n1.site.12" gives host "n1.site", job 12
// and step -1, because "site" is not a number; "n1.site.12.3" gives job 12 and step 3. Returns 0
// for a malformed text or for job 0; in the latter case host is already allocated and the caller
// must free it.
int ConvertToProcId(const char* text, int* job, int* step, char** host) {
    if (!text || !*text) return 0;
    std::string t(text);
    auto number = [](const std::string& s, int& v) {
        // At most 9 digits, so the largest value, 999999999, fits in an int.
        if (s.empty() || s.size() > 9) return false;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = std::atoi(s.c_str());
        return true;
    };
    size_t last = t.rfind('.');
    if (last == std::string::npos || last == 0) return 0;
    int a = 0, b = 0;
    if (!number(t.substr(last + 1), a)) return 0;
    size_t prev = t.rfind('.', last - 1);
    // host.job.step when the field before the last is a number too and a host is left.
    if (prev != std::string::npos && prev > 0 && number(t.substr(prev + 1, last - prev - 1), b)) {
        *job = b;
        *step = a;
        *host = strdup(t.substr(0, prev).c_str());
    } else {
        *job = a;
        *step = -1;
        *host = strdup(t.substr(0, last).c_str());
    }
    return *job > 0 ? 1 : 0;
}

void freeProcs(PROC_ID* procs) {
    if (!procs) return;
    for (PROC_ID* p = procs; p->job_number; ++p) std::free(p->host);
    std::free(procs);
}

namespace {
// With stopAtDash the list ends at a '-' word and an '@' suffix is cut off in the caller's own,
// writable word; without it each word up to the null must be a job or step. An empty list succeeds
// with a zeroed array. One bad word discards the whole list, leaves the cursor unmoved and returns
// 0.
int procs(char*** cursor, PROC_ID** out, int* count, bool stopAtDash) {
    if (count) *count = 0;
    *out = nullptr;
    int capacity = kResultFirst;
    PROC_ID* a = static_cast<PROC_ID*>(std::calloc(static_cast<size_t>(capacity) + 1, sizeof(PROC_ID)));
    if (!a) {
        outOfMemoryMessage();
        return 0;
    }
    char** at = cursor ? *cursor : nullptr;
    if (!at || !*at || (stopAtDash && (*at)[0] == '-')) {
        *out = a;
        return 1;
    }
    int n = 0;
    for (; *at && !(stopAtDash && (*at)[0] == '-'); ++at) {
        if (n == capacity) {
            int grown = capacity + kResultGrowth;
            void* p = std::realloc(a, (static_cast<size_t>(grown) + 1) * sizeof(PROC_ID));
            if (!p) {
                outOfMemoryMessage();
                break;
            }
            a = static_cast<PROC_ID*>(p);
            std::memset(a + capacity, 0,
                        (static_cast<size_t>(grown) + 1 - static_cast<size_t>(capacity)) * sizeof(PROC_ID));
            capacity = grown;
        }
        if (stopAtDash)
            if (char* atSign = std::strchr(*at, '@')) *atSign = '\0';
        PROC_ID& p = a[n];
        if (!ConvertToProcId(*at, &p.job_number, &p.step_number, &p.host)) {
            std::free(p.host);
            // The zeroed entry ends the list for freeProcs below, which then frees just the hosts
            // before it.
            p = PROC_ID{0, 0, nullptr};
            errPrintf(12, 8,
                      "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
                      "Zorvane job "
                      "or job step.\n",
                      MyName, *at);
            freeProcs(a);
            return 0;
        }
        ++n;
    }
    *cursor = at;
    if (count) *count = n;
    *out = a;
    return 1;
}
}  // namespace

int GetProcs2(char*** cursor, PROC_ID** out, int* count) { return procs(cursor, out, count, true); }
int GetProcs(char*** cursor, PROC_ID** out) { return procs(cursor, out, nullptr, false); }

// Splits the list by step number: -1 goes to jobs as "host.job", the others to steps as
// "host.job.step". On 1 the caller owns both arrays; on 0 both pointers are null.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* procs, int* nsteps, int* njobs) {
    *steps = nullptr;
    *jobs = nullptr;
    if (nsteps) *nsteps = 0;
    if (njobs) *njobs = 0;
    if (!procs || procs[0].job_number == 0) return 0;
    int scap = kResultFirst, jcap = kResultFirst, si = 0, ji = 0;
    char** s = static_cast<char**>(std::calloc(static_cast<size_t>(scap) + 1, sizeof(char*)));
    char** j = static_cast<char**>(std::calloc(static_cast<size_t>(jcap) + 1, sizeof(char*)));
    if (!s || !j) {
        std::free(s);
        std::free(j);
        outOfMemoryMessage();
        return 0;
    }
    for (PROC_ID* p = procs;; ++p) {
        if (!growResultArray(s, scap, si) || !growResultArray(j, jcap, ji)) {
            freeStrings(s);
            freeStrings(j);
            outOfMemoryMessage();
            return 0;
        }
        if (p->job_number == 0) break;
        // Entries that fail these tests are left out without a message. The host limit makes the
        // text fit b: 255 characters, two dots, two numbers of up to 10 digits and the null come
        // to 278.
        if (p->job_number < 0 || !p->host || std::strlen(p->host) > 255 || p->step_number < -1) continue;
        char b[512];
        if (p->step_number == -1) {
            std::snprintf(b, sizeof b, "%s.%d", p->host, p->job_number);
            j[ji++] = strdup(b);
        } else {
            std::snprintf(b, sizeof b, "%s.%d.%d", p->host, p->job_number, p->step_number);
            s[si++] = strdup(b);
        }
    }
    *steps = s;
    *jobs = j;
    if (nsteps) *nsteps = si;
    if (njobs) *njobs = ji;
    return 1;
}

void GetClusters(char*** cursor, ZvCluster* cluster, std::vector<string>& names) {
    if (!cursor || !*cursor) return;
    auto add = [&names](const string& n) {
        for (const string& have : names)
            if (have == n) return;
        names.push_back(n);
    };
    char** at = *cursor;
    for (; *at && (*at)[0] != '-'; ++at) {
        const char* b = *at;
        const char* e = b + std::strlen(b);
        while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
        string word(b, static_cast<size_t>(e - b));
        if (word == "any") {
            errPrintf(0, 0, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
                      word.c_str());
            std::exit(1);
        }
        if (!(word == "all")) {
            add(word);
            continue;
        }
        // "all" adds the local cluster, then the remote ones that have both inbound and outbound
        // schedds. Without a multicluster it adds nothing.
        ZvMCluster* local = cluster && cluster->multicluster ? cluster->getMCluster() : nullptr;
        if (!local) continue;
        add(local->name);
        for (ZvMCluster* r : local->remoteClusters()) {
            ZvMClusterUsage u = r->usage();
            if (!u.inbound_schedds.empty() && !u.outbound_schedds.empty()) add(r->name);
        }
        local->rel_ref("void GetClusters(char**&, ZvCluster*, SimpleVector<string>&)");
    }
    *cursor = at;
}

// Hands check the text after each '%' with the flags found before it, so that it can spot
// duplicates. A bad word is reported and its flag still stored, and the loop goes on so that one
// run reports them all; the result is then -1. No words at all give -1 too, while a first word
// without '%' gives 0 and an empty list.
int GetUserFormatList(char*** cursor, std::vector<int>& flags, int* count, CheckUserFormatFn check) {
    *count = 0;
    flags.clear();
    if (!cursor || !*cursor || !**cursor) return -1;
    bool failed = false;
    char** at = *cursor;
    for (; *at && (*at)[0] == '%'; ++at) {
        int flag = 0;
        int rc = check(*at + 1, flags.data(), static_cast<int>(flags.size()), &flag);
        flags.push_back(flag);
        if (rc == -1) {
            errPrintf(
                15, 88,
                "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                MyName);
            failed = true;
        } else if (rc == -2) {
            errPrintf(
                15, 85,
                "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                MyName);
            failed = true;
        }
    }
    *cursor = at;
    *count = static_cast<int>(flags.size());
    return failed ? -1 : 0;
}

void set_disp_rec(DISPLAY_RECORD& r, const char* title, int set, int number, int width) {
    r.title = title;
    r.set = set;
    r.number = number;
    r.width = width;
}

// Only widens, and keeps the sign, which print_with_width reads as the kind of width: -8 with n 12
// becomes -12, and 8 with n 5 stays 8.
void resize_disp_rec(DISPLAY_RECORD& r, int n) {
    int magnitude = n < 0 ? -n : n;
    int w = r.width < 0 ? -r.width : r.width;
    if (magnitude > w) w = magnitude;
    r.width = r.width < 0 ? -w : w;
}

void resize_disp_rec(DISPLAY_RECORD& r, const char* text) {
    resize_disp_rec(r, static_cast<int>(text ? std::strlen(text) : 0));
}

// A positive width is exact, a negative one a minimum, and 0 leaves the value as it is. "abcdefg"
// gives "abcde" at 5 but stays whole at -5; "abc" at 5 with right set gets two blanks before it.
// out is replaced, not appended to.
void print_with_width(std::string& out, const DISPLAY_RECORD& r, const char* value, int right) {
    const char* v = value ? value : "";
    size_t len = std::strlen(v);
    out.clear();
    if (r.width > 0) {
        size_t w = static_cast<size_t>(r.width);
        if (len > w) len = w;
        if (right) out.append(w - len, ' ');
        out.append(v, len);
        if (!right) out.append(w - len, ' ');
    } else if (r.width < 0) {
        size_t w = static_cast<size_t>(-r.width);
        size_t pad = len < w ? w - len : 0;
        if (right) out.append(pad, ' ');
        out.append(v, len);
        if (!right) out.append(pad, ' ');
    } else {
        out.append(v, len);
    }
}

void print_separator(std::string& out, const DISPLAY_RECORD& r, const char* piece) {
    int n = r.width < 0 ? -r.width : r.width;
    if (n < 1) n = 1;
    out.clear();
    for (int i = 0; i < n; ++i) out += piece;
}

// Changes r: the column grows to fit the catalog's title, so headers must be made before the rows
// for the two to line up.
void header_cell(std::string& out, DISPLAY_RECORD& r) {
    const char* title = catalogText(r.set, r.number, r.title);
    resize_disp_rec(r, title);
    print_with_width(out, r, title, 0);
}

// The smaller of a and b, or -1 when a is negative: (3, 5) gives 3, (7, 5) gives 5, (-4, 5) gives
// -1.
int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }

// True only in sanitizer builds, where a leak check can report memory still held at exit;
// otherwise the system takes it back when the process ends.
bool freeBeforeExit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }

void OutOfMemory() {
    outFlush();
    outOfMemoryMessage();
    std::exit(1);
}

void InternalErrors() {
    outFlush();
    errPrintf(7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

string trim_domain(const char* host) {
    if (!host) return string();
    const char* dot = std::strchr(host, '.');
    return dot ? string(host, static_cast<size_t>(dot - host)) : string(host);
}

// ---- option parser

ZvGetOpt::ZvGetOpt(int argc, char** argv, const char* templ) {
    // In templ a letter followed by '^' takes the words after it, and one followed by "!%" takes
    // only words that start with '%'. The three marks are skipped, so they never count as letters
    // themselves.
    auto spec = [&](char c, bool& list, bool& percent) {
        list = percent = false;
        for (const char* t = templ; *t; ++t) {
            if (*t == '^' || *t == '!' || *t == '%') continue;
            if (*t != c) continue;
            if (t[1] == '^') list = true;
            if (t[1] == '!' && t[2] == '%') percent = true;
            return true;
        }
        return false;
    };
    Item* taking = nullptr;
    bool takingPercent = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] == '-' && a[1]) {
            taking = nullptr;
            for (const char* c = a + 1; *c; ++c) {
                bool list = false, percent = false;
                bool known = spec(*c, list, percent);
                if (!known) {
                    if (!invalid_) bad_ = std::string("-") + *c;
                    invalid_ = true;
                    items_.push_back({kUnknownOption, {}, false});
                    continue;
                }
                items_.push_back({*c, {}, list || percent});
                if (list || percent) {
                    taking = &items_.back();
                    takingPercent = percent;
                } else {
                    taking = nullptr;
                }
            }
            continue;
        }
        if (taking && (!takingPercent || a[0] == '%')) {
            taking->values.push_back(a);
            continue;
        }
        taking = nullptr;
        // Neighbouring plain words share one '@' item: when l takes no words, "-l a b" gives 'l'
        // and then '@' with a and b.
        if (items_.empty() || items_.back().letter != '@') items_.push_back({'@', {}, true});
        items_.back().values.push_back(a);
        taking = nullptr;
    }
}

ZvGetOpt::~ZvGetOpt() = default;

int ZvGetOpt::check_valid_optlist() { return invalid_ ? -1 : 0; }

int ZvGetOpt::next() {
    if (pos_ >= items_.size()) return -1;
    return items_[pos_++].letter;
}

char** ZvGetOpt::list() {
    // pos_ already points past the letter next() returned last, so the words are those of the item
    // before it. Null means no call yet or no words; otherwise the copies are the caller's, to
    // release with freelist().
    if (pos_ == 0) return nullptr;
    const Item& it = items_[pos_ - 1];
    if (it.values.empty()) return nullptr;
    char** l = static_cast<char**>(std::calloc(it.values.size() + 1, sizeof(char*)));
    if (!l) OutOfMemory();
    for (size_t i = 0; i < it.values.size(); ++i) l[i] = strdup(it.values[i].c_str());
    return l;
}

void ZvGetOpt::freelist(char** l) { freeStrings(l); }

// ---- texts and output

const char* catalogText(int set, int number, const char* deflt) {
    if (!g_useCatalog || set <= 0) return deflt;
    static std::map<std::pair<int, int>, std::pair<const char*, string>> cache;
    auto key = std::make_pair(set, number);
    auto it = cache.find(key);
    // The default is compared by address, so a key used with another default is looked up again.
    // The returned pointer leads into the map entry and holds until then; adding other keys does
    // not move it.
    if (it == cache.end() || it->second.first != deflt)
        it = cache.insert_or_assign(key, std::make_pair(deflt, Catalog::main().text(set, number, deflt)))
                 .first;
    return it->second.second.c_str();
}

void setCatalogUse(int on) { g_useCatalog = on; }

void outAppend(const char* text, size_t n) {
    std::string& o = g_outCapture ? *g_outCapture : g_out;
    o.append(text, n);
    // Flushing at 1 MiB bounds the buffer. Held text is left to grow, so that outDiscard can still
    // drop it.
    if (!g_outCapture && !g_hold && o.size() >= (1u << 20)) outFlush();
}

namespace {
// A format whose one conversion is "%1$s" or "%s" (most listing lines: "Name = %1$s\n"):
// the text around it and the length of the conversion, or false for any other format.
bool oneTextConversion(const char* fmt, size_t& at, size_t& len) {
    // For "Name = %1$s\n" at is 7 and len is 4. A second '%', even in "%%", gives false and leaves
    // the format to vsnprintf.
    const char* p = std::strchr(fmt, '%');
    if (!p) return false;
    if (p[1] == 's')
        len = 2;
    else if (p[1] == '1' && p[2] == '$' && p[3] == 's')
        len = 4;
    else
        return false;
    if (std::strchr(p + len, '%')) return false;
    at = static_cast<size_t>(p - fmt);
    return true;
}

void vformatTo(std::string& to, const char* fmt, va_list ap) {
    size_t at = 0, len = 0;
    if (oneTextConversion(fmt, at, len)) {
        va_list copy;
        va_copy(copy, ap);
        const char* v = va_arg(copy, const char*);
        va_end(copy);
        to.append(fmt, at);
        to.append(v ? v : "(null)");
        to.append(fmt + at + len);
        return;
    }
    // Up to 511 bytes fit at the first try. A longer text is formatted again into n + 1 bytes, for
    // which ap must still be unread; hence the copy here.
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        to.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    to.append(big.data(), static_cast<size_t>(n));
}
}  // namespace

void outPrintf(int set, int number, const char* deflt, ...) {
    std::string line;
    va_list ap;
    va_start(ap, deflt);
    vformatTo(line, catalogText(set, number, deflt), ap);
    va_end(ap);
    outAppend(line);
}

void outLine(const std::string& s) {
    outAppend(s);
    outAppend("\n", 1);
}

void outFlush() {
    // During a capture g_out is left alone, so text gathered earlier waits until the capture ends.
    // g_hold is not tested, as it stops only outAppend's own flush.
    if (g_outCapture || g_out.empty()) return;
    const char* p = g_out.data();
    size_t left = g_out.size();
    while (left) {
        ssize_t w = ::write(1, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    g_out.clear();
}

void outCapture(std::string* text) { g_outCapture = text; }

void outHold(int on) { g_hold = on; }

void outDiscard() {
    if (g_outCapture)
        g_outCapture->clear();
    else
        g_out.clear();
}

void errPrintf(int set, int number, const char* deflt, ...) {
    std::string line;
    va_list ap;
    va_start(ap, deflt);
    vformatTo(line, catalogText(set, number, deflt), ap);
    va_end(ap);
    if (g_errCapture) {
        *g_errCapture += line;
        return;
    }
    outFlush();
    (void)!::write(2, line.data(), line.size());
}

void errCapture(std::string* text) { g_errCapture = text; }

FILE* OpenCmFile(const char* directory, const char* mode) {
    if (!directory || !mode) return nullptr;
    std::string path = std::string(directory) + "/" + zv::managerRecordName(zv::ManagedBy::CentralManager);
    // fopen creates a file as 0666 less the umask, so 022 gives 0644 whatever the caller's umask
    // was. The umask belongs to the whole process and is put back at once.
    mode_t old = ::umask(022);
    FILE* f = std::fopen(path.c_str(), mode);
    ::umask(old);
    return f;
}

// Gives the first line, cut at 256 bytes, as a malloc'd string that the caller frees. A file that
// cannot be opened gives null, an empty one "".
char* ReadCmRec(const char* directory) {
    FILE* f = OpenCmFile(directory, "rb");
    if (!f) return nullptr;
    char b[257] = {};
    size_t n = std::fread(b, 1, 256, f);
    std::fclose(f);
    b[n] = '\0';
    b[std::strcspn(b, "\n")] = '\0';
    return ::strdup(b);
}
