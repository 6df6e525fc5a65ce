// zvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] |
//           [-h hostlist] {-d keywords ... | -c keyword=value ...}
// The configuration database command: -i (root) points the master configuration file
// at the database and initialises it from configuration files; -d displays keyword
// values of machines; -c (root or an administrator) changes them. The database work
// is zvr_config's (docs/admin.md).
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "command/CommandLine.h"
#include "command/ControlCommand.h"
#include "command/ZvrApi.h"
#include "command/ZvrConfig.h"

namespace {

// Initialises, displays or changes the configuration database through zvr_config, once the command
// line has been checked. Displaying and changing only read the master configuration file, while
// initialising may create or rewrite it and so has to be able to undo that. The state for undoing
// sits in g_master and the two temporary file names, which rollBack() and removeTemporaries() use
// from any point. Signals are only recorded by the handler; checkSignal() acts on them between
// steps. An initialisation therefore runs in a fixed order: master file, input files, questions,
// database.
const char* const cmdName = "zvrconfig";
constexpr uint64_t kMsg = 0x83;
// Progress lines use this flag instead of kMsg, which keeps them apart from the messages meant for
// the user.
constexpr uint64_t kDebug = D_FULLDEBUG;
// Tested twice: in main() for the -f list and in initialise() for the final list. 128 files from
// -f pass the first test, but a topology file then makes 129 and is refused.
constexpr int kMaxFiles = 128;

// A volatile sig_atomic_t is what a signal handler may portably write. Zero means that no signal
// came; a later signal overwrites an earlier one.
volatile sig_atomic_t g_signal = 0;
void onSignal(int sig) { g_signal = sig; }

void usage() {
    dprintfx(kMsg, 61, 21,
             "%1$s: Usage: zvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h "
             "hostlist] "
             "{-d keywords ... | -c keyword=value ...}\n",
             cmdName);
}

void extendedUsage() {
    dprintfx(
        kMsg, 61, 22,
        "%1$s: Usage: zvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h "
        "hostlist] "
        "{-d keywords ... | -c keyword=value ...}\n\n            Options:\n\n            -?  Provides a "
        "short "
        "usage message.\n\n            -H  Provides extended help information.\n\n            -v  Outputs "
        "the "
        "name of the command, release number, service level,\n            service level date, and operating "
        "system used to build the command.\n\n            -q  Quiet mode for initialization database "
        "procedure.\n\n            -i  Initializes the configuration database.\n\n            -f "
        "config_file_list\n\n            Is a blank-delimited list of configuration files which are used\n   "
        "   "
        "      to initialize the database\n\n            -t topology_file\n\n            Specifies an Dravik "
        "Cluster Configuration file.\n\n            -h hostlist\n\n            Is a blank-delimited list of "
        "machines.\n\n            -d keywords\n\n            Displays the value set for the specified "
        "keywords "
        "for the machines set in the\n            -h option. If no machine is specified, the value of the "
        "default\n            machine is displayed.\n\n            -c keyword=value\n\n            Changes "
        "the "
        "value of the keyword to the new value provided. The change applies\n            to machines "
        "specified "
        "by the -h option. If no machine is specified, the change\n            applies to the default "
        "machine.\n",
        cmdName);
}

// The -1 becomes exit status 255 in the shell, which sets a usage error apart from the 1 used for
// conflicting options.
int usageExit() {
    usage();
    return -1;
}

// ---- the master configuration file and its roll-back

struct MasterFile {
    // Empty until initialise() has looked up the file, and rollBack() then touches no file.
    std::string path;
    bool existed = false;
    // Set when this run made the file, in which case undoing means deleting it.
    bool created = false;
    // The mode and owner start with these defaults and are replaced by those of an existing file,
    // so that rewriting or restoring it keeps them.
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    // Tells whether savedText holds the original text. The text alone could not tell, as an
    // original file may be empty.
    bool saved = false;
    std::string savedText;
};
MasterFile g_master;
// Names of the files made for a topology; an empty name means there is nothing to remove.
std::string g_tmpConfig, g_tmpAdmin;

// Reads in binary so that the text can be restored byte for byte. An empty file succeeds with
// empty text, because copying nothing marks the output stream as failed and not the input.
bool readText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

// Replaces the file's text whole: a temporary file beside it, synced, given the
// mode and owner, then renamed over it. False (the file unchanged) on any failure.
bool writeWhole(const std::string& path, const std::string& text, mode_t mode, uid_t uid, gid_t gid) {
    // The temporary file has to be in the same directory, since rename cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable array ending in a
    // null.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so the loop goes on from what is done. An interrupted
    // call is repeated, and a result of 0 counts as failure so that the loop cannot spin.
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // mkstemp creates the file readable by its owner only, hence the explicit mode. The owner is
    // changed only when running as root. The data is synced before the rename, so the final name
    // does not come to stand for contents not yet on disk.
    ok = ok && ::fchmod(fd, mode) == 0 && (::geteuid() != 0 || ::fchown(fd, uid, gid) == 0) &&
         ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is closed even after an earlier
    // failure.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
    // The target is still the old file at this point, so only the temporary one has to go.
    if (!ok) {
        ::unlink(name.data());
        return false;
    }
    // "/a/b.cfg" gives "/a"; a name without a slash gives an empty string, and the current
    // directory is opened instead.
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    // Syncing the directory makes the rename itself durable. The new text is already in place, so
    // failing to open the directory does not turn the result into a failure.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Clearing each name makes a second call harmless, so every way out can call this without knowing
// what was made.
void removeTemporaries() {
    for (std::string* f : {&g_tmpConfig, &g_tmpAdmin})
        if (!f->empty()) {
            ::unlink(f->c_str());
            f->clear();
        }
}

// The master file as it was before the command; then the message.
void rollBack() {
    if (!g_master.path.empty()) {
        bool restored = true;
        // A created file is deleted, and finding it already gone counts as restored. A rewritten
        // file gets its saved text, mode and owner back.
        if (g_master.created)
            restored = ::unlink(g_master.path.c_str()) == 0 || errno == ENOENT;
        else if (g_master.saved)
            restored =
                writeWhole(g_master.path, g_master.savedText, g_master.mode, g_master.uid, g_master.gid);
        // Says nothing about the master file when this run did not change it.
        if (g_master.created || g_master.saved) {
            if (restored)
                dprintfx(kDebug, "DEBUG - %s is roll-back.\n", g_master.path.c_str());
            else
                dprintfx(kMsg, "%s: The master configuration file %s could not be restored: %s\n", cmdName,
                         g_master.path.c_str(), std::strerror(errno));
        }
    }
    // Printed even when there was no file to restore, because it is about the database.
    dprintfx(kMsg, 61, 2, "%1$s: The database was not initialized.\n", cmdName);
}

// A signal that came: the master file back, no temporary file left, exit 1.
void checkSignal() {
    // Called between steps and not from the handler, since restoring files and printing are not
    // allowed in a signal handler. It returns only when no signal came.
    if (!g_signal) return;
    rollBack();
    removeTemporaries();
    std::exit(1);
}

// Rewrites the master file by the line filter (true: comment the line out) and an
// appended text; the text read is saved once for the roll-back.
bool rewriteMaster(bool (*comment)(const std::string&), const std::string& append) {
    std::string text;
    // The file is read again at each rewrite, so a second one builds on the result of the first.
    if (!readText(g_master.path, text)) return false;
    std::istringstream in(text);
    std::string out, read;
    for (std::string line; std::getline(in, line);) {
        read += line + "\n";
        size_t a = line.find_first_not_of(" \t");
        // Blank lines and existing comments are copied as they are and are not offered to the
        // filter.
        bool kept = a == std::string::npos || line[a] == '#';
        // With the ZorvDB filter "ZorvDB = old" becomes "#ZorvDB = old", and the appended text
        // then supplies the new value. Every line is written with a newline, so the appended text
        // starts on a line of its own even if the last line had none.
        out += (!kept && comment(line) ? "#" : "") + line + "\n";
    }
    out += append;
    // Only the first rewrite saves the text. A run can rewrite twice, for ZorvDB and then for
    // ZorvConfig, and saving again would put the half-changed file in place of the original.
    if (!g_master.saved) {
        g_master.saved = true;
        g_master.savedText = text;
    }
    return writeWhole(g_master.path, out, g_master.mode, g_master.uid, g_master.gid);
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
bool hasZorvDb(const std::string& l) { return lower(l).find("zorvdb") != std::string::npos; }
bool hasZorvConfig(const std::string& l) {
    std::string s = lower(l);
    // The longer keyword contains the shorter one, so a ZorvConfigShmKey line would otherwise be
    // commented out as well.
    return s.find("zorvconfig") != std::string::npos && s.find("zorvconfigshmkey") == std::string::npos;
}

// The answer to a question: 1 yes, 0 no; end of input (or a signal) counts as no
// with *ended set.
int ask(bool& ended) {
    ended = false;
    for (;;) {
        // The question ends without a newline, so it might stay in the buffer while the program
        // waits.
        std::fflush(stdout);
        char line[256];
        // fgets fails at end of input and also when a signal interrupts the read. checkSignal()
        // separates the two: it exits after a signal and returns at a real end of input.
        if (!std::fgets(line, sizeof line, stdin)) {
            checkSignal();
            ended = true;
            return 0;
        }
        // The rest of a long line is skipped.
        if (!std::strchr(line, '\n'))
            for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
            }
        // Only the first character counts, so "yes" is taken as y, while an empty line or one
        // starting with a space brings the question again.
        char a = line[0];
        if (a == 'y' || a == 'Y') return 1;
        if (a == 'n' || a == 'N') return 0;
        dprintfx(kMsg, 61, 9, "Enter y or n: ");
    }
}

// Turns a failed call into a message. The codes grouped near the end appear only as debug lines,
// so for them the user sees nothing from this function.
void printResultCode(int rc) {
    switch (rc) {
        case -11:
            dprintfx(kMsg, 59, 17,
                     "%1$s: 2544-017 A value for the keyword ZorvDB is not specified in the master "
                     "configuration file.\n",
                     cmdName);
            break;
        case -10:
            dprintfx(kMsg,
                     "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed "
                     "and retry.\n",
                     cmdName, "libodbc.so");
            break;
        case -4:
        case -2:
            dprintfx(kMsg, 61, 3, "%1$s: A database operation was not successful.\n", cmdName);
            break;
        case -3:
            dprintfx(kMsg, 59, 13,
                     "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n",
                     cmdName);
            break;
        case -1:
        case -5:
        case -6:
        case -7:
        case -8:
        case -9:
        case -12:
        case -13:
        case -14:
            dprintfx(kDebug, "Ret %d from zvr_config.\n", rc);
            break;
        default:
            dprintfx(kDebug, "Unknown return code %d from zvr_config.\n", rc);
            break;
    }
}

// The single way into zvr_config for all three modes. An initialisation passes no results or
// hosts, and a display fills results, which the caller then has to free.
int callConfig(int mode, char** list, char*** results, char** hosts) {
    ZvError* error = nullptr;
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&block, s);
    // The database work is not interrupted; a signal meanwhile is taken after it.
    sigprocmask(SIG_BLOCK, &block, &old);
    int rc = zvr_config(ZVR_API_VERSION, mode, list, results, hosts, &error);
    // A signal that arrived during the call is delivered here, when the old mask returns, and the
    // handler records it.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        // The text returned by zvr_error is released at once; what the user is told comes from
        // printResultCode().
        std::free(zvr_error(&error, 1));
        printResultCode(rc);
    }
    delete error;
    return rc;
}

