// What every daemon takes from its configuration through the frame: the configuration
// itself (loaded at start-up, reloaded at reconfiguration), typed global settings,
// the log by the daemon's keywords, the manager hosts and the answers the sender
// rules ask of the configuration.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/UserDb.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "config/ZvConfig.h"
#include "config/ZvKeywords.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"

namespace {

// 64 MB, 67108864 bytes. It applies when the daemon has no size keyword, or its value is unset or
// not a number.
constexpr int64_t kDefaultMaxLogSize = 64 * 1024 * 1024;

// The whole text as a number (decimal, or hexadecimal after 0x); false when it is not one.
bool parseNumber(const string& text, long long& out) {
    // Whole-text matching rejects "64k" instead of reading it as 64. A leading zero stays decimal,
    // so "010" is 10, while "0x1F" is 31. A sign before 0x selects base 10 and fails at the x. On
    // failure out keeps its old value.
    const char* s = text.c_str();
    if (!*s) return false;
    int base = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
    char* end = nullptr;
    // strtoll sets errno only on an error, so a stale ERANGE from an earlier call would reject a
    // good number.
    errno = 0;
    long long v = std::strtoll(s, &end, base);
    if (end == s || *end != '\0' || errno == ERANGE) return false;
    out = v;
    return true;
}

// The log buffer's keywords of a daemon, named after its debug and log size
// keywords: "<X>_BUFFER" for "<X>_DEBUG" (the flag word of the lines kept in
// memory) and "MAX_<X>_LOG_BUFFER" for "MAX_<X>_LOG" (its size in bytes). Empty
// when the daemon has no such keyword.
string bufferFlagsKeyword(const DaemonKeywords* k) {
    if (!k || !k->debugFlags) return string("");
    string d = k->debugFlags;
    // "_DEBUG" has 6 characters: "SCHEDD_DEBUG" has 12, so at is 6 and the result is
    // "SCHEDD_BUFFER". A keyword with nothing before the suffix gives at 0 and no buffer keyword.
    int at = d.length() - 6;
    if (at <= 0 || !(d.substr(at) == "_DEBUG")) return string("");
    return d.substr(0, at) + "_BUFFER";
}
string bufferSizeKeyword(const DaemonKeywords* k) {
    return k && k->maxLogSize ? string(k->maxLogSize) + "_BUFFER" : string("");
}

// What the log buffer was last set to (one log a process); set_log_buffer empties
// the buffer, so a reconfiguration that changes neither keeps it.
uint64_t g_bufferFlags = 0;
int64_t g_bufferSize = 0;

}  // namespace

int ZvNetProcess::makeDirectories(const string& path, mode_t mode) {
    std::string p(path.c_str());
    // Each prefix is made in turn, parents first: "/var/log/zv" gives "/var", "/var/log",
    // "/var/log/zv". Starting at 1 keeps the leading slash from producing an empty name.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
        }
    }
    struct stat st;
    // EEXIST is also what mkdir answers for a plain file of that name, so the final stat confirms
    // that a directory is there.
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// ---- configuration

int ZvNetProcess::loadConfiguration(bool reconfig) {
    int taken = readConfiguration(reconfig);
    // Runs whatever the read answered; hosts that did not change trigger no callback.
    takeManagerHosts();
    return taken;
}

void ZvNetProcess::setConfiguration(std::unique_ptr<ZvConfig> c) {
    // A null configuration leaves the current one in force. Otherwise the old one is destroyed by
    // the assignment below, so stanza pointers taken from it must not be kept.
    if (!c) return;
    config_ = std::move(c);
    config_->makeCurrent();
    applyConnectionLimits();
    takeManagerHosts();
}

void ZvNetProcess::takeManagerHosts() {
    string cm = configuredMachineWith("CENTRAL_MANAGER");
    string rm = configuredMachineWith("RESOURCE_MANAGER");
    bool cmNew = !(cm == config_cm_host_), rmNew = !(rm == config_resd_host_);
    // Both hosts are stored before either callback runs, so cmChange already sees the new resource
    // manager too. A host that is no longer configured is reported as an empty name.
    config_cm_host_ = cm;
    config_resd_host_ = rm;
    if (cmNew) cmChange(cm);
    if (rmNew) resdChange(rm);
}

void ZvNetProcess::config() {
    if (daemonKeywords()) {
        // The configuration comes first because the log's name, flags and sizes are read from it.
        loadConfiguration(false);
        openLog(false);
    }
    NetProcess::config();
    // Set last, so an init_params that runs before this point does not load the configuration a
    // second time.
    configured_ = true;
}

void ZvNetProcess::init_params() {
    if (configured_ && daemonKeywords()) {
        loadConfiguration(true);
        openLog(true);
    }
    NetProcess::init_params();
}

