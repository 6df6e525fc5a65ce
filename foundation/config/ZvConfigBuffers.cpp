// Encoding of the configuration into buffers, one per object type. Each buffer is:
// route word, then pairs of (string element: key, object), then integer element -1.
// object (plain stanza):   int n, n x (string key, string value)
// machine group object:    int present, plain stanza, int m, m x (string name, plain stanza: machine)
// cluster object:          plain stanza, int r, r x (string name, plain stanza: region)
// Machines travel inside their machine group, regions inside the local cluster.
// The raw buffers 6 and 7 (global settings) are the route word, then one
// ConfigStringContainer in its element form (config/ConfigStrings.h).
#include <strings.h>

#include "base/dprintf.h"
#include "cmds/ConfigCmds.h"
#include "config/ConfigStrings.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigCodec.h"
#include "config/ZvConfigError.h"
#include "config/ZvConfigFile.h"

using zv::XdrDecoder;
using zv::XdrEncoder;

namespace {

// A null stanza is written as count 0, the same bytes as a stanza without settings, so the fields
// that follow it keep their place. One setting A = b gives the count 1, then the text A, then the
// text b.
void putStanza(XdrEncoder& e, const ZvStanza* s) {
    if (!s) {
        e.putInt(0);
        return;
    }
    e.putInt(static_cast<int32_t>(s->settings().size()));
    for (const auto& kv : s->settings()) {
        e.putString(kv.key);
        e.putString(kv.value);
    }
}

// The tag word in front of the key is what lets getKey() tell one more entry from the end of the
// list.
void putKey(XdrEncoder& e, const string& key) {
    e.putInt(zv::ELEMENT_STRING);
    e.putString(key);
}

void putEnd(XdrEncoder& e) {
    e.putInt(zv::ELEMENT_INTEGER);
    e.putInt(-1);
}

// Fills s from the form putStanza() writes. On failure s may hold the settings read so far, so the
// callers in readBuffers() give up by throwing.
bool getStanza(XdrDecoder& d, ZvStanza& s) {
    int32_t n;
    // Each setting takes at least two length words, 8 bytes, so a count above remaining() / 8
    // cannot be met and is refused before the loop. With 20 bytes left, n may be 2 at most.
    if (!d.getInt(n) || n < 0 || static_cast<size_t>(n) > d.remaining() / 8) return false;
    for (int32_t i = 0; i < n; ++i) {
        string k, v;
        if (!d.getString(k, zv::kMaxConfigName) || !d.getString(v, zv::kMaxConfigValue) || k.empty())
            return false;
        // A key that occurs twice makes the whole stanza malformed; neither value is preferred.
        if (s.find(k)) return false;
        s.set(k, v);
    }
    return true;
}

// 1 key read, 0 terminator, -1 failure.
int getKey(XdrDecoder& d, string& key) {
    int32_t tag;
    if (!d.getInt(tag)) return -1;
    // An empty key counts as a failure even though its encoding is well formed.
    if (tag == zv::ELEMENT_STRING) return d.getString(key, zv::kMaxConfigName) && !key.empty() ? 1 : -1;
    int32_t v;
    if (tag == zv::ELEMENT_INTEGER && d.getInt(v)) return 0;
    return -1;
}

// The decoder it returns stands just behind the route word and points into b, so b must outlive
// it.
XdrDecoder openBuffer(const std::vector<uint8_t>& b, const char* what) {
    XdrDecoder d(b.data(), b.size());
    uint32_t route;
    // Just the top byte is compared. The low 24 bits carry the command, so buffers prepared under
    // different commands pass the same test: 0xDA000012 and 0xDA000034 are both accepted.
    if (!d.getUint(route) || (route & 0xFF000000u) != 0xDA000000u)
        zv::throwConfigError(string::format("Cannot route %s name\n", what));
    return d;
}

// Being noreturn, it lets the callers go on without a return after a failed check. Formats with a
// single %s leave b unused.
[[noreturn]] void bad(const char* fmt, const char* a, const char* b = "") {
    zv::throwConfigError(string::format(fmt, a, b));
}

}  // namespace

