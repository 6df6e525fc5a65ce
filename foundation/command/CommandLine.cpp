/*
 * Copies the leading words of an argument vector into owned arrays, checks arguments for ASCII,
 * compares and completes host names, and prints the usage text that commands share. GetStrings and
 * GetHosts both run through collect, which passes host words to formFullHostname when adjustment
 * is asked for. Two values kept here steer the results: the program name in the out-of-memory
 * message and a borrowed configuration pointer, so set both before collecting words.
 */
#include "command/CommandLine.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"

namespace {
string g_cmdName("command");
const ZvConfig* g_names = nullptr;

// The caller's cursor moves only after every copy has succeeded, so a failure leaves it on the
// first word. An empty word is taken like any other, since its first character is the terminator
// and not '-'.
char** collect(char*** cursor, int adjust, bool hosts) {
    if (!cursor || !*cursor) return nullptr;
    char** at = *cursor;
    if (!at[0] || at[0][0] == '-') return nullptr;
    size_t room = 128, n = 0;
    char** out = static_cast<char**>(std::malloc(room * sizeof(char*)));
    bool failed = !out;
    for (; !failed && at[n] && at[n][0] != '-'; ++n) {
        // One slot stays reserved for the closing null: with room 128, the word at index 127 makes
        // the array grow to 160 before it is stored.
        if (n + 1 >= room) {
            char** grown = static_cast<char**>(std::realloc(out, (room + 32) * sizeof(char*)));
            if (!grown) {
                failed = true;
                break;
            }
            out = grown;
            room += 32;
        }
        string word = hosts && adjust ? formFullHostname(at[n]) : string(at[n]);
        out[n] = strdup(word.c_str());
        if (!out[n]) {
            failed = true;
            break;
        }
        out[n + 1] = nullptr;
    }
    if (failed) {
        if (out) {
            // When a step fails, only the words before index n have been stored, so exactly those
            // are released.
            for (size_t i = 0; i < n; ++i) std::free(out[i]);
            std::free(out);
        }
        dprintfx(0x83, 0, 0, "%1$s: 2512-010 Unable to allocate memory.\n", g_cmdName.c_str());
        return nullptr;
    }
    out[n] = nullptr;
    *cursor = at + n;
    return out;
}
}  // namespace

void setHostnameConfiguration(const ZvConfig* cfg) { g_names = cfg; }

void setCommandName(const char* name) { g_cmdName = string(name ? name : "command"); }

int nls_verify_string(const char*, const char* argument) {
    if (!argument) return 0;
    // The bytes are read as unsigned because a signed char above 0x7f would be negative and pass
    // the comparison.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argument); *p; ++p)
        if (*p > 0x7f) return 1;
    return 0;
}

int NLS_CommandLineCheck(int argc, char** argv, char* program) {
    for (int i = 0; i < argc; ++i)
        if (int rc = nls_verify_string(program, argv[i])) return rc;
    return 0;
}

namespace {
constexpr uint64_t kMsg = 0x83;  // always, error, catalogue form
}  // namespace

bool argumentsAreAscii(int argc, char** argv, const char* cmd) {
    if (!NLS_CommandLineCheck(argc, argv, const_cast<char*>(cmd))) return true;
    dprintfx(
        kMsg, 15, 89,
        "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
        "Exiting.\n",
        cmd);
    return false;
}

void printUsageHead(const char* cmd) {
    dprintfx(kMsg, 1, 41, "Usage: %1$s", cmd);
    dprintfx(kMsg, 1, 44, " {");
    dprintfx(kMsg, 1, 48, " -?");
    dprintfx(kMsg, 1, 47, " |");
    dprintfx(kMsg, 1, 46, " -H");
    dprintfx(kMsg, 1, 47, " |");
    dprintfx(kMsg, 1, 49, " -v");
    dprintfx(kMsg, 1, 47, " |");
}

void printStandardOptions() {
    dprintfx(kMsg, 1, 61, "Options:\n");
    dprintfx(kMsg, 1, 63, " -?  Provides a short usage message.\n");
    dprintfx(kMsg, 1, 62, " -H  Provides extended help information.\n");
    dprintfx(
        kMsg, 1, 119,
        " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
        "operating system used to build the command.\n");
}

char** GetStrings(char*** cursor) { return collect(cursor, 0, false); }
char** GetHosts(char*** cursor, int adjust) { return collect(cursor, adjust, true); }

void freeStrings(char** words) {
    if (!words) return;
    for (char** w = words; *w; ++w) std::free(*w);
    std::free(words);
}

string OfficialHostname() { return ZvNetProcess::localHostName(); }

int sameHostname(const char* a, const char* b) {
    if (!a || !b) return 0;
    if (strcasecmp(a, b) == 0) return 1;
    const char* da = std::strchr(a, '.');
    const char* db = std::strchr(b, '.');
    // Two names that both carry a domain had to match in full above; cutting them at the dot would
    // equate hosts of different domains. With one bare name, node1 and node1.site compare equal
    // over five characters.
    if (da && db) return 0;
    size_t la = da ? static_cast<size_t>(da - a) : std::strlen(a);
    size_t lb = db ? static_cast<size_t>(db - b) : std::strlen(b);
    return la == lb && strncasecmp(a, b, la) == 0 ? 1 : 0;
}

// The local checks come first, so a name they recognize never reaches the resolver. If the lookup
// fails or yields no canonical name, the given name is returned unchanged.
string formFullHostname(const char* name) {
    if (!name || !*name) return string();
    if (sameHostname(name, OfficialHostname().c_str())) return string(name);
    if (g_names && g_names->get_stanza(string(name), ZV_MachineType)) return string(name);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    string out(name);
    if (::getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) out = string(res->ai_canonname);
        ::freeaddrinfo(res);
    }
    return out;
}
