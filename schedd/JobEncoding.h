// Jobs encoded into memory under their entry's lock and written to a peer without the
// global thread control: a peer that stops reading holds up only its own transaction.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class ScheddJob;
class XdrMemStream;
class ZvStream;

// Encodes one job, under its entry's shared lock (traced with tag), into a memory
// stream with the settings of like, grown until the job fits; false when it does not
// fit in 64 MB or cannot be encoded. The bytes are mem's buffer up to its position.
bool encodeJobInMemory(std::unique_ptr<XdrMemStream>& mem, size_t& cap, const ZvStream& like, ScheddJob* je,
                       const char* tag);

// Writes the bytes to the peer with the thread control given up, then empties them.
// False when the stream failed.
bool writeWithoutControl(ZvStream& s, std::vector<char>& bytes);