// The default stanza goes first and the loop then skips it, because readBuffers() refuses a name
// that comes twice in one buffer. Clusters need encodeClusters() instead, since their entries
// carry a region count behind the stanza.
void ZvConfig::encodeStanzas(int command, ZV_Type type, std::vector<uint8_t>& out) const {
    XdrEncoder e;
    e.putUint(zv::routeWord(command));
    if (const ZvStanza* d = get_stanza("default", type)) {
        putKey(e, d->name());
        putStanza(e, d);
    }
    for (const ZvStanza* s : stanzas(type)) {
        if (s->isDefault()) continue;
        putKey(e, s->name());
        putStanza(e, s);
    }
    putEnd(e);
    out = std::move(e.bytes());
}

void ZvConfig::encodeMClusters(int command, std::vector<uint8_t>& out) const {
    XdrEncoder e;
    e.putUint(zv::routeWord(command));
    for (const ZvStanza* s : mclusters_) {
        putKey(e, s->name());
        putStanza(e, s);
    }
    putEnd(e);
    out = std::move(e.bytes());
}

// Sorts the machines by group first, then writes each group with its members. A machine goes to
// "default" when MACHINE_GROUP is missing, empty or names a group without a stanza: such a group
// is never written below, and its machines would be lost with it.
void ZvConfig::encodeMachineGroups(int command, std::vector<uint8_t>& out) const {
    std::map<string, std::vector<const ZvStanza*>> members;
    for (const ZvStanza* m : stanzas(ZV_MachineType)) {
        const ZvSetting* g = m->find("MACHINE_GROUP");
        string group = g && !g->value.empty() && get_stanza(g->value, ZV_MachineGroupType)
                           ? g->value
                           : string("default");
        members[group].push_back(m);
    }
    auto putGroup = [&](XdrEncoder& e, const string& name, const ZvStanza* g) {
        putKey(e, name);
        // The flag separates a group that has no stanza (0, then count 0) from one whose stanza is
        // empty (1, then count 0). The reader creates a stanza just for the nonzero flag.
        e.putInt(g ? 1 : 0);
        putStanza(e, g);
        // Indexing the map creates an empty list for a group without machines, which is then
        // written as count 0.
        const auto& ms = members[name];
        e.putInt(static_cast<int32_t>(ms.size()));
        for (const ZvStanza* m : ms) {
            e.putString(m->name());
            putStanza(e, m);
        }
    };
    XdrEncoder e;
    e.putUint(zv::routeWord(command));
    // The default group is written even when it has no stanza, as it also carries the machines
    // that belong to no other group.
    putGroup(e, string("default"), get_stanza("default", ZV_MachineGroupType));
    for (const ZvStanza* g : stanzas(ZV_MachineGroupType))
        if (!g->isDefault()) putGroup(e, g->name(), g);
    putEnd(e);
    out = std::move(e.bytes());
}

void ZvConfig::encodeClusters(int command, std::vector<uint8_t>& out) const {
    XdrEncoder e;
    e.putUint(zv::routeWord(command));
    auto putCluster = [&](const ZvStanza* c) {
        putKey(e, c->name());
        putStanza(e, c);
        // The regions hang on the cluster named zv_cluster. The other clusters still write a count
        // of 0, because the reader expects that word after each cluster stanza.
        if (c->name() == "zv_cluster") {
            auto regions = stanzas(ZV_RegionType);
            e.putInt(static_cast<int32_t>(regions.size()));
            for (const ZvStanza* r : regions) {
                e.putString(r->name());
                putStanza(e, r);
            }
        } else {
            e.putInt(0);
        }
    };
    if (const ZvStanza* d = get_stanza("default", ZV_ClusterType)) putCluster(d);
    for (const ZvStanza* c : stanzas(ZV_ClusterType))
        if (!c->isDefault()) putCluster(c);
    putEnd(e);
    out = std::move(e.bytes());
}

