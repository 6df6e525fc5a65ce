// The exchange between a checkpoint program and the task's library over
// "<dir>/ckpt.sock": the program sends three lines (flag "continue" or "terminate",
// the new checkpoint file, the old one); the library answers with the result header
// (return code, primary error, two secondary errors: four int32 in host order) and
// a message, then closes. Plain C++: used by the library and the programs.
#pragma once

#include <cstdint>
#include <string>

namespace zvckpt {

// Primary errors of a failed checkpoint.
enum CkptError { ERR_NONE = 0, ERR_NO_LIBRARY = 1, ERR_REFUSED = 2, ERR_WRITE = 3, ERR_INTERRUPTED = 4 };

struct Result {
    int32_t rc = -1, primary = 0, secondary1 = 0, secondary2 = 0;
    std::string message;
};

inline std::string socketPath(const std::string& dir) { return dir + "/ckpt.sock"; }
// The directory part of a checkpoint file name.
inline std::string dirOf(const std::string& file) {
    size_t at = file.rfind('/');
    return at == std::string::npos ? std::string(".") : at == 0 ? std::string("/") : file.substr(0, at);
}

std::string encodeResult(const Result& r);

// The program's side: connects to the task of dir's socket and asks. Blocks until
// the answer; a signal that sets *interrupted (when given) ends the wait with
// ERR_INTERRUPTED.
Result askTask(const std::string& ckptFile, const std::string& oldFile, const std::string& flag,
               volatile int* interrupted);

}  // namespace zvckpt