string ZvNetProcess::configString(const char* key) const { return configString(key, ""); }

string ZvNetProcess::configStringOrDefault(const char* key) const {
    string v = configString(key, "");
    // An empty value counts as unset and takes the keyword table's default. A null key returns the
    // empty string without reaching the table.
    return v.length() || !key ? v : zv_keyword_default(ZV_ClusterType, key);
}

int64_t ZvNetProcess::configInt64(const char* key) const {
    long long d = 0;
    // The table's default becomes the fallback, so it also replaces a configured value that is not
    // a number. A default that is no number itself counts as 0.
    return configInt64(key, parseNumber(zv_keyword_default(ZV_ClusterType, key), d) ? d : 0);
}

int ZvNetProcess::configInt(const char* key) const {
    long long d = 0;
    // The range is checked before the cast: a default of 3000000000 does not fit an int and
    // becomes 0 rather than a wrapped negative number.
    bool has = parseNumber(zv_keyword_default(ZV_ClusterType, key), d) && d >= INT32_MIN && d <= INT32_MAX;
    return configInt(key, has ? static_cast<int>(d) : 0);
}

bool ZvNetProcess::configBool(const char* key) const {
    // Only the word true makes the default true; the other spellings accepted for configured
    // values do not count here.
    return configBool(key, strcasecmpx(zv_keyword_default(ZV_ClusterType, key).c_str(), "true") == 0);
}

string ZvNetProcess::configString(const char* key, const char* fallback) const {
    string v = config_ && key ? config_->global(key) : string("");
    return v.length() ? v : string(fallback ? fallback : "");
}

int64_t ZvNetProcess::configInt64(const char* key, int64_t fallback) const {
    long long v = 0;
    return parseNumber(configString(key, ""), v) ? static_cast<int64_t>(v) : fallback;
}

int ZvNetProcess::configInt(const char* key, int fallback) const {
    long long v = 0;
    // A number outside the int range is treated like a malformed one and gives the fallback, not a
    // truncated value.
    if (!parseNumber(configString(key, ""), v) || v < INT32_MIN || v > INT32_MAX) return fallback;
    return static_cast<int>(v);
}

bool ZvNetProcess::configBool(const char* key, bool fallback) const {
    string v = configString(key, "");
    const char* s = v.c_str();
    for (const char* t : {"true", "yes", "1", "on"})
        if (strcasecmpx(s, t) == 0) return true;
    for (const char* f : {"false", "no", "0", "off"})
        if (strcasecmpx(s, f) == 0) return false;
    // Unset and unrecognized words end here, so a misspelled value keeps the fallback instead of
    // turning into false.
    return fallback;
}

std::vector<string> ZvNetProcess::configList(const char* key) const {
    if (!config_ || !key) return {};
    return config_->listValue(config_->cluster(), key);
}

string ZvNetProcess::configuredMachineWith(const char* keyword) const {
    if (!config_) return string("");
    for (ZvStanza* m : config_->stanzas(ZV_MachineType)) {
        // The default stanza describes no single host, so its name must not be returned. Among
        // several matching machines the first in stanza order wins.
        if (m->isDefault()) continue;
        if (strcasecmpx(config_->value(m, keyword).c_str(), "true") == 0) return m->name();
    }
    return string("");
}

std::vector<string> ZvNetProcess::configuredCandidates(const char* keyword) const {
    std::vector<string> out;
    if (!config_) return out;
    // One pass for each word puts the "true" machines ahead of the alternates: with a alternate, b
    // true and c alternate the result is b, a, c.
    for (const char* want : {"true", "alternate"})
        for (ZvStanza* m : config_->stanzas(ZV_MachineType))
            if (!m->isDefault() && strcasecmpx(config_->value(m, keyword).c_str(), want) == 0)
                out.push_back(m->name());
    return out;
}

int ZvNetProcess::netprocessStreamPort() {
    const DaemonKeywords* k = daemonKeywords();
    if (!k) return 0;
    return k->streamPort ? configInt(k->streamPort, k->defaultStreamPort) : k->defaultStreamPort;
}

// ---- sender rules' questions to the configuration

bool ZvNetProcess::isClusterMachine(Machine* m) {
    if (!m) return false;
    // Without a configuration there is no machine list to match, so only this machine counts as a
    // member.
    if (!config_) return isThisMachine(m);
    for (ZvStanza* s : config_->stanzas(ZV_MachineType))
        if (!s->isDefault() && machineIs(m, s->name().c_str())) return true;
    return false;
}

std::vector<string> ZvNetProcess::administrators() { return configList("ADMINISTRATORS"); }

