// A step's status file: a set of typed records, each saved and restored by record
// code. The node daemon and the step's starter both write it, so every change is
// a locked read-modify-write that replaces the file atomically (new file beside
// it, fsync, rename): a crash leaves the old or the new file, never a torn one,
// and no writer's record is lost to another's.
//
// File format (all integers big-endian):
//   header  "ZVSF" uint32 version (1)
//   record  int32 code, uint32 type, uint32 length, length payload bytes
// Types: 1 int32, 2 int64, 3 string (bytes, no terminator), 4 raw bytes,
// 5 usage (the 16 64-bit fields of struct rusage, times in microseconds for
// utime and stime), 6 int pair (two int32). A code holds one record ("save"
// replaces) or, for list records, several in order ("append" adds).
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class StatusFile {
public:
    // Results of create, save and restore.
    enum {
        Ok = 0,
        Exists = 1,    // create: the file is already there
        Failed = 2,    // I/O failure, bad file, or a record of another type
        NoFile = 3,    // restore: the file does not exist
        NoRecord = 4,  // restore: the file has no record of that code
    };

    // The status file of a step in a directory: "<directory>/job_status.<step id>".
    StatusFile(const std::string& directory, const std::string& stepId);
    // A status file by its full path.
    explicit StatusFile(const std::string& path);

    static std::string fileName(const std::string& stepId) { return "job_status." + stepId; }
    // The step id of a file name "job_status.<step id>" (last path component), or
    // an empty string for any other name.
    static std::string stepIdOf(const std::string& name);

    const std::string& path() const { return path_; }
    const std::string& stepId() const { return stepId_; }

    // Creates the file with no records (mode 0644). Ok, Exists or Failed.
    int create();
    // Creates the file holding these records, durable when Ok comes back (one
    // sync): the records are written under a temporary name and linked to the
    // file's name (Exists when it is taken; nothing is then changed). No reader
    // ever sees the file without its records.
    // linked runs once the name is taken, before the sync (work that may go on
    // while the file becomes durable; the answer still waits for Ok).
    struct Record;
    int create(const std::vector<Record>& records, const std::function<void()>& linked = nullptr);
    bool fileExists() const;
    // Removes the file; Ok also when it did not exist.
    int remove();

    struct AdapterWindow {
        int32_t window = 0;
        int32_t key = 0;
    };

    // Replaces every record of the code by one record (in the place of the first).
    // Ok or Failed; Failed also when the file does not exist (create() makes it).
    int save(int code, int32_t value);
    int save(int code, int64_t value);
    int save(int code, const std::string& value);
    int save(int code, const struct rusage& value);
    int save(int code, const AdapterWindow& value);
    int saveBytes(int code, const std::vector<uint8_t>& value);
    // Adds one record of the code after those it has (list records).
    int append(int code, const std::string& value);
    int append(int code, const AdapterWindow& value);
    // Several records in one replacement of the file (one fsync): each replaces
    // the records of its code. Build them with record().
    struct Record;
    int saveAll(const std::vector<Record>& records);
    static Record record(int code, int32_t value);
    static Record record(int code, int64_t value);
    static Record record(int code, const std::string& value);
    // Adds string records as append does, in one replacement of the file (one lock,
    // one write, one sync for all). Ok or Failed.
    int appendAll(const std::vector<std::pair<int, std::string>>& records);
    // Saves (replace) and appends in their order, in one replacement of the file.
    struct Change;
    int applyAll(const std::vector<Change>& changes);
    // Removes the records of the code. Ok or Failed.
    int erase(int code);

    // The last record of the code. Ok, NoFile, NoRecord or Failed (the value is
    // then unchanged).
    int restore(int code, int32_t& value) const;
    int restore(int code, int64_t& value) const;
    int restore(int code, std::string& value) const;
    int restore(int code, struct rusage& value) const;
    int restore(int code, AdapterWindow& value) const;
    int restoreBytes(int code, std::vector<uint8_t>& value) const;
    // Every record of the code, in order (Ok with at least one, else NoRecord).
    int restore(int code, std::vector<std::string>& values) const;
    int restore(int code, std::vector<AdapterWindow>& values) const;

    // The file's bytes as they would be written for these records (golden tests,
    // tools). Each entry: code, type, payload.
    struct Record {
        int32_t code = 0;
        uint32_t type = 0;
        std::vector<uint8_t> payload;
    };
    // One change of applyAll: the record replaces those of its code, or is added after them.
    struct Change {
        Record record;
        bool replace = true;
    };
    static std::vector<uint8_t> encode(const std::vector<Record>& records);
    // Parses a whole file image; false for a bad header or a short record.
    static bool decode(const std::vector<uint8_t>& bytes, std::vector<Record>& records);
    // Every record of the file. Ok, NoFile or Failed.
    int records(std::vector<Record>& out) const;

    enum Type : uint32_t { Int32 = 1, Int64 = 2, String = 3, Bytes = 4, Usage = 5, IntPair = 6 };

private:
    // Applies edit to the records under the file's lock and replaces the file.
    template <class F>
    int update(F&& edit);
    int put(int code, uint32_t type, std::vector<uint8_t> payload, bool replace);
    int last(int code, uint32_t type, std::vector<uint8_t>& payload) const;
    int all(int code, uint32_t type, std::vector<std::vector<uint8_t>>& payloads) const;

    std::string path_;
    std::string stepId_;
};
