/*
 * Reads the master configuration file line by line into one record and settles which source the
 * configuration comes from. Each line is trimmed, split at its first "=" and compared with the
 * known keywords without regard to case. The first bad line ends load() with a message in err,
 * while fields set by earlier lines keep their new values, so use the record only after a return
 * of 1. The environment switch is shared by the whole process and must be set before defaultPath()
 * is called.
 */
#include "config/ZvMasterConfig.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {
bool g_envTrusted = true;

string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return string(s.data() + b, e - b + 1);
}

// "/etc/Zorv.cfg" gives "/etc", "/Zorv.cfg" gives "/", and a bare "Zorv.cfg" gives ".", the
// working directory.
string dirOf(const string& path) {
    int slash = path.rfind('/');
    if (slash < 0) return string(".");
    if (slash == 0) return string("/");
    return path.substr(0, slash);
}

// Base 0 makes strtol follow the prefix: "0x1F00" is 7936 and "010" is octal 8. Trailing text
// fails at *end ("12k"), overflow fails through errno, which is cleared first because strtol does
// not reset it. out changes only on success.
bool parseKey(const string& v, long& out) {
    if (v.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 0);
    if (errno || *end) return false;
    out = n;
    return true;
}
}  // namespace

const char* ZvMasterConfig::getenv(const char* name) { return g_envTrusted ? std::getenv(name) : nullptr; }
void ZvMasterConfig::setEnvironmentTrusted(bool on) { g_envTrusted = on; }
bool ZvMasterConfig::environmentTrusted() { return g_envTrusted; }

string ZvMasterConfig::defaultPath() {
    // The unqualified call finds the class's own getenv, not the C library's, so the switch
    // applies here. An empty ZORV_CONFIG counts as unset.
    const char* env = getenv("ZORV_CONFIG");
    if (env && *env) return string(env);
    return string(ZV_MASTER_CONFIG_PATH);
}

int ZvMasterConfig::load(const char* file, string& err) {
    path = file;
    std::string bytes;
    string why;
    // The master file is a few lines; a megabyte is more than any real one.
    if (!zv::readConfigFile(file, 1u << 20, bytes, why)) {
        err = string::format("%s: cannot read the master configuration file: %s", file, why.c_str());
        return 0;
    }
    // The value is taken below through c_str(), which would silently end at a NUL.
    if (bytes.find('\0') != std::string::npos) {
        err = string::format("%s: the master configuration file holds a NUL byte.", file);
        return 0;
    }
    std::istringstream in(bytes);
    flags = SAVED_KEY;
    bool haveDb = false, haveFile = false;
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        int eq = line.find('=');
        // Rejects a line without "=" (-1) and one with no keyword before it (0). Only the first
        // "=" splits, so a value may contain more of them.
        if (eq <= 0) {
            err = string::format("%s, line %d: expected \"keyword = value\".", file, lineNo);
            return 0;
        }
        string key = trim(std::string(line.c_str(), eq));
        string value = trim(std::string(line.c_str() + eq + 1));
        if (strcasecmp(key, "ZorvConfigShmKey") == 0) {
            long k;
            if (!parseKey(value, k)) {
                err = string::format("%s, line %d: ZorvConfigShmKey needs an integer.", file, lineNo);
                return 0;
            }
            shmKey = static_cast<int>(k);
        } else if (strcasecmp(key, "ZorvConfigShmKeyBase") == 0) {
            long k;
            if (!parseKey(value, k) || k <= 0 || (k & 0xFF)) {
                err = string::format(
                    "%s, line %d: ZorvConfigShmKeyBase needs a positive integer whose low byte is 0.", file,
                    lineNo);
                return 0;
            }
            shmKeyBase = static_cast<unsigned>(k);
        } else if (strcasecmp(key, "ZorvDB") == 0) {
            dsn = value;
            haveDb = !value.empty() && strcasecmp(value, "none") != 0;
        } else if (strcasecmp(key, "ZorvConfig") == 0) {
            configFile = value;
            haveFile = !value.empty();
        } else if (strcasecmp(key, "ZorvConfigServers") == 0) {
            servers.clear();
            string cur;
            // Runs one step past the end, where a blank stands in for the missing separator and
            // pushes the last name. "a, b" gives "a" and "b"; the empty piece between comma and
            // blank is dropped.
            for (int i = 0; i <= value.length(); ++i) {
                char c = i < value.length() ? value[i] : ' ';
                if (c == ' ' || c == '\t' || c == ',') {
                    if (!cur.empty()) servers.push_back(cur);
                    cur.clear();
                } else {
                    cur += c;
                }
            }
        } else if (strcasecmp(key, "ZorvConfigServicePort") == 0) {
            long k;
            if (!parseKey(value, k) || k <= 0 || k > 65535) {
                err = string::format("%s, line %d: ZorvConfigServicePort needs a port number.", file, lineNo);
                return 0;
            }
            servicePort = static_cast<int>(k);
        } else if (strcasecmp(key, "ZorvConfigMaxValueSize") == 0 ||
                   strcasecmp(key, "ZorvConfigMaxSize") == 0) {
            bool whole = strcasecmp(key, "ZorvConfigMaxSize") == 0;
            unsigned long long ceiling = whole ? zv::kMaxConfigTotal : zv::kMaxConfigValue;
            long k;
            if (!parseKey(value, k) || k <= 0 || static_cast<unsigned long long>(k) > ceiling) {
                err = string::format("%s, line %d: %s needs a size in bytes from 1 to %llu.", file, lineNo,
                                     whole ? "ZorvConfigMaxSize" : "ZorvConfigMaxValueSize", ceiling);
                return 0;
            }
            (whole ? limits.maxTotal : limits.maxValue) = static_cast<uint64_t>(k);
        } else if (strcasecmp(key, "ZorvUserid") == 0) {
            userid = value;
        } else if (strcasecmp(key, "ZorvGroupid") == 0) {
            groupid = value;
        }
        // Other keywords belong to other commands and are kept out of the record.
    }
    // A database wins over everything else; servers count only when no ZorvConfig is given. With
    // none of the three the source is a file, and under "/etc/Zorv.cfg" that becomes
    // "/etc/Zorv_config".
    if (haveDb) {
        flags |= DB_SOURCE;
    } else if (!servers.empty() && !haveFile) {
        flags |= SERVER_SOURCE;
    } else {
        flags |= FILE_SOURCE;
    }
    if (configFile.empty()) configFile = "Zorv_config";
    if (configFile[0] != '/') configFile = dirOf(path) + "/" + configFile;
    return 1;
}