bool ZvNetProcess::daemonUser(uid_t& uid, gid_t& gid) {
    ZvMasterConfig* mc = config_ ? config_->masterConfig() : nullptr;
    ZvPasswd pw;
    // On failure uid and gid are left unset, so callers must test the result before using them.
    if (!mc || mc->userid.empty() || getpwnam_zv(mc->userid.c_str(), pw) != 0) return false;
    uid = pw.uid;
    gid = pw.gid;
    return true;
}

long ZvNetProcess::daemonUserId() {
    uid_t u;
    gid_t g;
    return daemonUser(u, g) ? static_cast<long>(u) : -1;
}

// ---- log

void ZvNetProcess::form_logfilename(string& out) {
    const DaemonKeywords* k = daemonKeywords();
    out = k && k->logFile ? configString(k->logFile) : string("");
    if (out.length() == 0) {
        // With no file name configured, the log goes into the LOG directory under logName, or
        // under the process name when the daemon has none.
        string dir = configStringOrDefault("LOG");
        out = dir + "/" + (k && k->logName ? k->logName : myName());
    }
}

uint64_t ZvNetProcess::get_debugflags() {
    const DaemonKeywords* k = daemonKeywords();
    string v = k && k->debugFlags ? configString(k->debugFlags) : string("");
    if (v.length() == 0) return D_DEFAULT_FLAGS;
    // Base 0 takes decimal, 0x hexadecimal and, unlike parseNumber, octal after a leading zero.
    // D_ALWAYS is added so that no configured word can switch those lines off.
    return std::strtoull(v.c_str(), nullptr, 0) | D_ALWAYS;
}

int64_t ZvNetProcess::get_max_log_size() {
    const DaemonKeywords* k = daemonKeywords();
    return k && k->maxLogSize ? configInt64(k->maxLogSize, kDefaultMaxLogSize) : kDefaultMaxLogSize;
}

int64_t ZvNetProcess::get_max_logbuffer_size() {
    string kw = bufferSizeKeyword(daemonKeywords());
    int64_t v = kw.length() ? configInt64(kw.c_str(), 0) : 0;
    // openLog casts this to size_t, where -1 would become an enormous size.
    return v < 0 ? 0 : v;
}

int ZvNetProcess::get_trunc_on_open() {
    const DaemonKeywords* k = daemonKeywords();
    return k && k->truncLogOnOpen && configBool(k->truncLogOnOpen) ? 1 : 0;
}

void ZvNetProcess::openLog(bool reconfig) {
    string name;
    form_logfilename(name);
    uint64_t flags = get_debugflags();
    // Lines of the buffer's flags that the log does not print are kept in memory,
    // the newest of them up to its size, until a dump writes them to the log.
    string bkw = bufferFlagsKeyword(daemonKeywords());
    string bflags = bkw.length() ? configString(bkw.c_str()) : string("");
    uint64_t bufferFlags = bflags.length() ? std::strtoull(bflags.c_str(), nullptr, 0) : 0;
    int64_t bufferSize = get_max_logbuffer_size();
    auto applyBuffer = [&](Printer* p, bool fresh) {
        // A new printer has not been given the buffer settings yet, so fresh forces the call even
        // when the values match the last ones.
        if (!fresh && bufferFlags == g_bufferFlags && bufferSize == g_bufferSize) return;
        p->set_log_buffer(bufferFlags, static_cast<size_t>(bufferSize));
        g_bufferFlags = bufferFlags;
        g_bufferSize = bufferSize;
    };
    // With the name unchanged the open file stays in use and only flags and sizes are updated, so
    // the truncate setting has no effect. The cast below relies on the output being a
    // PrinterToFile.
    if (reconfig && log_printer_ && name == log_printer_->output()->getName()) {
        log_printer_->set_flags(flags);
        static_cast<PrinterToFile*>(log_printer_->output())->set_max_size(get_max_log_size());
        applyBuffer(log_printer_, false);
        return;
    }
    const char* slash = std::strrchr(name.c_str(), '/');
    // A name without a slash, or directly under the root, has no directory to create.
    if (slash && slash != name.c_str())
        makeDirectories(string(name.c_str(), static_cast<int>(slash - name.c_str())), 0755);
    PrinterToFile* out = new PrinterToFile(nullptr, nullptr, 0);
    if (out->open(name.c_str(), get_trunc_on_open() != 0) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the log file %s: %s\n", myName(), name.c_str(),
                 std::strerror(errno));
        // The previous printer stays in place and goes on logging; only the output that failed to
        // open is discarded.
        delete out;
        return;
    }
    out->set_max_size(get_max_log_size());
    Printer* p = new Printer(out, flags);
    p->set_timestamps(true);
    applyBuffer(p, true);
    Printer* old = log_printer_;
    // The default printer is switched before the old one is deleted, so it does not point at a
    // deleted object.
    Printer::setDefPrinter(p);
    log_printer_ = p;
    delete old;
}
