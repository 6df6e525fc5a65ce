// Message catalogue: texts by (set, number) from a gencat-built catalogue file.
// A catalogue text is used only when its conversion fields read the same
// arguments with the same types as the program's default text; otherwise the
// default wins, so an outside file can never change what a format reads.
// Thread-safe.
#pragma once

#include <nl_types.h>

#include <atomic>
#include <shared_mutex>

#include "base/zvstring.h"

namespace zv {

// 1 when fmt reads exactly the arguments that ref reads (position by position,
// same argument types), and fmt has no %n; 0 otherwise (also for malformed fmt).
// Sequential ("%s %d") and positional ("%2$d %1$s") fields compare by position.
bool formats_match(const char* ref, const char* fmt);

}  // namespace zv

class Catalog {
public:
    // name: the catalogue file name, e.g. "zorv.cat". Opened on first lookup.
    explicit Catalog(const char* name);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // The catalogue's text of (set, number) when present and compatible with
    // deflt (zv::formats_match), else deflt.
    string text(int set, int number, const char* deflt);
    // 1 when the catalogue file could be opened.
    int available();
    const char* name() const { return name_.c_str(); }
    // Path of the file opened, empty when none (or when found through NLSPATH).
    string path();

    // The system's catalogue, "zorv.cat".
    static Catalog& main();

    // Search order for a catalogue file: the directory set here, then the
    // environment variable ZORV_CATALOG_DIR, then NLSPATH (catopen's own search),
    // then the build's catalogue directory. Null clears the setting. Every open
    // catalogue is reopened on its next lookup.
    static void set_directory(const char* dir);

private:
    void open_locked();

    string name_;
    std::shared_mutex lock_;
    nl_catd catd_ = reinterpret_cast<nl_catd>(-1);
    string path_;
    int generation_ = -1;  // directory generation the catalogue was opened for
};
