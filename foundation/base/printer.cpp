#include "base/printer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/catalog.h"
#include "base/loghold.h"

namespace {

// Function-local so that printing from other static constructors is safe.
std::shared_mutex& def_lock() {
    static std::shared_mutex* m = new std::shared_mutex;
    return *m;
}
Printer* g_def = nullptr;

// Serialises changes of the gate word; taken inside def_lock when both are held.
std::mutex& gate_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The printer used while no default is set. Never destroyed, so lines printed
// from static destructors still have somewhere to go.
Printer& builtin() {
    static Printer* p = new Printer(new PrinterToStderr, D_DEFAULT_FLAGS);
    return *p;
}

void write_fd(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// ZV_LOG_MSEC in the environment (any value) adds milliseconds to the time stamps,
// for timing a run from the logs; the stamps stay as they are without it.
bool msecStamps() {
    static const bool on = std::getenv("ZV_LOG_MSEC") != nullptr;
    return on;
}

// Copies text, putting the local time before every line. The seconds' text is
// made once a second on each thread (a busy log writes thousands of lines in one).
string stamp_lines(const char* text, size_t n) {
    char ts[40];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    thread_local time_t made_at = -1;
    thread_local char made[40];
    thread_local size_t made_len = 0;
    if (now.tv_sec != made_at) {
        struct tm tm;
        localtime_r(&now.tv_sec, &tm);
        made_len = strftime(made, sizeof made, "%Y-%m-%d %H:%M:%S ", &tm);
        made_at = made_len > 0 ? now.tv_sec : -1;
    }
    size_t tl = made_len;
    std::memcpy(ts, made, tl);
    if (tl > 0 && msecStamps())
        tl = tl - 1 +
             static_cast<size_t>(std::snprintf(ts + tl - 1, sizeof ts - (tl - 1), ".%03ld ",
                                               static_cast<long>(now.tv_nsec / 1000000)));
    string out;
    out.reserve(n + tl * 2);
    bool line_start = true;
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        if (line_start) {
            out.append(ts, tl);
            line_start = false;
        }
        if (text[i] == '\n') {
            out.append(text + from, i + 1 - from);
            from = i + 1;
            line_start = true;
        }
    }
    if (from < n) out.append(text + from, n - from);
    return out;
}

// Holds of zv::holdLogFlush.
std::atomic<int> g_flush_held{0};

}  // namespace

void zv::holdLogFlush(bool on) {
    if (on) {
        ++g_flush_held;
        return;
    }
    int held = g_flush_held.load();
    while (held > 0 && !g_flush_held.compare_exchange_weak(held, held - 1)) {
    }
    if (held == 1)
        if (Printer* p = Printer::defPrinter()) p->flushPrint();
}

int PrinterObj::dprintfx(string* message) {
    if (!message) return -1;
    int r = write(message->c_str(), message->size());
    delete message;
    return r;
}

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int flag) : name_(name), lock_(new std::mutex) {
    if (fp) {
        fp_ = fp;
        owns_fp_ = flag != 0;
    } else if (name && *name) {
        open(name, false);
    }
}

PrinterToFile::~PrinterToFile() {
    if (fp_) {
        if (owns_fp_)
            std::fclose(fp_);
        else
            std::fflush(fp_);
    }
    delete lock_;
}

int PrinterToFile::open(const char* name) { return open(name, false); }

int PrinterToFile::open(const char* name, bool truncate) {
    if (!name || !*name) return -1;
    std::lock_guard<std::mutex> g(*lock_);
    if (fp_ && owns_fp_) std::fclose(fp_);
    fp_ = nullptr;
    name_ = name;
    old_name_ = name_ + ".old";
    named_file_ = true;
    owns_fp_ = true;
    rotate_failed_ = false;
    size_ = 0;
    fp_ = std::fopen(name, truncate ? "w" : "a");
    if (!fp_) return -1;
    struct stat st;
    if (::fstat(fileno(fp_), &st) == 0) size_ = st.st_size;
    return 0;
}

FILE* PrinterToFile::get_fp() {
    std::lock_guard<std::mutex> g(*lock_);
    return fp_;
}

void PrinterToFile::set_max_size(int64_t bytes) { max_size_.store(bytes < 0 ? 0 : bytes); }

