/*
 * Converts the answers to remote commands to and from XDR records, the common fields first and
 * then those of the answer's kind. decode() and decodeToRelay() read the kind, create the object
 * for it and continue with the common part. A relayed job answer stays as undecoded bytes in raw,
 * which route() later writes out in place of the job list. Decoded jobs each carry a reference
 * that the destructor releases.
 */
#include "model/ReturnData.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "model/Job.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

template <class T>
int routeList(ZvStream& s, std::vector<T>& list, int max) {
    int n = static_cast<int>(list.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > max) return 0;
        list.assign(static_cast<size_t>(n), T());
    }
    for (T& e : list)
        if (!s.route(e)) return 0;
    return 1;
}

}  // namespace

ReturnData::ReturnData(int kind) : timestamp(static_cast<long long>(::time(nullptr))), kind_(kind) {}

ReturnData::~ReturnData() {
    // Releases one reference per entry, so code that fills jobs for sending must hold a reference
    // for each job it adds.
    for (Job* j : jobs) j->rel_ref("ReturnData::~ReturnData");
}

int ReturnData::routeKind(ZvStream& s) {
    constexpr int M = kMaxEntries;
    switch (kind_) {
        case PLAIN:
            return 1;
        case MODIFY:
            return routeList(s, int_list, M) && routeList(s, text_list, M) && routeList(s, text_list2, M);
        case MACHINES:
            return routeList(s, machines, M) && routeList(s, machine_groups, M);
        case CLUSTERS:
            return routeList(s, clusters, M) && routeList(s, cluster_cms, M);
        case CLASSES:
            return routeList(s, class_names, M) && routeList(s, maximum_slots, M) &&
                   routeList(s, free_slots, M) && routeList(s, class_constraints, M) &&
                   routeList(s, local_classes, M);
        case JOBS: {
            int n = static_cast<int>(jobs.size());
            if (!s.route(n)) return 0;
            if (s.encoding()) {
                for (Job* j : jobs)
                    if (!Element::route_encode(s, j)) return 0;
                return 1;
            }
            if (n < 0 || n > kMaxJobs) return 0;
            for (int i = 0; i < n; ++i) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e) || !e) {
                    // An element left by a failed decode belongs to no list yet, so it is freed
                    // here.
                    if (e) e->deallocate();
                    return 0;
                }
                Job* j = dynamic_cast<Job*>(e);
                if (!j) {
                    e->deallocate();
                    return 0;
                }
                // The reference is taken before the job enters the list, so if a later job fails,
                // the destructor releases just those already stored.
                j->get_ref("ReturnData::route");
                jobs.push_back(j);
            }
            return 1;
        }
        case MCLUSTER: {
            int n = static_cast<int>(mclusters.size());
            if (!s.route(n)) return 0;
            if (s.decoding()) {
                if (n < 0 || n > M) return 0;
                mclusters.assign(static_cast<size_t>(n), MCluster());
            }
            for (MCluster& c : mclusters)
                if (!s.route(c.name) || !s.route(c.flags)) return 0;
            return s.route(version);
        }
        case CKPT:
            return s.route(step_id) && s.route(event) && s.route(text);
        case MOVE:
            return s.route(job_id) && s.route(schedd_host);
        default:
            return 0;
    }
}

int ReturnData::route(ZvStream& s) {
    if (s.encoding()) {
        int k = kind_;
        if (!s.route(k)) return 0;
    }
    if (!routeCommon(s)) return 0;
    // raw already begins with the job count, so neither the count nor jobs is routed after it.
    if (s.encoding() && !raw.empty())
        return XDR_PUTBYTES(s.xdr(), raw.data(), static_cast<u_int>(raw.size())) ? 1 : 0;
    return routeKind(s);
}

// The timestamp passes through int by its low 32 bits: 3000000000 is sent as -1294967296 and read
// back through uint32_t as 3000000000.
int ReturnData::routeCommon(ZvStream& s) {
    // 32 bits on the wire, 64 inside.
    int when = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(timestamp)));
    if (!s.route(rc) || !s.route(desthostname) || !s.route(second_host) || !s.route(socketport) ||
        !s.route(cmd) || !s.route(type) || !s.route(flags) || !s.route(when) || !s.route(messages))
        return 0;
    if (s.decoding()) timestamp = static_cast<long long>(static_cast<uint32_t>(when));
    return 1;
}

ReturnDataPtr ReturnData::decode(ZvStream& s) {
    int k = -1;
    // The range test relies on the DataKind values running from PLAIN to MOVE without gaps.
    if (!s.route(k) || k < PLAIN || k > MOVE) return nullptr;
    auto d = std::make_shared<ReturnData>(k);
    if (!d->route(s)) return nullptr;
    return d;
}

ReturnDataPtr ReturnData::decodeToRelay(ZvStream& s) {
    int k = -1;
    if (!s.route(k) || k < PLAIN || k > MOVE) return nullptr;
    auto d = std::make_shared<ReturnData>(k);
    if (k != JOBS) return d->route(s) ? d : nullptr;
    // The common fields must be decoded first, so that raw starts exactly at the job count.
    if (!d->routeCommon(s) || !s.readRecordRest(d->raw, kMaxRawBytes)) return nullptr;
    // The count, in range, and at least a word for each job.
    if (d->raw.size() < 4) return nullptr;
    uint32_t n = 0;
    std::memcpy(&n, d->raw.data(), 4);
    // XDR stores the count in big-endian order; the swap suits a little-endian host.
    n = __builtin_bswap32(n);
    // With n = 3 at least 4 + 12 = 16 bytes are needed. An answer with no jobs still has its four
    // count bytes, so raw isn't empty and route() sends it on.
    if (n > static_cast<uint32_t>(kMaxJobs) || d->raw.size() < 4 + 4 * size_t(n)) return nullptr;
    return d;
}

string ReturnData::describe() const {
    return string::format(
        "rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d flags = %d timestamp = %lld\n"
        "messages = %s\n",
        rc, desthostname.c_str(), socketport, type, cmd, flags, timestamp, messages.c_str());
}