// Each encoder replaces the contents of its own slot and leaves the configuration unchanged, so
// the order of the calls matters to the trace alone.
ZvConfig::Buffers ZvConfig::prepareShmBuffers(int command) const {
    Buffers b(SHM_BUFFERS);
    dprintfx(D_CONFIG, "Write default zv_class stanza.\n");
    encodeStanzas(command, ZV_ClassType, b[BUF_CLASS]);
    dprintfx(D_CONFIG, "Write default user stanza.\n");
    encodeStanzas(command, ZV_UserType, b[BUF_USER]);
    dprintfx(D_CONFIG, "Write default group stanza.\n");
    encodeStanzas(command, ZV_GroupType, b[BUF_GROUP]);
    dprintfx(D_CONFIG, "Write mcluster stanzas.\n");
    encodeMClusters(command, b[BUF_MCLUSTER]);
    dprintfx(D_CONFIG, "Write default machine group stanza.\n");
    encodeMachineGroups(command, b[BUF_MACHINE_GROUP]);
    dprintfx(D_CONFIG, "\nWrite default cluster stanza.\n");
    encodeClusters(command, b[BUF_CLUSTER]);
    return b;
}

// The first SHM_BUFFERS slots are the same as for shared memory, encoded under another command.
// The larger size is how readBuffers() recognises that the global settings are present.
ZvConfig::Buffers ZvConfig::prepareRawConfigBuffers() const {
    Buffers b = prepareShmBuffers(CMD_RawCfgCmd);
    b.resize(RAW_BUFFERS);
    auto putStrings = [](const std::vector<ZvSetting>& v, std::vector<uint8_t>& out, const char* name) {
        ConfigStringContainer c;
        c.set(v);
        out = c.toBuffer(zv::routeWord(CMD_RawCfgCmd));
        // Even without settings a proper buffer holds the route word, so an empty one can only
        // mean that the encoding failed.
        if (out.empty())
            zv::throwConfigError(string(dprintf_command()) + ": Error routing " + name + " into buffer.\n");
    };
    dprintfx(D_CONFIG, "Write globalNonExpandableConfigStrings.\n");
    putStrings(globalNonExpandableConfigStrings, b[BUF_NONEXPANDABLE], "globalNonExpandableConfigStrings");
    dprintfx(D_CONFIG, "Write globalExpandableConfigStrings.\n");
    putStrings(globalExpandableConfigStrings, b[BUF_EXPANDABLE], "globalExpandableConfigStrings");
    return b;
}

