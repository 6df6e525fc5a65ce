// The node daemon's settings, directories and ports, read from the frame's
// configuration.
#include "NodeFrame.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/dprintf.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"

namespace {

// Compares the full names first, then the parts before the first dot. "node1" thus matches
// "node1.east", and so does "node1.west", because the domain is dropped on both sides. Stanzas of
// different hosts need different first labels.
bool sameHost(const string& stanza, const string& host) {
    if (strcasecmpx(stanza.c_str(), host.c_str()) == 0) return true;
    auto shortName = [](const string& s) {
        const char* d = std::strchr(s.c_str(), '.');
        return d ? string(s.c_str(), static_cast<int>(d - s.c_str())) : s;
    };
    return strcasecmpx(shortName(stanza).c_str(), shortName(host).c_str()) == 0;
}

}  // namespace

// Runs of separators count as one, so no empty words come out: " a, b" gives "a" and "b", and an
// empty setting gives an empty list.
std::vector<string> zv::settingWords(const string& v) {
    std::vector<string> out;
    std::string s(v.c_str());
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ',') ++j;
        // j equals i when separators end the string; without the test they would add an empty
        // word.
        if (j > i) out.push_back(string(s.substr(i, j - i).c_str()));
        i = j;
    }
    return out;
}

ZvConfig* NodeFrame::configuration() const { return process_.configuration(); }

// No configuration reads as an empty string, so executeDirectory falls back to its built-in path
// and accountingFlags to 0.
string NodeFrame::setting(const char* key) {
    ZvConfig* c = configuration();
    return c ? c->global(key) : string("");
}

int NodeFrame::intSetting(const char* key, int fallback) { return process_.configInt(key, fallback); }

bool NodeFrame::boolSetting(const char* key) { return process_.configBool(key); }

// Tries all stanza names before any address, so a stanza that names this host wins over an earlier
// one that merely resolves to it. Within a pass the first match in configuration order is taken,
// and default stanzas are skipped.
ZvStanza* NodeFrame::machineStanza(ZvConfig* from) {
    ZvConfig* c = from ? from : configuration();
    if (!c) return nullptr;
    string host = localHostName();
    for (ZvStanza* m : c->stanzas(ZV_MachineType))
        if (!m->isDefault() && sameHost(m->name(), host)) return m;
    // A stanza whose name resolves to an address of this host (localhost, an alias).
    Machine* own = process_.ownMachine();
    // With no machine record of its own the list is empty, and the address pass matches nothing.
    std::vector<sockaddr_storage> mine = own ? own->addresses() : std::vector<sockaddr_storage>();
    for (ZvStanza* m : c->stanzas(ZV_MachineType)) {
        if (m->isDefault()) continue;
        Machine* other = Machine::get_machine(m->name().c_str());
        for (const sockaddr_storage& a : mine) {
            // sockaddr_storage is larger than either address type, so the length is that of the
            // family's own structure.
            socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            if (other && other->hasAddress(reinterpret_cast<const sockaddr*>(&a), len)) return m;
        }
    }
    return nullptr;
}

// Stanza and value come from the same configuration, so a caller can query one that it passes in
// instead of the daemon's current one.
string NodeFrame::machineSetting(const char* key, ZvConfig* from) {
    ZvConfig* c = from ? from : configuration();
    ZvStanza* m = machineStanza(c);
    return m ? c->value(m, key) : string("");
}

long long NodeFrame::classSetting(const string& className, const char* key, long long fallback) {
    ZvConfig* config = configuration();
    if (!config || !className.length()) return fallback;
    ZvStanza* c = config->get_stanza(className, ZV_ClassType);
    if (!c) return fallback;
    string v = config->value(c, key);
    // Tested before the conversion, because strtoll on an empty string yields 0 with end at the
    // terminator, which would pass for a valid zero.
    if (!v.length()) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // The whole value must be a decimal number: "3600" gives 3600, while "3600s" stops at the "s"
    // and gives the fallback.
    return end && *end == '\0' ? n : fallback;
}

