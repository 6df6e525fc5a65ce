// Log printers: a Printer filters dprintfx lines by its flag word and hands each
// message, whole, to one output object (PrinterObj). PrinterToFile writes a
// stream or a log file that rotates to "<name>.old" at a size limit.
// Thread-safe: one message is one write under the output's lock, so lines from
// several threads never interleave. The default printer is swapped under a lock
// that every print holds, so a printer replaced by setDefPrinter is no longer in
// use once the call returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/zvstring.h"

class Catalog;

// The text as a log line may hold it: bytes below 0x20 other than tab and line end,
// 0x7F and bytes that are not part of valid UTF-8 become "\xNN".
string zv_log_escape(const char* text, size_t n);

namespace zv {
// The flag word of the printer that dprintfx writes to (the default printer, or the
// built-in one) with its log buffer's flags, kept by the printers as they change: a
// line none of whose bits (0x80 aside) are here is neither printed nor buffered,
// which dprintfx tests before anything else.
extern std::atomic<uint64_t> print_gate;
}  // namespace zv

// The abstract output object: receives finished messages.
class PrinterObj {
public:
    PrinterObj() = default;
    virtual ~PrinterObj() = default;
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;

    // (Re)opens the output by name; 0 on success, -1 on failure.
    virtual int open(const char* name) = 0;
    // Writes one whole message; bytes written or -1.
    virtual int write(const char* text, size_t n) = 0;
    // Writes the message and deletes it; what write returned.
    virtual int dprintfx(string* message);
    virtual int dcopy(char*) { return -1; }
    virtual const char* getName() = 0;
    virtual FILE* get_fp() { return nullptr; }
    virtual void disablePrint() {}
    virtual void enablePrint() {}
    virtual void flushPrint() {}
};

class PrinterToFile : public PrinterObj {
public:
    // fp set: write to fp under the label name (may be null); flag non-zero makes
    // the printer own fp and close it on destruction.
    // fp null, name set: open the file name for appending (the printer owns it;
    // only such a file rotates). Both null: an output that drops every message.
    PrinterToFile(FILE* fp, const char* name, int flag);
    ~PrinterToFile() override;

    int open(const char* name) override;
    // Opens name, truncating it first when truncate is set.
    int open(const char* name, bool truncate);
    int write(const char* text, size_t n) override;
    const char* getName() override { return name_.c_str(); }
    FILE* get_fp() override;
    void disablePrint() override;
    void enablePrint() override;
    void flushPrint() override;

    // Size limit in bytes of a named log file (0: none). A message that would
    // take the file past the limit first moves the file to "<name>.old"
    // (replacing an older one) and starts a new file; the file never exceeds the
    // limit unless a single message is larger than it.
    void set_max_size(int64_t bytes);
    int64_t max_size() const { return max_size_.load(); }
    // Number of rotations done so far.
    int rotations() const { return rotations_.load(); }

private:
    void rotate_locked(size_t incoming);

    string name_;
    string old_name_;
    FILE* fp_ = nullptr;
    bool owns_fp_ = false;
    bool named_file_ = false;  // fp_ was opened from name_, so it may rotate
    bool disabled_ = false;
    bool rotate_failed_ = false;
    int64_t size_ = 0;
    std::atomic<int64_t> max_size_{0};
    std::atomic<int> rotations_{0};
    std::mutex* lock_;  // serialises writers; owned
};

// Standard output, named "stdout"; open does nothing.
class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout() : PrinterToFile(stdout, "stdout", 0) {}
    int open(const char*) override { return 0; }
};

// Standard error, named "stderr"; open does nothing.
class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr() : PrinterToFile(stderr, "stderr", 0) {}
    int open(const char*) override { return 0; }
};

// Flag bits that a printer with no explicit debug setting enables:
// 0x1 (always), 0x2 (errors) and 0x8.
constexpr uint64_t D_DEFAULT_FLAGS = 0x1ULL | 0x2ULL | 0x8ULL;

class Printer {
public:
    // Takes ownership of out. flags: the flag word, used as given (0 prints nothing).
    Printer(PrinterObj* out, uint64_t flags);
    virtual ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // 1 when a line with these flag bits prints here (bit 0x80 is ignored).
    int enabled(uint64_t flags) const;
    uint64_t flags() const { return flags_.load(); }
    // Also refreshes the gate word (below) when this is the printer in use.
    void set_flags(uint64_t flags);
    // The bits of lines that print here or go to the log buffer.
    uint64_t gateFlags() const { return flags_.load() | buffer_flags_.load(); }

    // Echo every message to the standard error stream as well.
    void set_echo_stderr(bool on) { echo_stderr_.store(on); }
    // Begin every line with the local time, "YYYY-MM-DD HH:MM:SS ".
    void set_timestamps(bool on) { timestamps_.store(on); }

    // Prints one finished message (no filtering); bytes written or -1.
    int print(const char* text, size_t n);
    // Drops every further message.
    void disablePrint();
    // on non-zero: prints again after disablePrint; 0 disables.
    void enablePrint(int on);
    // 1 unless printing was disabled.
    int printEnabled() const { return disabled_.load() ? 0 : 1; }
    void flushPrint();

    // In-memory log buffer: messages with one of bufferFlags that the flag word does
    // not print are kept (the newest maxBytes of them) until dumpLogsToFile writes
    // them to the output. 0 for either turns the buffer off and empties it.
    void set_log_buffer(uint64_t bufferFlags, size_t maxBytes);
    // The buffer's limit in bytes; 0 while it is off.
    size_t log_buffer_size() const { return buffer_max_; }
    // 1 when a message with these flags goes to the buffer instead of the output.
    int buffers(uint64_t flags) const;
    // Keeps one formatted message in the buffer.
    void buffer(const char* text, size_t n);
    // Writes the buffered messages to the output between two marker lines and
    // empties the buffer: 0 done, -3 the buffer is off, -4 it is empty, -1 the
    // output failed.
    int dumpLogsToFile();
    PrinterObj* output() { return out_; }

    // Catalogue of this printer's catalogue messages, by file name ("zorv.cat"
    // when never set). 0 on success, -1 when the file cannot be opened (the
    // default texts are then used). Call it at set-up, before other threads
    // print through this printer: the catalogue it replaces is deleted.
    int catalog(const char* catalogue_name);
    Catalog& catalogue();

    // The printer that dprintfx writes to. Not owned: the caller keeps p alive
    // until another printer (or null) replaces it. Null selects the built-in
    // printer on the standard error stream with D_DEFAULT_FLAGS.
    static void setDefPrinter(Printer* p);
    // The default printer set, or null.
    static Printer* getDefPrinter();
    static Printer* defPrinter() { return getDefPrinter(); }

    // Holds the default printer (or the built-in one) for the duration of a print.
    class Use {
    public:
        Use();
        Printer* operator->() const { return p_; }
        Printer& operator*() const { return *p_; }

    private:
        std::shared_lock<std::shared_mutex> hold_;
        Printer* p_;
    };

private:
    PrinterObj* out_;
    std::atomic<uint64_t> flags_;
    std::atomic<bool> echo_stderr_{false};
    std::atomic<bool> timestamps_{false};
    std::atomic<bool> disabled_{false};
    std::atomic<Catalog*> catalog_{nullptr};
    std::atomic<uint64_t> buffer_flags_{0};
    mutable std::mutex buffer_lock_;
    size_t buffer_max_ = 0;
    std::string buffer_;  // owned when not Catalog::main()
};
