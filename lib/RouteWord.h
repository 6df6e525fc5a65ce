// The route word: kept on the stream while an object is routed, never written into a
// record. Sender daemon type in bits 28-31, receiver type in bits 24-27, command
// number in bits 0-23; encoders choose fields by the whole word.
#pragma once

#include <cstdint>

// Daemon types of the route word.
enum ZV_RouteDaemon {
    ZV_ROUTE_QUERY_ASKER = 1,
    ZV_ROUTE_SCHEDD = 2,
    ZV_ROUTE_CM = 3,
    ZV_ROUTE_STARTD = 4,
    ZV_ROUTE_STARTER = 5,
    ZV_ROUTE_SPOOL = 6,
    ZV_ROUTE_HISTORY = 7,
    ZV_ROUTE_COMMAND = 8,
    ZV_ROUTE_MASTER = 9,
    ZV_ROUTE_REGMGR = 11,
    ZV_ROUTE_RESMGR = 12,
};

// sender << 28 | receiver in bits 24-27 | command in bits 0-23. The sender is not masked.
constexpr uint32_t zv_route_word(int sender, int receiver, int command) {
    return (static_cast<uint32_t>(sender) << 28) | ((static_cast<uint32_t>(receiver) << 24) & 0x0f000000u) |
           (static_cast<uint32_t>(command) & 0x00ffffffu);
}
constexpr int zv_route_command(uint32_t word) { return static_cast<int>(word & 0x00ffffffu); }
constexpr int zv_route_sender(uint32_t word) { return static_cast<int>(word >> 28); }
constexpr int zv_route_receiver(uint32_t word) { return static_cast<int>((word >> 24) & 0xfu); }

// Words of the records the scheduler writes rather than sends, and of the answers
// whose fields depend on the word.
constexpr uint32_t ZV_ROUTE_SPOOL_RECORD = zv_route_word(ZV_ROUTE_SCHEDD, ZV_ROUTE_SPOOL, 0);
constexpr uint32_t ZV_ROUTE_HISTORY_RECORD = zv_route_word(ZV_ROUTE_SCHEDD, ZV_ROUTE_HISTORY, 0);
static_assert(ZV_ROUTE_SPOOL_RECORD == 0x26000000u && ZV_ROUTE_HISTORY_RECORD == 0x27000000u);