string NodeFrame::executeDirectory() {
    string e = setting("EXECUTE");
    return e.length() ? e : string("/var/spool/zorv/execute");
}

string NodeFrame::terminatedDirectory() { return executeDirectory() + "/terminated"; }

std::vector<string> NodeFrame::administrators() {
    ZvConfig* c = configuration();
    if (!c) return {};
    return c->listValue(c->cluster(), "ADMINISTRATORS");
}

// The result is 2 when A_ON is among the words of ACCT and 0 otherwise; other words are ignored.
int NodeFrame::accountingFlags() {
    int flags = 0;
    for (const string& w : zv::settingWords(setting("ACCT")))
        if (strcasecmpx(w.c_str(), "A_ON") == 0) flags |= 2;
    return flags;
}

bool NodeFrame::resourceEnforcement() {
    // The machine stanza is looked up only if the cluster setting is on, which spares the address
    // pass of machineStanza otherwise.
    return boolSetting("ENFORCE_RESOURCE_USAGE") &&
           strcasecmpx(machineSetting("ENFORCE_RESOURCES").c_str(), "true") == 0;
}

int NodeFrame::mailLogLines() {
    int n = intSetting("MAIL_LOG_LINES", 20);
    // A configured 0 gives 20 lines, the same as no setting.
    return n == 0 ? 20 : n;
}

int NodeFrame::streamPort() { return intSetting("STARTD_STREAM_PORT", kDefaultStreamPort); }

int NodeFrame::scheddStreamPort() { return intSetting("SCHEDD_STREAM_PORT", 9605); }

int NodeFrame::scheddStatusPort() { return intSetting("SCHEDD_STATUS_PORT", 9606); }

// A 32-bit FNV-1a hash of the id, reduced to 0..7. Unsigned arithmetic wraps by definition, so an
// id maps to the same lane on each call, which is what keeps a step's reports in order. An empty
// id gives 2166136261 % 8 = 5.
int NodeFrame::scheddStatusLane(const string& stepId) {
    unsigned h = 2166136261u;
    for (const char* c = stepId.c_str(); *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
    return static_cast<int>(h % kScheddStatusLanes);
}

// Different steps may share a lane; they then wait for each other, but the order within each step
// still holds.
void NodeFrame::queueStepReport(Machine* m, const string& stepId, OutboundTransAction* t) {
    m->queueTransaction(scheddStatusPort(), t, ZV_STREAM_SOCKET, scheddStatusLane(stepId));
}

bool NodeFrame::isClusterMachine(Machine* m) {
    ZvConfig* c = configuration();
    if (!c) return false;
    for (ZvStanza* s : c->stanzas(ZV_MachineType))
        if (!s->isDefault() && Machine::nameCompare(m, s->name().c_str()) == 0) return true;
    return false;
}

bool NodeFrame::isScheddMachine(Machine* m) {
    ZvConfig* c = configuration();
    if (!m || !c) return false;
    for (ZvStanza* s : c->stanzas(ZV_MachineType)) {
        if (s->isDefault() || Machine::nameCompare(m, s->name().c_str()) != 0) continue;
        // The first stanza that names the machine decides; a later one with the same name is not
        // consulted.
        return c->boolValue(s, "SCHEDD_HOST");
    }
    return false;
}

const string& NodeFrame::commDirectory() { return process_.commDirectory(); }

string NodeFrame::localHostName() { return ZvNetProcess::localHostName(); }

const char* NodeFrame::myName() { return process_.myName(); }

void NodeFrame::exit(int status) { process_.exit(status); }

// Catches ZvError alone; any other exception passes on to the caller.
void NodeFrame::exitOnError(const std::function<void()>& f) {
    try {
        f();
    } catch (ZvError& e) {
        e.explain(1);
        // _exit skips the flushing that a normal exit does, so buffered output, such as an
        // explanation written through stdio, has to be pushed out first.
        std::fflush(nullptr);
        ::_exit(1);
    }
}
