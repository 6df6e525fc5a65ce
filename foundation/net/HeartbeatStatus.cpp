/*
 * Turns a list of machines and their heartbeat states into one XDR byte block and back, and
 * renders it as a line of text. The block is a count, then for each machine its bare name followed
 * by a routed record. Encoding builds that record through a short-lived Context subclass, and
 * decoding looks its values up by the same SPEC_ constants, so both sides must agree on them. The
 * receiving side takes the block from a stream, acknowledges it and then decodes it.
 */
#include "net/HeartbeatStatus.h"

#include "RouteWord.h"
#include "base/dprintf.h"
#include "cmds/ResMgrCmds.h"
#include "net/MachineGroup.h"
#include "route/Context.h"
#include "stream/ZvStream.h"

namespace {

// A machine as command 206 carries it (encoding only).
class HeartbeatMachineRecord : public Context {
public:
    explicit HeartbeatMachineRecord(const ZvHeartbeatMachine& m) : m_(m) {}
    int sub_type() const override { return ZV_MACHINE; }
    using Context::fetch;
    Element* fetch(int spec) override {
        switch (spec) {
            case SPEC_MACHINE_NAME:
                return Element::allocate_string(m_.name);
            case SPEC_MACHINE_ADAPTERS:
                return zv::adapterListElement(m_.adapters, true);
            case SPEC_MACHINE_HEARTBEAT_STATE:
                return Element::allocate_int(m_.heartbeat);
            default:
                return nullptr;
        }
    }
    int encode(ZvStream& s) override {
        static const char* const kFn = "int HeartbeatMachineRecord::encode(ZvStream&)";
        return route_variable(s, SPEC_MACHINE_NAME, kFn) && route_variable(s, SPEC_MACHINE_ADAPTERS, kFn) &&
               route_variable(s, SPEC_MACHINE_HEARTBEAT_STATE, kFn);
    }

private:
    // Borrowed, not copied: the machine must outlive the record, which encodeHeartbeatStatus
    // ensures by giving up its reference within the same loop pass.
    const ZvHeartbeatMachine& m_;
};

constexpr size_t kCap = 1u << 26;

}  // namespace

namespace zv {

std::vector<char> encodeHeartbeatStatus(const std::vector<ZvHeartbeatMachine>& machines, int receiver,
                                        bool& ok) {
    // Room for every machine's record with its adapters, in one fixed buffer.
    size_t need = 64;
    for (const ZvHeartbeatMachine& m : machines) {
        // The name counts twice because it is routed twice, bare and inside the record. A single
        // machine named node1 with no adapters brings need to 64 + 160 + 10 = 234 bytes.
        need += 160 + 2 * static_cast<size_t>(m.name.length());
        zv::forEachInterface(m.adapters, [&](const ZvAdapter& a) {
            need += 128 + static_cast<size_t>(a.name.length() + a.address.length() + a.netmask.length());
        });
        need += 64 * m.adapters.size();
    }
    XdrMemStream mem(need < kCap ? need : kCap);
    mem.encode();
    mem.setRouteFlag(zv_route_word(ZV_ROUTE_REGMGR, receiver, CMD_HeartbeatStatus));
    int count = static_cast<int>(machines.size());
    ok = mem.route(count) != 0;
    for (size_t i = 0; ok && i < machines.size(); ++i) {
        string name = machines[i].name;
        ok = mem.route(name) != 0;
        if (!ok) {
            dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine name %s.\n",
                     machines[i].name.c_str());
            break;
        }
        dprintfx(D_JOB, "SendHeartbeatStatus: Routed machine name %s into data buffer.\n",
                 machines[i].name.c_str());
        HeartbeatMachineRecord* r = new HeartbeatMachineRecord(machines[i]);
        r->get_ref(nullptr);
        ok = Element::route_encode(mem, r) != 0;
        if (ok)
            dprintfx(D_JOB, "SendHeartbeatStatus: Routed machine 0x%p into data buffer.\n",
                     static_cast<void*>(r));
        else
            dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n",
                     machines[i].name.c_str());
        r->rel_ref(nullptr);
    }
    mem.setRouteFlag(0);
    // A partly filled buffer is dropped on failure. An empty machine list is no failure: it yields
    // the bytes of a zero count.
    if (!ok) return {};
    return std::vector<char>(mem.buffer(), mem.buffer() + mem.position());
}

