// What a configuration was built from: the source kind, a stamp (length and CRC of
// the content) of the master configuration file (without its "ZorvConfigShmKey" line)
// and of the configuration file, or a checksum of the database rows. Two equal
// encodings mean the segment holds the configuration of the current sources.
#pragma once

#include <cstdint>
#include <vector>

#include "base/zvstring.h"

class ZvConfigStats {
public:
    struct Stamp {
        string path;
        int64_t length = -1;  // -1: unreadable
        uint32_t crc = 0;
    };
    static constexpr uint32_t VERSION = 1;

    int source = 0;     // ZvMasterConfig flag bits of the source
    string masterPath;  // the master configuration file
    std::vector<Stamp> files;
    uint32_t dbChecksum = 0;
    int64_t dbRows = -1;

    std::vector<uint8_t> encode() const;
    // 1 on success.
    int decode(const std::vector<uint8_t>& bytes);
    // Stamp of a file; skipKeyLine drops lines beginning with "ZorvConfigShmKey".
    static Stamp stampFile(const char* path, bool skipKeyLine);
};