void ZvConfig::readBuffers(const Buffers& buffers) {
    // Tested before clearStanzas(), so that a vector that is too short leaves the configuration as
    // it was. Failures found later are thrown when the stanzas have already been replaced in part.
    if (buffers.size() < SHM_BUFFERS) zv::throwConfigError(string("Cannot route ZV_ClusterType name\n"));
    clearStanzas();

    // Reads entries until the terminator. The name is looked up before the stanza is added, so
    // that two entries can't pour their settings into one stanza.
    auto readPlain = [&](int pos, ZV_Type type) {
        XdrDecoder d = openBuffer(buffers[pos], type_to_string(type));
        for (;;) {
            string key;
            int r = getKey(d, key);
            if (r < 0) bad("Cannot route %s name\n", type_to_string(type));
            if (r == 0) return;
            if (get_stanza(key, type)) bad("Cannot route %s stanza %s\n", type_to_string(type), key.c_str());
            ZvStanza* s = add_stanza(key, type);
            if (!getStanza(d, *s)) bad("Cannot route %s stanza %s\n", type_to_string(type), key.c_str());
            // A cluster entry goes on after its stanza with a region count. It has to be consumed
            // even when it is 0, or the next getKey() would take it for a tag.
            if (type == ZV_ClusterType) {
                int32_t n;
                if (!d.getInt(n) || n < 0)
                    bad("Cannot route %s stanza %s\n", type_to_string(type), key.c_str());
                for (int32_t i = 0; i < n; ++i) {
                    string name;
                    // The order of these tests matters: the region is added only once its name has
                    // been read, is not empty and is not yet taken.
                    if (!d.getString(name, zv::kMaxConfigName) || name.empty() ||
                        get_stanza(name, ZV_RegionType) || !getStanza(d, *add_stanza(name, ZV_RegionType)))
                        bad("Cannot route %s stanza %s\n", type_to_string(ZV_RegionType), name.c_str());
                }
            }
        }
    };
    readPlain(BUF_CLUSTER, ZV_ClusterType);

    {
        XdrDecoder d = openBuffer(buffers[BUF_MACHINE_GROUP], "machine_group");
        for (;;) {
            string key;
            int r = getKey(d, key);
            if (r < 0) zv::throwConfigError(string("Cannot route machine_group name\n"));
            if (r == 0) break;
            int32_t present, n;
            if (!d.getInt(present)) bad("Cannot route machine_group %s\n", key.c_str());
            // Takes the settings of a group sent without a stanza. They must be decoded to reach
            // the machine count behind them, but are dropped with this object.
            ZvStanza scratch(ZV_MachineGroupType, key);
            // A null g marks a group whose stanza exists already, and ends in the same error as a
            // malformed one.
            ZvStanza* g =
                present
                    ? (get_stanza(key, ZV_MachineGroupType) ? nullptr : add_stanza(key, ZV_MachineGroupType))
                    : &scratch;
            if (!g || !getStanza(d, *g) || !d.getInt(n) || n < 0)
                bad("Cannot route machine_group %s\n", key.c_str());
            // The name is looked up among all machines read so far, so a machine listed in two
            // groups is refused.
            for (int32_t i = 0; i < n; ++i) {
                string name;
                if (!d.getString(name, zv::kMaxConfigName) || name.empty() ||
                    get_stanza(name, ZV_MachineType) || !getStanza(d, *add_stanza(name, ZV_MachineType)))
                    bad("Cannot route %s stanza %s\n", type_to_string(ZV_MachineType), name.c_str());
            }
        }
    }

    {
        XdrDecoder d = openBuffer(buffers[BUF_MCLUSTER], "cluster");
        for (;;) {
            string key;
            int r = getKey(d, key);
            if (r < 0) zv::throwConfigError(string("Cannot route cluster name\n"));
            if (r == 0) break;
            if (get_stanza(key, ZV_MClusterType))
                bad("Cannot route ZV_MClusterType stanza %s\n", key.c_str());
            if (!getStanza(d, *add_stanza(key, ZV_MClusterType)))
                bad("Cannot route ZV_MClusterType stanza %s\n", key.c_str());
        }
    }
    readPlain(BUF_CLASS, ZV_ClassType);
    readPlain(BUF_USER, ZV_UserType);
    readPlain(BUF_GROUP, ZV_GroupType);

    // A set made for shared memory ends before these slots, and the global settings then stay as
    // they are.
    if (buffers.size() >= RAW_BUFFERS) {
        auto getStrings = [](const std::vector<uint8_t>& b, std::vector<ZvSetting>& v) {
            dprintfx(D_CONFIG, "Read ConfigStringContainer.\n");
            ConfigStringContainer c;
            if (!c.fromBuffer(b) || !c.get(v))
                zv::throwConfigError(string("Cannot route ConfigStringContainer.\n"));
        };
        getStrings(buffers[BUF_NONEXPANDABLE], globalNonExpandableConfigStrings);
        getStrings(buffers[BUF_EXPANDABLE], globalExpandableConfigStrings);
    }
    // This comes last because readPlain() refuses a cluster whose name is already present: added
    // earlier, it would make a buffer that carries zv_cluster fail.
    add_stanza("zv_cluster", ZV_ClusterType);
}
