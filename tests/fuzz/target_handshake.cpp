// Fuzz target: the connection hand-shake's credential frame, read whole and in
// pieces as the connection gate reads it (never past what the frame asks for).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_quiet.h"
#include "net/Auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zv_fuzz_quiet();
    const char* bytes = reinterpret_cast<const char*>(data);
    string cred;
    size_t need = 0;
    const char* why = nullptr;
    zv::auth::parseCredentialFrame(bytes, size, cred, need, why);
    // Piece by piece: the first byte picks the piece size.
    size_t piece = size ? 1 + data[0] % 16 : 1;
    std::string got;
    for (size_t at = 0; at < size;) {
        int rc = zv::auth::parseCredentialFrame(got.data(), got.size(), cred, need, why);
        if (rc != 0) break;
        size_t take = need < piece ? need : piece;
        if (take > size - at) take = size - at;
        got.append(bytes + at, take);
        at += take;
    }
    zv::auth::parseCredentialFrame(got.data(), got.size(), cred, need, why);
    return 0;
}