// Fills out as it goes, so a failure leaves the machines decoded before it. If the third of five
// entries is bad, out holds two machines and stop has count 5 and entry 2; atName is set when the
// bare name itself could not be read.
int decodeHeartbeatStatus(const char* bytes, size_t len, std::vector<ZvHeartbeatMachine>& out,
                          HeartbeatDecodeStop* stop) {
    HeartbeatDecodeStop none;
    HeartbeatDecodeStop& at = stop ? *stop : none;
    at = HeartbeatDecodeStop();
    out.clear();
    XdrMemStream mem(bytes, len, XdrMemStream::borrowed);
    mem.decode();
    int count = 0;
    if (!mem.route(count) || count < 0 || count > kMaxHeartbeatMachines) return 0;
    at.count = count;
    for (int i = 0; i < count; ++i) {
        at.entry = i;
        ZvHeartbeatMachine m;
        string listed;
        if (!mem.route(listed)) {
            at.atName = true;
            return 0;
        }
        RoutedRecord r;
        if (!readRoutedRecord(mem, r) || r.sub_type != ZV_MACHINE) return 0;
        const Element* name = r.find(SPEC_MACHINE_NAME);
        const Element* hb = r.find(SPEC_MACHINE_HEARTBEAT_STATE);
        const Element* ads = r.find(SPEC_MACHINE_ADAPTERS);
        // The record's own name wins over the bare one. A missing heartbeat becomes HB_UNKNOWN and
        // missing adapters are accepted, but a heartbeat of the wrong type fails the decode.
        m.name = name && name->type() == ZV_STRING ? name->to_string() : listed;
        if (hb && hb->type() != ZV_INT) return 0;
        m.heartbeat = hb ? hb->to_int() : HB_UNKNOWN;
        if (ads && !adapterListFromElement(ads, m.adapters)) return 0;
        out.push_back(std::move(m));
    }
    at.entry = -1;
    return 1;
}

string heartbeatStatusText(const ZvHeartbeatMachine& m) {
    string t = m.name + "=" + heartbeatStatusName(m.heartbeat);
    zv::forEachInterface(m.adapters, [&](const ZvAdapter& a) {
        t += string(" ") + a.address + "=" + heartbeatStatusName(a.heartbeat);
    });
    return t;
}

// Answers before decoding, so the ack reports that the bytes arrived, not that they made sense.
// Returns 0 only when the bytes could not be read, leaving acked and complete unset; a failed ack
// or a bad block still gives 1 and shows in those two.
int receiveHeartbeatStatus(ZvStream& s, std::vector<ZvHeartbeatMachine>& machines, bool& acked,
                           bool& complete) {
    std::vector<char> datum;
    s.decode();
    if (!s.routeBytes(datum)) return 0;
    s.encode();
    int ack = 1;
    acked = s.route(ack) && s.endofrecord(TRUE);
    complete = decodeHeartbeatStatus(datum.data(), datum.size(), machines) != 0;
    return 1;
}

// The first machine's text follows a space, later ones " ; ". An incomplete list ends in "
// undecodable", which is the whole line when no machine was recovered.
string heartbeatStatusRecord(const std::vector<ZvHeartbeatMachine>& machines, bool complete) {
    string line;
    for (size_t i = 0; i < machines.size(); ++i)
        line += (i ? string(" ; ") : string(" ")) + heartbeatStatusText(machines[i]);
    if (!complete) line += " undecodable";
    return line;
}

}  // namespace zv