// ---- modes 1 and 2

int displayOrChange(int mode, char** list, char** hosts) {
    string master, db;
    if (!get_zorv_cfg(master)) {
        dprintfx(kMsg, 26, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", cmdName,
                 "Zorv.cfg");
        return -1;
    }
    // The value itself is not used further; the lookup only ensures that a database is named
    // before any work starts.
    if (!get_config_value(master.c_str(), "ZorvDB", db)) {
        dprintfx(kMsg, 59, 17,
                 "%1$s: 2544-017 A value for the keyword ZorvDB is not specified in the master configuration "
                 "file.\n",
                 cmdName);
        return -1;
    }
    // Displaying is open to everyone. Changing needs real user id 0 or a passed administrator
    // check, and root skips building the ControlCommand altogether.
    if (mode == ZVR_CONFIG_CHANGE && ::getuid() != 0) {
        ControlCommand cc(cmdName);
        if (cc.verifyConfig() != 0) {
            dprintfx(kMsg,
                     "%1$s: Only root and the administrators (ADMINISTRATORS) may change the configuration "
                     "database.\n",
                     cmdName);
            return -1;
        }
    }
    // Without -h the work applies to the machine called default. The list ends in a null pointer
    // like those collected from the command line.
    char* defaultHosts[] = {const_cast<char*>("default"), nullptr};
    char** results = nullptr;
    int rc = callConfig(mode, list, &results, hosts ? hosts : defaultHosts);
    if (rc == 0 && mode == ZVR_CONFIG_DISPLAY && results) {
        // The results also end in a null pointer, and each has the form machine:keyword=value.
        for (int i = 0; results[i]; ++i) {
            dprintfx(kDebug, "DEBUG - result[%d]: %s.\n", i, results[i]);
            std::string r = results[i];
            // Splits at the first equals sign, so a value may contain more of them:
            // "node1:key=a=b" gives the name "node1:key" and the value "a=b".
            size_t eq = r.find('=');
            std::string name = r.substr(0, eq), value = eq == std::string::npos ? "" : r.substr(eq + 1);
            // The machine name ends at the first colon. Without a colon the whole name is taken as
            // the machine and the keyword is empty.
            size_t colon = name.find(':');
            std::string machine = name.substr(0, colon),
                        keyword = colon == std::string::npos ? "" : name.substr(colon + 1);
            bool dflt = strcasecmp(machine.c_str(), "default") == 0;
            // The word NULL stands for a keyword without a value, and the message depends on
            // whether the default or a named machine was asked.
            if (value == "NULL") {
                if (dflt)
                    dprintfx(kMsg, 61, 14, "No configured default value has been set for %1$s.\n",
                             keyword.c_str());
                else
                    dprintfx(kMsg, 61, 15, "No configured value has been set for %1$s on %2$s.\n",
                             keyword.c_str(), machine.c_str());
            } else if (dflt) {
                dprintfx(kMsg, 61, 17, "%1$s = %2$s\n", keyword.c_str(), value.c_str());
            } else if (!value.empty() && value[0] == '#') {
                dprintfx(kMsg, 61, 15, "No configured value has been set for %1$s on %2$s.\n",
                         keyword.c_str(), machine.c_str());
                // A leading # marks a value the machine takes from elsewhere, with the source
                // between two # signs. "#default#5" has its second # at position 8, so the source
                // is the 7 characters "default" and the value is "5".
                size_t hash = value.find('#', 1);
                std::string source =
                    value.substr(1, hash == std::string::npos ? std::string::npos : hash - 1);
                std::string v = hash == std::string::npos ? "" : value.substr(hash + 1);
                if (strcasecmp(source.c_str(), "default") == 0)
                    dprintfx(kMsg, 61, 18, "The configured default value: %1$s is used.\n", v.c_str());
                else
                    dprintfx(kMsg, 61, 20, "The configured value from machine group %1$s %2$s is used.\n",
                             source.c_str(), v.c_str());
            } else {
                dprintfx(kMsg, 61, 16, "%1$s:%2$s = %3$s\n", machine.c_str(), keyword.c_str(), value.c_str());
            }
        }
    }
    freeStrings(results);
    return rc;
}

