/*
 * Encoding fills a reusable memory stream, which is regrown and refilled until a job fits; the
 * caller gathers those bytes and hands them to a write that runs without the thread control and
 * takes it back afterwards if it was held.
 */
#include "JobEncoding.h"

#include "ZmModel.h"
#include "model/Job.h"
#include "route/Element.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

bool encodeJobInMemory(std::unique_ptr<XdrMemStream>& mem, size_t& cap, const ZvStream& like, ScheddJob* je,
                       const char* tag) {
    for (;;) {
        if (!mem) {
            mem = std::make_unique<XdrMemStream>(cap);
            mem->encode();
            mem->copySettings(like);
        }
        xdr_setpos(mem->xdr(), 0);
        je->ShareLock(tag);
        Element* e = je->job;
        bool ok = mem->route(e);
        je->UnLock(tag);
        if (ok) return true;
        // A failed route counts as lack of room: a 64 KB start goes through 256 KB, 1, 4, 16 and
        // 64 MB, then gives up.
        if (cap >= (64u << 20)) return false;
        cap *= 4;
        mem.reset();
    }
}

bool writeWithoutControl(ZvStream& s, std::vector<char>& bytes) {
    if (bytes.empty()) return true;
    int held = Thread::holdsControl();
    if (held) Thread::loseControl();
    // The record's fragments go out in one write, not one write each.
    auto* net = dynamic_cast<NetStream*>(&s);
    if (net) net->gatherWrites(true, bytes.size());
    bool ok = XDR_PUTBYTES(s.xdr(), bytes.data(), static_cast<u_int>(bytes.size()));
    if (net && !net->gatherWrites(false)) ok = false;
    if (held) Thread::gainControl();
    bytes.clear();
    return ok;
}