void PrinterToFile::disablePrint() {
    std::lock_guard<std::mutex> g(*lock_);
    disabled_ = true;
}

void PrinterToFile::enablePrint() {
    std::lock_guard<std::mutex> g(*lock_);
    disabled_ = false;
}

void PrinterToFile::flushPrint() {
    std::lock_guard<std::mutex> g(*lock_);
    if (fp_) std::fflush(fp_);
}

// Moves the full file aside and opens a fresh one. When the rename fails the
// file keeps growing (nothing is thrown away) and rotation stops until the next
// open; the failure is reported once on the standard error stream.
void PrinterToFile::rotate_locked(size_t incoming) {
    int64_t limit = max_size_.load();
    if (limit <= 0 || !named_file_ || rotate_failed_ || size_ == 0) return;
    if (size_ + static_cast<int64_t>(incoming) <= limit) return;
    std::fflush(fp_);
    if (::rename(name_.c_str(), old_name_.c_str()) != 0) {
        rotate_failed_ = true;
        string msg = string("Cannot rename log file ") + name_ + " to " + old_name_ + ": " +
                     std::strerror(errno) + "\n";
        write_fd(2, msg.c_str(), msg.size());
        return;
    }
    FILE* fresh = std::fopen(name_.c_str(), "a");
    if (!fresh) {
        // Keep writing to the moved file rather than lose lines.
        string msg = string("Cannot open new log file ") + name_ + ": " + std::strerror(errno) + "\n";
        write_fd(2, msg.c_str(), msg.size());
        rotate_failed_ = true;
        return;
    }
    std::fclose(fp_);
    fp_ = fresh;
    size_ = 0;
    rotations_.fetch_add(1);
}

int PrinterToFile::write(const char* text, size_t n) {
    std::lock_guard<std::mutex> g(*lock_);
    if (disabled_) return 0;
    if (!fp_) {
        if (!named_file_) return n == 0 ? 0 : -1;
        fp_ = std::fopen(name_.c_str(), "a");  // retry an output that failed to open
        if (!fp_) return -1;
        struct stat st;
        size_ = ::fstat(fileno(fp_), &st) == 0 ? st.st_size : 0;
    }
    rotate_locked(n);
    size_t w = std::fwrite(text, 1, n, fp_);
    if (g_flush_held.load(std::memory_order_relaxed) == 0) std::fflush(fp_);
    size_ += static_cast<int64_t>(w);
    return w == n ? static_cast<int>(w) : -1;
}

constinit std::atomic<uint64_t> zv::print_gate{D_DEFAULT_FLAGS};

namespace {
// Caller holds gate_lock; g_def changes only under both locks.
void refresh_gate_locked() { zv::print_gate.store((g_def ? g_def : &builtin())->gateFlags()); }
}  // namespace

Printer::Printer(PrinterObj* out, uint64_t flags) : out_(out), flags_(flags) {}

Printer::~Printer() {
    {
        std::unique_lock<std::shared_mutex> w(def_lock());
        if (g_def == this) {
            std::lock_guard<std::mutex> g(gate_lock());
            g_def = nullptr;
            refresh_gate_locked();
        }
    }
    Catalog* c = catalog_.load();
    if (c && c != &Catalog::main()) delete c;
    delete out_;
}

void Printer::set_flags(uint64_t flags) {
    std::lock_guard<std::mutex> g(gate_lock());
    flags_.store(flags);
    if (this == (g_def ? g_def : &builtin())) zv::print_gate.store(gateFlags());
}

int Printer::enabled(uint64_t flags) const {
    if (disabled_.load(std::memory_order_relaxed)) return 0;
    return ((flags & ~0x80ULL) & flags_.load(std::memory_order_relaxed)) != 0;
}