// ---- mode 0

int initialise(bool quiet, char** files, const char* topology) {
    // Both the effective user and group must be root; user id 0 with another group is refused.
    if (::geteuid() != 0 || ::getegid() != 0) {
        dprintfx(kMsg, 32, 31, "%1$s: 2539-615 The %2$s command must be run as root.\n", cmdName, "-i");
        return -1;
    }
    string loc = cfglocPath(), dsn, master;
    dprintfx(kDebug, "DEBUG - Extract DSN from file %s ...\n", loc.c_str());
    // Decides the three cases below: no DSN in the cfgloc file, a DSN but no master file, or both
    // present.
    bool located = get_dsn(loc.c_str(), dsn) != 0;
    dprintfx(
        kDebug,
        located ? "DEBUG - %s is configured in cfgloc file.\n" : "DEBUG - No DSN found in cfglog file.\n",
        dsn.c_str());
    g_master.existed = get_zorv_cfg(master) != 0;
    // Kept even when the file does not exist, since the file may be created under this name.
    g_master.path = master.c_str();
    dprintfx(kDebug, "DEBUG - The Zorvane master configuration file %s.\n",
             g_master.existed ? "exists" : "does not exist");
    if (g_master.existed) {
        struct stat st {};
        if (::stat(g_master.path.c_str(), &st) != 0) {
            dprintfx(kMsg, 1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n", cmdName, g_master.path.c_str());
            return 1;
        }
        // The mask drops the file type and keeps the permission and special bits, which is the
        // form fchmod takes.
        g_master.mode = st.st_mode & 07777;
        g_master.uid = st.st_uid;
        g_master.gid = st.st_gid;
    }
    string zorvDb, zorvConfig;
    // Both values are read before anything is rewritten. The later steps depend on this, as the
    // ZorvConfig line is about to be commented out.
    bool haveDb = g_master.existed && get_config_value(g_master.path.c_str(), "ZorvDB", zorvDb);
    bool haveConfig = g_master.existed && get_config_value(g_master.path.c_str(), "ZorvConfig", zorvConfig);
    if (!located) {
        dprintfx(kDebug, "DEBUG - Checking if ZorvDB is configured in %s ...\n", g_master.path.c_str());
        // An absent, empty or "none" value all mean that no database is named. Nothing has been
        // changed so far, so no roll-back is needed.
        if (!haveDb || zorvDb.empty() || strcasecmp(zorvDb.c_str(), "none") == 0) {
            dprintfx(kDebug, "DEBUG - ZorvDB is not configured or configured to none.\n");
            dprintfx(
                kMsg, 59, 11,
                "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will "
                "contain Zorvane database tables.\n",
                cmdName);
            return 1;
        }
        dprintfx(kDebug, "DEBUG - ZorvDB is configured.\n");
        dsn = zorvDb;
    } else if (!g_master.existed) {
        dprintfx(kDebug, "DEBUG - Creating %s ...\n", g_master.path.c_str());
        std::string text =
            std::string("ZorvUserid = zorv\nZorvGroupid = zorv\nZorvDB = ") + dsn.c_str() + "\n";
        // O_EXCL makes the call fail if something appeared under this name after the lookup, and
        // O_NOFOLLOW refuses a symbolic link. The later fchmod gives mode 0644 whatever the umask
        // is.
        int fd = ::open(g_master.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            // Removed only if the open succeeded, so a file made by someone else stays.
            if (fd >= 0) ::unlink(g_master.path.c_str());
            dprintfx(kMsg, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", cmdName,
                     g_master.path.c_str());
            return 1;
        }
        // Set after the file is complete; from here on rollBack() deletes it.
        g_master.created = true;
        dprintfx(kDebug, "DEBUG - %s is created.\n", g_master.path.c_str());
    } else {
        dprintfx(kDebug, "DEBUG - extract configure value of ZorvDB from %s ...\n", g_master.path.c_str());
        // The names are compared without case, and a match leaves the file untouched.
        if (!haveDb || strcasecmp(zorvDb.c_str(), dsn.c_str()) != 0) {
            if (!haveDb)
                dprintfx(kDebug, "DEBUG - ZorvDB is not configured, and will be configured to %s in %s.\n",
                         dsn.c_str(), g_master.path.c_str());
            else
                dprintfx(kDebug, "DEBUG - ZorvDB is configured to %s, and will be changed to %s.\n",
                         zorvDb.c_str(), dsn.c_str());
            // The old ZorvDB lines are commented out and the new one goes at the end, so the
            // previous setting stays readable in the file.
            if (!rewriteMaster(hasZorvDb, std::string("ZorvDB = ") + dsn.c_str() + "\n")) {
                dprintfx(kMsg, "%1$s: The master configuration file %2$s could not be rewritten: %3$s\n",
                         cmdName, g_master.path.c_str(), std::strerror(errno));
                rollBack();
                return 1;
            }
        } else {
            dprintfx(kDebug, "DEBUG - ZorvDB is configured to %s, and match with the configuration in %s.\n",
                     dsn.c_str(), g_master.path.c_str());
        }
    }
    checkSignal();
    // The line is only commented out and nothing replaces it. The value lives on in zorvConfig and
    // may become the input file below.
    if (haveConfig && !zorvConfig.empty()) {
        if (!rewriteMaster(hasZorvConfig, std::string())) {
            dprintfx(kMsg, "%1$s: The master configuration file %2$s could not be rewritten: %3$s\n", cmdName,
                     g_master.path.c_str(), std::strerror(errno));
            rollBack();
            return 1;
        }
        dprintfx(kDebug, "DEBUG - configure ZorvConfig = %s is commented in %s.\n", zorvConfig.c_str(),
                 g_master.path.c_str());
    }
    checkSignal();

    // Input files, in order: -f; ZorvConfig; ~zorv/Zorv_config; the sample file.
    std::vector<std::string> inputs;
    // Each later source is tried only while the list is still empty, so files given with -f
    // suppress all the others.
    for (char** f = files; f && *f; ++f) inputs.push_back(*f);
    if (inputs.empty() && !zorvConfig.empty()) inputs.push_back(zorvConfig.c_str());
    if (inputs.empty())
        if (struct passwd* pw = ::getpwnam("zorv")) {
            std::string home = std::string(pw->pw_dir) + "/Zorv_config";
            if (::access(home.c_str(), F_OK) == 0) inputs.push_back(home);
        }
    if (inputs.empty() && ::access(sampleConfigPath().c_str(), F_OK) == 0)
        inputs.push_back(sampleConfigPath().c_str());
    // The list shown to the user is kept apart from the real one, so that a topology file appears
    // under the name the user typed and not as a temporary path.
    std::vector<std::string> shown = inputs;
    if (topology) {
        char c[] = "/tmp/Zorv_config.XXXXXX", a[] = "/tmp/Zorv_admin.XXXXXX";
        int cfd = ::mkstemp(c);
        // Each name is recorded as soon as its file exists, so that it is removed even if the
        // second one cannot be made.
        if (cfd >= 0) g_tmpConfig = c;
        int afd = ::mkstemp(a);
        if (afd >= 0) g_tmpAdmin = a;
        // Only the names are passed on, so the descriptors are not needed any more.
        if (cfd >= 0) ::close(cfd);
        if (afd >= 0) ::close(afd);
        if (cfd < 0 || afd < 0) {
            dprintfx(kMsg, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", cmdName, cfd < 0 ? c : a);
            rollBack();
            removeTemporaries();
            return 1;
        }
        // The generated file counts as input only when the result is above zero, and it comes
        // after all other files.
        if (zv::genTmpConfigs(topology, g_tmpConfig.c_str(), g_tmpAdmin.c_str()) > 0) {
            inputs.push_back(g_tmpConfig);
            shown.push_back(topology);
        }
    }
    // Tested again because the topology may have added a file since main() counted them.
    if (inputs.size() > static_cast<size_t>(kMaxFiles)) {
        rollBack();
        removeTemporaries();
        return usageExit();
    }
    if (inputs.empty()) {
        dprintfx(kMsg, 59, 12,
                 "%1$s: 2544-012 No configuration files are found for initializing the database.\n", cmdName);
        removeTemporaries();
        return 0;
    }
    std::string list;
    for (const std::string& f : shown) list += f + "\n";
    // Drops the last newline, because the messages below bring their own.
    if (!list.empty()) list.pop_back();
    // What the database holds now, for the question.
    {
        ZvError* error = nullptr;
        int rc = zvr_config_has_data(&error);
        delete error;
        if (rc < 0) {
            dprintfx(kMsg, 59, 1,
                     "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n",
                     cmdName, dsn.c_str());
            rollBack();
            removeTemporaries();
            return -1;
        }
        // A result of 1 means that the database already holds configuration data. With -q it is
        // replaced after a notice; otherwise the user must agree first.
        if (rc == 1) {
            if (quiet) {
                dprintfx(kMsg, 61, 6,
                         "The database specified, %1$s, already contains Zorvane configuration data.\nAll "
                         "configuration data in the Zorvane tables is replaced.\n",
                         dsn.c_str());
            } else {
                dprintfx(kMsg, 61, 5,
                         "The database specified, %1$s, already contains Zorvane configuration data.\nDo you "
                         "want to "
                         "replace the Zorvane configuration data? (y/n): ",
                         dsn.c_str());
                bool ended = false;
                if (!ask(ended)) {
                    rollBack();
                    removeTemporaries();
                    // A plain no is a normal end and gives 0, while input that ends without an
                    // answer gives 1.
                    return ended ? 1 : 0;
                }
            }
        } else {
            dprintfx(kMsg, 61, 4, "Zorvane tables are being created in the %1$s database.\n", dsn.c_str());
        }
    }
    // The second question is asked whether or not the database held data, so without -q a filled
    // database takes two answers.
    if (quiet) {
        dprintfx(
            kMsg, 61, 8,
            "Initializing configuration data in the Zorvane tables from the following file or files:\n%1$s\n",
            list.c_str());
    } else {
        dprintfx(
            kMsg, 61, 7,
            "Initializing configuration data in the Zorvane tables from the following file or files:\n%1$s\n"
            "Continue? (y/n): ",
            list.c_str());
        bool ended = false;
        if (!ask(ended)) {
            rollBack();
            removeTemporaries();
            return ended ? 1 : 0;
        }
    }
    // The last chance to stop before the database work, during which signals are held back.
    checkSignal();
    std::vector<char*> argvFiles;
    // The pointers refer to the strings in inputs, so that vector must not change until the call
    // has returned.
    for (std::string& f : inputs) argvFiles.push_back(f.data());
    argvFiles.push_back(nullptr);
    int rc = callConfig(ZVR_CONFIG_INIT, argvFiles.data(), nullptr, nullptr);
    if (rc == 0) {
        dprintfx(kMsg, 61, 1, "%1$s: The database initialization has completed.\n", cmdName);
        removeTemporaries();
        checkSignal();
        return 0;
    }
    // The database call failed, so the master file goes back to its earlier state before the code
    // is returned.
    rollBack();
    removeTemporaries();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    static Printer* out = new Printer(new PrinterToStdout, D_DEFAULT_FLAGS);
    out->catalog("zorv_resmgr.cat");
    Printer::setDefPrinter(out);
    setCommandName(cmdName);
    if (!argumentsAreAscii(argc, argv, cmdName)) return -1;
    // First pass: help and version.
    for (int i = 1; i < argc; ++i) {
        // This pass looks at all words before any is parsed, so help and version work even on an
        // otherwise wrong command line. The short help returns 1, the other two return 0.
        if (std::strcmp(argv[i], "-?") == 0) {
            usage();
            return 1;
        }
        if (std::strcmp(argv[i], "-H") == 0) {
            extendedUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "-v") == 0) {
            zv_version_line(cmdName);
            return 0;
        }
    }
    // Second pass: "qit:f^h^d^c^".
    int mode = -1, counted = 0;
    bool quiet = false, haveF = false, haveH = false, haveT = false;
    const char* topology = nullptr;
    // The collected lists, freed on every way out.
    struct Lists {
        // A null list means that its option was not given. The destructor frees all three, so the
        // many early returns below need no cleanup.
        char** files = nullptr;
        char** hosts = nullptr;
        char** words = nullptr;
        ~Lists() {
            freeStrings(files);
            freeStrings(hosts);
            freeStrings(words);
        }
    } lists;
    // References and not copies: assigning through them changes the struct, so its destructor
    // frees the current list.
    char**& files = lists.files;
    char**& hosts = lists.hosts;
    char**& words = lists.words;
    // Returns 1, so that a case can report the clash and leave main() in one statement.
    auto conflict = [](const char* a, const char* b) {
        dprintfx(kMsg, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                 cmdName, a, b);
        usage();
        return 1;
    };
    char** cursor = argv + 1;
    while (*cursor) {
        const char* a = *cursor;
        // An option has to be exactly a dash and one character, so "-qi" is refused and has to be
        // written as "-q -i".
        if (a[0] != '-' || !a[1] || a[2]) return usageExit();
        char o = a[1];
        ++cursor;
        switch (o) {
            case 'q':
                // Not counted, so -q alone does not pass as a request.
                quiet = true;
                break;
            case 'i':
                if (mode == 1) return conflict("-i", "-c");
                if (mode == 2) return conflict("-i", "-d");
                // The modes are 0 to initialise, 1 to change and 2 to display; -1 means that none
                // was chosen yet.
                mode = 0;
                ++counted;
                break;
            case 't':
                if (!*cursor || (*cursor)[0] == '-') return usageExit();
                // Keeps the word in argv and steps over it, so the loop continues at the next
                // option.
                topology = *cursor++;
                haveT = true;
                ++counted;
                break;
            case 'f':
            case 'h':
            case 'd':
            case 'c': {
                // Clashes are tested before the words are collected, so no list is held when
                // returning.
                if (o == 'd' && mode == 1) return conflict("-d", "-c");
                if (o == 'd' && mode == 0) return conflict("-i", "-d");
                if (o == 'c' && mode == 2) return conflict("-d", "-c");
                if (o == 'c' && mode == 0) return conflict("-i", "-c");
                char** list = o == 'h' ? GetHosts(&cursor, 0) : GetStrings(&cursor);
                if (!list) return usageExit();
                // -d and -c can share one slot because they cannot be given together; mode tells
                // which of them filled it.
                char**& slot = o == 'f' ? files : o == 'h' ? hosts : words;
                // A repeated option replaces its earlier list: "-f a -f b" leaves only b.
                freeStrings(slot);
                slot = list;
                if (o == 'f') haveF = true;
                if (o == 'h') haveH = true;
                if (o == 'd') mode = 2;
                if (o == 'c') mode = 1;
                ++counted;
                break;
            }
            default:
                return usageExit();
        }
    }
    // Something must have been asked for and a mode chosen: "-h node1" alone is counted but still
    // ends here.
    if (counted == 0 || mode < 0) return usageExit();
    // Input files and a topology make sense only for -i, and the next line refuses hosts there.
    if ((haveF || haveT) && mode != 0) return usageExit();
    if (haveH && mode == 0) return usageExit();
    int nfiles = 0;
    for (char** f = files; f && *f; ++f) ++nfiles;
    if (nfiles > kMaxFiles) return usageExit();
    if (mode == 1) {
        // The new list is made from words and so comes before they are freed. If it fails, words
        // still belongs to the struct and is released on return.
        char** items = zv::configItems(words);
        if (!items) return usageExit();
        freeStrings(words);
        words = items;
    }
    // The library is tried before any file is changed, so a missing one cannot leave a half-done
    // initialisation. The second name is tried only if the first does not load.
    void* odbc = ::dlopen("libodbc.so", RTLD_NOW | RTLD_LOCAL);
    if (!odbc) odbc = ::dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!odbc) {
        dprintfx(kMsg,
                 "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and "
                 "retry.\n",
                 cmdName, "libodbc.so");
        return -1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a question's read ends at the signal
    // Installed only now, so until this point a signal simply ends the program, which has nothing
    // to undo yet.
    for (int s : {SIGTERM, SIGINT, SIGQUIT}) ::sigaction(s, &sa, nullptr);
    return mode == 0 ? initialise(quiet, files, topology) : displayOrChange(mode, words, hosts);
}
