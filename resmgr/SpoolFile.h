// The resource manager's two spool files ("keys", "scheduler_registrations"): one
// XDR record from offset 0, written through a record stream with 4096-byte buffers:
// the version (212), then the list in the fast path (list property, delete-on-
// removal flag, update mode 1, per object its key element, its type and its fast
// path, then ".end of context list."), an end of record, then fsync. The file is
// made with mode 0660, opened read-write, never truncated (a shorter record leaves
// old bytes behind it, which the reader never reaches), and locked with an
// advisory write lock on the whole file (F_SETLK, at most 5 attempts 1 s apart)
// while it is open. Behind the record stands its check: "ZVCK", the record's length
// and its CRC-32C (32-bit big-endian each); a file whose record does not match it is
// damaged and does not load (a file that ends with its record has no check: the
// format before it). Not thread-safe: the owner's lock serialises each use.
#pragma once

#include <functional>

#include "ContextList.h"
#include "base/zvstring.h"
#include "stream/ZvStream.h"

class SpoolListFile {
public:
    // prefix: "JobKeySetManager" or "rmdSchedulerRegistrationManager", for the lock traces.
    SpoolListFile(const char* prefix, const char* fileName);
    ~SpoolListFile();
    SpoolListFile(const SpoolListFile&) = delete;
    SpoolListFile& operator=(const SpoolListFile&) = delete;

    void setDirectory(const string& dir) { dir_ = dir; }
    string path() const { return dir_ + "/" + name_; }

    // Opens, creating it when missing, and locks. True when open; isNew() tells
    // whether it was created now. attempts/sleepMs: the lock tries (tests shorten them).
    bool open();
    bool isNew() const { return new_; }
    bool isOpen() const { return fd_ >= 0; }
    void close();

    // Writes version and list (the current, never the older-peer, form). The record is
    // ended and the file synced in every case; true when everything was written.
    template <class T>
    bool save(ContextList<T>& list, const char* versionError, const char* listError);
    // Reads version and list into list (objects decoded before a failure stay).
    template <class T>
    bool load(ContextList<T>& list, const char* versionError, const char* listError);

    int lockAttempts = 5;
    int lockSleepMs = 1000;

private:
    bool beginSave();
    bool endSave();
    bool beginLoad(int& version);
    // The record against its check (logged when it fails).
    bool checkRecord();
    ZvStream* stream();

    const char* prefix_;
    string name_;
    string dir_ = "/tmp/spool";
    int fd_ = -1;
    bool new_ = false;
    class FileStream;
    FileStream* stream_ = nullptr;
};

namespace zv {
// Runs fn with the calling thread's peer machine cleared, so list encoders choose
// the current form (a file is never written in an older peer's form).
void withoutPeer(const std::function<void()>& fn);
}  // namespace zv

template <class T>
bool SpoolListFile::save(ContextList<T>& list, const char* versionError, const char* listError) {
    if (!beginSave()) return false;
    ZvStream& s = *stream();
    bool ok = true;
    zv::withoutPeer([&] {
        int version = 212;
        if (!s.route(version)) {
            dprintfx(D_ALWAYS, "%s", versionError);
            dprintfx(D_ALWAYS, "%s", listError);
            ok = false;
            return;
        }
        int saved = s.updateMode;
        s.updateMode = 1;
        if (!list.encodeFastPath(s)) {
            dprintfx(D_ALWAYS, "%s", listError);
            ok = false;
        }
        s.updateMode = saved;
    });
    return endSave() && ok;
}

template <class T>
bool SpoolListFile::load(ContextList<T>& list, const char* versionError, const char* listError) {
    int version = 0;
    if (!beginLoad(version)) {
        dprintfx(D_ALWAYS, "%s", versionError);
        dprintfx(D_ALWAYS, "%s", listError);
        return false;
    }
    bool ok = true;
    zv::withoutPeer([&] {
        if (!list.decodeFastPath(*stream())) {
            dprintfx(D_ALWAYS, "%s", listError);
            ok = false;
        }
    });
    return ok;
}
