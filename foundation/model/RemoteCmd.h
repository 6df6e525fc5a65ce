// A user command that names another cluster, as the schedulers carry it between the
// clusters: RemoteCommand holds the command's parameters of its kind, the requesting
// user, the number it is sent under, its routing record (RemoteCmdParms) and its seal.
// The command process sends it to its scheduler (RemoteCmd 135), which forwards it to
// an inbound scheduler of the target cluster (ScheddRemoteCmd 142); that scheduler
// passes it on to its central manager (38 priority, 39 cancel, 40 hold, 35 modify)
// or to the job's scheduler (CkptOrder 94).
//
// Wire form (XDR), bounded on decode:
//   int kind, int command number, string user name, int user id,
//   the kind's body:
//     15 cancel, 28 hold, 42 priority, 143 a job move (MoveJob's parameters: the
//        job in the job list, the target in remote_cluster): int value (hold type; priority; 0 for cancel),
//        four string lists (users, hosts, steps, jobs), each int count and strings;
//     43 query: the QueryParms (its own user part included), its orig_cmd in the
//        routing record;
//     86 modify: the ZvModifyParms;
//     83 checkpoint: the CkptParms, int wait flag (1: the outcome is awaited);
//   the routing record: strings orig_cluster, remote_cluster, extra_text_1,
//     orig_hostname, extra_text_2, local_outbound_schedd, remote_inbound_schedd,
//     extra_text_3, ints socket_port, orig_cmd, string target_schedd_host;
//   int seal count (0 to kMaxSeal), that many unsigned words.
//
// The seal (enCryptData) is a CRC32C over the fields the issuing side fixes: kind,
// number, user, body, the clusters, the waiting host and port, orig_cmd and the
// target scheduler. Each sender seals just before it sends, after its own changes
// (a new number, a mapped user); each receiver checks it. It catches a record that
// was damaged or altered on its way; trust in the sender comes from the connection.
#pragma once

#include <cstdint>
#include <vector>

#include "CmdParms.h"
#include "base/zvstring.h"
#include "model/Checkpoint.h"

class ZvStream;

class RemoteCmdParms {
public:
    string orig_cluster;
    string remote_cluster;
    string extra_text_1;
    string orig_hostname;
    string extra_text_2;
    string local_outbound_schedd;
    string remote_inbound_schedd;
    string extra_text_3;
    int socket_port = -1;
    int orig_cmd = -1;
    string target_schedd_host;

    // 1 when every field went through.
    int route(ZvStream& s);
};

class RemoteCommand : public CmdParms {
public:
    // Kinds (CmdParms::type()).
    enum Kind { CANCEL = 15, HOLD = 28, PRIORITY = 42, QUERY = 43, CHECKPOINT = 83, MODIFY = 86, MOVE = 143 };
    static constexpr int kMaxEntries = 1 << 16;
    static constexpr int kMaxSeal = 4;
    // The query flag of the listing's "-s" form.
    static constexpr unsigned QUERY_LISTING = 0x1000;
    // The query record's host list.
    static constexpr int LIST_HOSTS = 1;

    explicit RemoteCommand(int kind) : CmdParms(kind) {}
    int kind() const { return type(); }
    static bool knownKind(int kind);
    // "cancel", "hold", ... ("unknown" for another value).
    static const char* kindName(int kind);

    // Encodes (kind first) or decodes the rest, after the kind was read by decode().
    int route(ZvStream& s) override;
    // Decodes what follows the kind and the command number (a receiver that read
    // both itself).
    int routeAfterCommand(ZvStream& s);
    // Reads one record into a new command (reference count 0); null when the record
    // is short, its counts are out of bounds or its kind is unknown (kind then holds
    // the kind read, -1 when none).
    static RemoteCommand* decode(ZvStream& s, int* kind = nullptr);

    // The seal: sealed := {CRC32C of the sealed fields}. sealOk: the record carries
    // exactly that seal.
    void enCryptData();
    bool sealOk() const;
    uint32_t sealValue() const;

    // The user list and host list of a cancel, hold or query (the query's owners).
    std::vector<string>& userList() { return kind() == QUERY ? query.owners() : users; }
    std::vector<string>& hostList() { return kind() == QUERY ? query.lists[LIST_HOSTS] : hosts; }

    int command = 0;
    // Cancel, hold, priority.
    int value = 0;
    std::vector<string> users, hosts, steps, jobs;
    // Query.
    QueryParms query{0};
    // Modify.
    ZvModifyParms modify;
    // Checkpoint.
    CkptParms ckpt;
    int wait = 0;

    RemoteCmdParms remote;
    std::vector<unsigned> sealed;

private:
    int routeBody(ZvStream& s);
};

// CRC32C (Castagnoli) of n bytes, continuing from crc (0 to start).
uint32_t zv_crc32c(const void* data, size_t n, uint32_t crc = 0);