namespace {
// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one.
size_t utf8Length(const unsigned char* p, size_t n) {
    unsigned char c = p[0];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and values past U+10FFFF are not text either.
    if (len == 2 && c < 0xC2) return 0;
    if (len == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;
    if (len == 4 && ((c == 0xF0 && p[1] < 0x90) || c > 0xF4 || (c == 0xF4 && p[1] >= 0x90))) return 0;
    return len;
}
bool plainByte(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t'; }
bool plainText(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!plainByte(static_cast<unsigned char>(text[i]))) return false;
    return true;
}
}  // namespace

string zv_log_escape(const char* text, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < n && plainByte(p[i])) ++i;
    if (i == n) return string(text, n);
    string out(text, i);
    while (i < n) {
        unsigned char c = p[i];
        if (plainByte(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = c >= 0x80 ? utf8Length(p + i, n - i) : 0;
        if (len) {
            out.append(text + i, len);
            i += len;
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
        ++i;
    }
    return out;
}

int Printer::print(const char* text, size_t n) {
    if (disabled_.load() || !out_) return 0;
    // Texts from the spool or the wire reach the log escaped (plain text is not copied).
    string escaped;
    if (!plainText(text, n)) {
        escaped = zv_log_escape(text, n);
        text = escaped.c_str();
        n = escaped.size();
    }
    string stamped;
    if (timestamps_.load()) {
        stamped = stamp_lines(text, n);
        text = stamped.c_str();
        n = stamped.size();
    }
    int r = out_->write(text, n);
    if (echo_stderr_.load() && out_->get_fp() != stderr) write_fd(2, text, n);
    return r;
}

void Printer::disablePrint() {
    disabled_.store(true);
    if (out_) out_->disablePrint();
}

void Printer::enablePrint(int on) {
    if (!on) {
        disablePrint();
        return;
    }
    if (out_) out_->enablePrint();
    disabled_.store(false);
}

void Printer::flushPrint() {
    if (out_) out_->flushPrint();
}

void Printer::set_log_buffer(uint64_t bufferFlags, size_t maxBytes) {
    std::lock_guard<std::mutex> gate(gate_lock());
    std::lock_guard<std::mutex> g(buffer_lock_);
    buffer_max_ = bufferFlags ? maxBytes : 0;
    buffer_flags_.store(maxBytes ? bufferFlags & ~0x80ULL : 0);
    buffer_.clear();
    // Buffered lines pass the gate as printed ones do.
    if (this == (g_def ? g_def : &builtin())) zv::print_gate.store(gateFlags());
}

int Printer::buffers(uint64_t flags) const { return ((flags & ~0x80ULL) & buffer_flags_.load()) != 0; }

void Printer::buffer(const char* text, size_t n) {
    std::lock_guard<std::mutex> g(buffer_lock_);
    if (buffer_max_ == 0) return;
    buffer_.append(text, n);
    if (buffer_.size() > buffer_max_) {
        // Drop the oldest whole lines that do not fit.
        size_t cut = buffer_.size() - buffer_max_;
        size_t nl = buffer_.find('\n', cut > 0 ? cut - 1 : 0);
        buffer_.erase(0, nl == std::string::npos ? buffer_.size() : nl + 1);
    }
}

int Printer::dumpLogsToFile() {
    std::string text;
    {
        std::lock_guard<std::mutex> g(buffer_lock_);
        if (buffer_max_ == 0) return -3;
        if (buffer_.empty()) return -4;
        text.swap(buffer_);
    }
    if (!out_) return -1;
    static const char kBegin[] = "=================== BEGIN OF LOG BUFFER ===================\n";
    static const char kEnd[] = "==================== END OF LOG BUFFER ====================\n";
    text = kBegin + text + kEnd;
    return out_->write(text.data(), text.size()) < 0 ? -1 : 0;
}

int Printer::catalog(const char* catalogue_name) {
    Catalog* fresh = (!catalogue_name || strcmpx(catalogue_name, Catalog::main().name()) == 0)
                         ? &Catalog::main()
                         : new Catalog(catalogue_name);
    Catalog* old = catalog_.exchange(fresh);
    if (old && old != &Catalog::main() && old != fresh) delete old;
    return fresh->available() ? 0 : -1;
}

Catalog& Printer::catalogue() {
    Catalog* c = catalog_.load();
    return c ? *c : Catalog::main();
}

void Printer::setDefPrinter(Printer* p) {
    std::unique_lock<std::shared_mutex> w(def_lock());
    std::lock_guard<std::mutex> g(gate_lock());
    g_def = p;
    refresh_gate_locked();
}

Printer* Printer::getDefPrinter() {
    std::shared_lock<std::shared_mutex> r(def_lock());
    return g_def;
}

Printer::Use::Use() : hold_(def_lock()), p_(g_def ? g_def : &builtin()) {}
