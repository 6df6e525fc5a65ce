/*
 * Keeps the configuration in a database as ordered rows of stanza type, stanza name, keyword and
 * value, and converts between these rows and the text form of configuration files. zvr_config
 * checks its arguments, opens the database and then loads files, changes machine settings or looks
 * settings up. Both writing actions pass their text through the configuration reader before
 * storeRows replaces the table in one transaction. Separate helpers read single settings from
 * files, split command words into keyword=value items and generate configuration text from a
 * labelled topology file.
 */
#include "command/ZvrConfig.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/dprintf.h"
#include "command/ZvrApi.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigDB.h"
#include "config/ZvConfigError.h"
#include "config/ZvMasterConfig.h"

namespace {

std::string trimmed(const std::string& s) {
    // Carriage returns count as blanks, so lines with CRLF endings compare like others.
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

bool readText(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    // Copying an empty file marks only the string stream as failed, not the input, so an empty
    // file succeeds with empty text.
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

// One row of zv_config.
struct Row {
    std::string type, name, keyword, value;
};

bool sameWord(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The rows of a configuration file's text: its global settings (before its first
// stanza) into globals, its stanzas (a declaring row with no keyword first) into
// stanzas. The text has passed the reader.
void fileRows(const std::string& text, std::vector<Row>& globals, std::vector<Row>& stanzas) {
    std::istringstream in(text);
    bool inStanza = false;
    std::string type, name;
    for (std::string raw; std::getline(in, raw);) {
        std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // For [machine n1], size - 2 leaves out both brackets, type becomes machine and name
            // n1. The header needs a blank after its type, because substr throws on a position
            // that was not found.
            std::string inner = trimmed(line.substr(1, line.size() - 2));
            size_t blank = inner.find_first_of(" \t");
            type = inner.substr(0, blank);
            name = trimmed(inner.substr(blank));
            inStanza = true;
            stanzas.push_back({type, name, std::string(), std::string()});
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        Row r{inStanza ? type : std::string(), inStanza ? name : std::string(), trimmed(line.substr(0, eq)),
              trimmed(line.substr(eq + 1))};
        (inStanza ? stanzas : globals).push_back(r);
    }
}

// The file form of rows in their order, as the configuration reader takes it from
// the database.
std::string rowsText(const std::vector<Row>& rows) {
    std::string text, type, name;
    bool first = true;
    for (const Row& r : rows) {
        // A header is written where type or name differs from the last one written. Rows without a
        // type, or of type global, get none, so they have to precede the stanzas or they would
        // read as settings of the stanza above. A global A of 1, a declaring row for machine n1
        // and its setting B of 2 give the lines A = 1, [machine n1] and B = 2.
        if (!r.type.empty() && r.type != "global" && (first || r.type != type || r.name != name)) {
            text += "[" + r.type + " " + r.name + "]\n";
            type = r.type;
            name = r.name;
            first = false;
        }
        if (!r.keyword.empty()) text += r.keyword + " = " + r.value + "\n";
    }
    return text;
}

// A reader's check of the text; the error chain in *error when it fails.
bool readerAccepts(const std::vector<std::pair<std::string, std::string>>& texts, ZvError** error) {
    try {
        ZvConfig cfg;
        // The texts go into one ZvConfig in order and are refined together, so they are judged as
        // a single configuration. The object is then dropped; only the verdict counts.
        for (const auto& [text, file] : texts) cfg.parseText(text.c_str(), text.size(), file.c_str());
        cfg.refineConfigObjects();
        return true;
    } catch (ZvError& e) {
        *error = new ZvError(D_ALWAYS, 1, new ZvError(std::move(e)),
                             "%s: The configuration data does not pass the configuration reader.\n",
                             dprintf_command());
        return false;
    }
}

// rowsText writes one line per setting, so a line break inside a value would turn the rest of it
// into a line of its own.
bool validField(const std::string& s) {
    return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

// The data source and an open pool, or a code with *error set.
int openDatabase(zv::OdbcPool& db, ZvError** error) {
    ZvMasterConfig m;
    string err;
    string path = ZvMasterConfig::defaultPath();
    // A master file that does not load, an empty data source name and the word none in any case
    // all give -11.
    if (!m.load(path.c_str(), err) || m.dsn.empty() || strcasecmp(m.dsn.c_str(), "none") == 0) {
        *error = new ZvError(0x83, 1, nullptr, 59, 17,
                             "%1$s: 2544-017 A value for the keyword ZorvDB is not specified in the master "
                             "configuration file.\n",
                             dprintf_command());
        return -11;
    }
    if (!db.open(m.dsn.c_str(), 1, 1)) {
        // Tells an ODBC library that does not load (-10) from other open failures (-4) by the
        // first 19 characters of the pool's message, so that wording and this test must change
        // together.
        bool library = std::strncmp(db.error().c_str(), "cannot load libodbc", 19) == 0;
        *error = new ZvError(D_ALWAYS, 1, nullptr, "%s: The configuration database %s cannot be opened: %s\n",
                             dprintf_command(), m.dsn.c_str(), db.error().c_str());
        return library ? -10 : -4;
    }
    return 0;
}

// The argument what completes the phrase "could not ...". The message is built before the
// rollback, so it carries the text of the statement that failed. Callers also come here before a
// transaction has begun.
int dbFailure(zv::OdbcPool& db, ZvError** error, const char* what) {
    *error = new ZvError(D_ALWAYS, 1, nullptr, "%s: The configuration database could not %s: %s\n",
                         dprintf_command(), what, db.error().c_str());
    db.rollback();
    return -2;
}

int loadRows(zv::OdbcPool& db, std::vector<Row>& rows, ZvError** error) {
    std::vector<std::vector<string>> got;
    // rowsText writes a header at each change of stanza and display() takes the first match, so
    // both depend on the stored order that seq restores.
    if (!db.query("SELECT stanza_type, stanza_name, keyword, value FROM zv_config ORDER BY seq", got)) {
        *error = new ZvError(D_ALWAYS, 1, nullptr, "%s: The configuration database could not be read: %s\n",
                             dprintf_command(), db.error().c_str());
        return -2;
    }
    for (const auto& r : got)
        if (r.size() == 4) rows.push_back({r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str()});
    return 0;
}

// Replaces every row (and the schema version) in one transaction.
int storeRows(zv::OdbcPool& db, const std::vector<Row>& rows, ZvError** error) {
    if (!db.exec("CREATE TABLE IF NOT EXISTS zv_schema (version INTEGER)") ||
        !db.exec("CREATE TABLE IF NOT EXISTS zv_config (seq INTEGER, stanza_type VARCHAR(4096), stanza_name "
                 "VARCHAR(4096), keyword VARCHAR(4096), value TEXT)"))
        return dbFailure(db, error, "create its tables");
    // Deletion and insertion share this transaction, so a failure between them rolls back to the
    // former rows. Creating the tables comes before it.
    if (!db.begin()) return dbFailure(db, error, "begin a transaction");
    if (!db.exec("DELETE FROM zv_config") || !db.exec("DELETE FROM zv_schema") ||
        !db.exec("INSERT INTO zv_schema (version) VALUES (1)"))
        return dbFailure(db, error, "replace its rows");
    std::vector<std::vector<string>> params;
    params.reserve(rows.size());
    int seq = 0;
    for (const Row& r : rows)
        params.push_back({string::format("%d", ++seq), r.type.c_str(), r.name.c_str(), r.keyword.c_str(),
                          r.value.c_str()});
    // Parameters travel as text, hence the cast: compared as text, seq 10 would sort before 2.
    if (!db.execRows("INSERT INTO zv_config (seq, stanza_type, stanza_name, keyword, value) VALUES "
                     "(CAST(? AS INTEGER), ?, ?, ?, ?)",
                     params))
        return dbFailure(db, error, "store the configuration");
    if (!db.commit()) return dbFailure(db, error, "commit the configuration");
    return 0;
}

// Gives -3 for an unreadable or rejected file and -1 when no file is named. The tables are touched
// only after all files were read and accepted together.
int initialise(zv::OdbcPool& db, char** files, ZvError** error) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (char** f = files; f && *f; ++f) {
        std::string t;
        if (!readText(*f, t)) {
            *error = new ZvError(D_ALWAYS, 1, nullptr, "%s: The configuration file %s cannot be read.\n",
                                 dprintf_command(), *f);
            return -3;
        }
        texts.push_back({t, *f});
    }
    if (texts.empty()) {
        *error =
            new ZvError(D_ALWAYS, 1, nullptr, "%s: No configuration file was given.\n", dprintf_command());
        return -1;
    }
    if (!readerAccepts(texts, error)) return -3;
    std::vector<Row> globals, stanzas;
    for (const auto& t : texts) fileRows(t.first, globals, stanzas);
    // Puts the global settings of all files before all stanzas. With two files, the globals of the
    // second would otherwise follow the stanzas of the first and read as part of them.
    globals.insert(globals.end(), stanzas.begin(), stanzas.end());
    return storeRows(db, globals, error);
}

// Edits the rows in memory and stores them once at the end, so an error at a later host or item
// leaves the database as it was.
int change(zv::OdbcPool& db, char** items, char** hosts, ZvError** error) {
    std::vector<Row> rows;
    if (int rc = loadRows(db, rows, error)) return rc;
    for (char** h = hosts; *h; ++h) {
        // The word default is accepted in any case, while other machine names must match exactly.
        // Only the default stanza is created when it does not exist; another unknown host ends the
        // call with -3.
        std::string host = sameWord(*h, "default") ? std::string("default") : std::string(*h);
        bool known = false;
        for (const Row& r : rows) known = known || (r.type == "machine" && r.name == host);
        if (!known && host != "default") {
            *error = new ZvError(D_ALWAYS, 1, nullptr,
                                 "%s: The machine %s has no stanza in the configuration database.\n",
                                 dprintf_command(), host.c_str());
            return -3;
        }
        if (!known) rows.push_back({"machine", "default", std::string(), std::string()});
        for (char** it = items; *it; ++it) {
            std::string item = *it;
            // Splits at the first =, so A=B==C gives keyword A and value B==C. An item needs that
            // sign; configItems adds it where it is missing.
            size_t eq = item.find('=');
            std::string kw = trimmed(item.substr(0, eq)), value = trimmed(item.substr(eq + 1));
            if (!validField(value)) {
                *error = new ZvError(D_ALWAYS, 1, nullptr, "%s: The value of %s holds a line break.\n",
                                     dprintf_command(), kw.c_str());
                return -1;
            }
            // Ends up as the index of the stanza's final row. At least one row exists, since an
            // unknown host was refused or got a declaring row above.
            size_t last = 0;
            bool set = false;
            for (size_t i = 0; i < rows.size(); ++i) {
                Row& r = rows[i];
                if (r.type != "machine" || r.name != host) continue;
                last = i;
                // The loop goes on after a match, so that duplicates of the keyword get the value
                // too and last still reaches the end of the stanza.
                if (!r.keyword.empty() && sameWord(r.keyword, kw)) {
                    r.value = value;
                    set = true;
                }
            }
            // A new keyword goes directly behind the stanza's last row: if that is row 2, it
            // becomes row 3 and the following stanzas move down. Added behind another stanza, it
            // would make rowsText write a second header for the host.
            if (!set)
                rows.insert(rows.begin() + static_cast<long>(last + 1), Row{"machine", host, kw, value});
        }
    }
    if (!readerAccepts({{rowsText(rows), "configuration database"}}, error)) return -3;
    return storeRows(db, rows, error);
}

int display(zv::OdbcPool& db, char** keywords, char** hosts, char*** results, ZvError** error) {
    std::vector<Row> rows;
    if (int rc = loadRows(db, rows, error)) return rc;
    // The first matching row wins; keywords are compared without case, types and names with case.
    // v is left alone on a miss.
    auto value = [&](const char* type, const std::string& name, const std::string& kw, std::string& v) {
        for (const Row& r : rows)
            if (r.type == type && r.name == name && !r.keyword.empty() && sameWord(r.keyword, kw)) {
                v = r.value;
                return true;
            }
        return false;
    };
    std::vector<std::string> out;
    for (char** h = hosts; *h; ++h)
        for (char** k = keywords; *k; ++k) {
            std::string host = *h, kw = *k, v, group;
            std::string head = host + ":" + kw + "=";
            // Looks in the machine's own stanza, then in its group's, then in the default one. For
            // host n1 and keyword MAX the result is n1:MAX=4, n1:MAX=#g1#4, n1:MAX=#default#4 or
            // n1:MAX=NULL, so the part between the # signs tells where the value came from.
            if (value("machine", host, kw, v)) {
                out.push_back(head + v);
            } else if (!sameWord(host, "default") && value("machine", host, "MACHINE_GROUP", group) &&
                       value("machine_group", group, kw, v)) {
                out.push_back(head + "#" + group + "#" + v);
            } else if (!sameWord(host, "default") && value("machine", "default", kw, v)) {
                out.push_back(head + "#default#" + v);
            } else {
                out.push_back(head + "NULL");
            }
        }
    // The extra zeroed slot ends the list. The caller owns the array and each string in it, and
    // releases both with free().
    char** list = static_cast<char**>(std::calloc(out.size() + 1, sizeof(char*)));
    if (!list) {
        *error = new ZvError(0x83, 1, nullptr, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n",
                             dprintf_command());
        return -1;
    }
    for (size_t i = 0; i < out.size(); ++i) list[i] = ::strdup(out[i].c_str());
    *results = list;
    return 0;
}

}  // namespace

// path is set even when the answer is 0, so the caller can name the file that was looked for.
int get_zorv_cfg(string& path) {
    path = ZvMasterConfig::defaultPath();
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 1 : 0;
}

// Stanza headers are not tracked: the keyword counts wherever it stands, in any case, and the last
// assignment wins. With A = 1 and a later a = 2 the value is 2. value stays as passed when nothing
// matches.
int get_config_value(const char* file, const char* keyword, string& value) {
    std::string text;
    if (!file || !readText(file, text)) return 0;
    std::istringstream in(text);
    int found = 0;
    for (std::string raw; std::getline(in, raw);) {
        std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || !sameWord(trimmed(line.substr(0, eq)), keyword)) continue;
        value = trimmed(line.substr(eq + 1)).c_str();
        found = 1;
    }
    return found;
}

string cfglocPath() {
    const char* e = ZvMasterConfig::getenv("ZORV_CFGLOC");
    // An empty variable counts as unset.
    return string(e && *e ? e : ZV_CFGLOC_PATH);
}

string sampleConfigPath() {
    const char* e = ZvMasterConfig::getenv("ZORV_SAMPLE_CONFIG");
    return string(e && *e ? e : ZV_SAMPLE_CONFIG_PATH);
}

int get_dsn(const char* locationFile, string& dsn) {
    string v;
    // An entry without a value counts as no entry and leaves dsn alone.
    if (!get_config_value(locationFile, "ZorvDB", v) || v.empty()) return 0;
    dsn = v;
    return 1;
}

int zvr_config(int version, int mode, char** list, char*** results, char** hosts, ZvError** error) {
    if (results) *results = nullptr;
    // Each mode but init needs at least one host, and display needs results as well. Without an
    // error slot the call gives -1 and has nowhere to say why.
    if (version != ZVR_API_VERSION || !list || !error || mode < ZVR_CONFIG_INIT ||
        mode > ZVR_CONFIG_DISPLAY || (mode != ZVR_CONFIG_INIT && (!hosts || !*hosts)) ||
        (mode == ZVR_CONFIG_DISPLAY && !results)) {
        if (error)
            *error = new ZvError(D_ALWAYS, 1, nullptr, "%s: zvr_config: bad arguments.\n", dprintf_command());
        return -1;
    }
    zv::OdbcPool db;
    if (int rc = openDatabase(db, error)) return rc;
    switch (mode) {
        case ZVR_CONFIG_INIT:
            return initialise(db, list, error);
        case ZVR_CONFIG_CHANGE:
            return change(db, list, hosts, error);
        default:
            return display(db, list, hosts, results, error);
    }
}

int zvr_config_has_data(ZvError** error) {
    zv::OdbcPool db;
    if (int rc = openDatabase(db, error)) return rc;
    std::vector<std::vector<string>> rows;
    // A failed read also answers 0 and leaves *error alone, so a database that has no zv_config
    // table yet counts as empty.
    if (!db.query("SELECT COUNT(*) FROM zv_config", rows)) return 0;
    return !rows.empty() && !rows[0].empty() && rows[0][0].isint() && rows[0][0].toint() > 0 ? 1 : 0;
}

namespace zv {

// Joins the words with blanks and splits the text into items from right to left, because values
// may hold blanks: the word left of an = is a keyword, and the blank before it ends the previous
// value. In A = 1 2 B=3 the scan passes 3, = and B, turns the blank before B into a line break,
// then passes 2, 1, = and A, which leaves A = 1 2 and B=3. Empty or malformed input gives null;
// otherwise the caller frees the null-terminated list and its strings.
char** configItems(char** words) {
    std::string text;
    for (char** w = words; w && *w; ++w) text += std::string(*w) + " ";
    if (text.empty()) return nullptr;
    // separator: an = was passed and its keyword is awaited. keyword: a part of that keyword was
    // seen. loose: text was seen that no = has claimed yet.
    bool separator = false, keyword = false, loose = false;
    for (long i = static_cast<long>(text.size()) - 1; i >= 0; --i) {
        char c = text[static_cast<size_t>(i)];
        if (c == '=') {
            if (i == 0) return nullptr;
            char before = text[static_cast<size_t>(i - 1)];
            // The pairs !=, ==, >= and <= are comparisons inside a value, so both characters are
            // passed over. Met while an = further right still has its keyword open, they make the
            // input malformed.
            if (before == '!' || before == '=' || before == '>' || before == '<') {
                if (separator) return nullptr;
                loose = true;
                --i;
                continue;
            }
            // Two = signs with a word between them: the left one becomes a line break, so A=B=3
            // splits into A and B=3, and A gets its sign back below as a setting with an empty
            // value. With only blanks between them the input is refused.
            if (separator) {
                if (!keyword) return nullptr;
                keyword = false;
                text[static_cast<size_t>(i)] = '\n';
            }
            separator = true;
        } else if (c == ' ') {
            if (keyword) {
                text[static_cast<size_t>(i)] = '\n';
                separator = keyword = false;
            }
        } else if (separator) {
            keyword = true;
            loose = false;
        } else {
            loose = true;
        }
    }
    // Text in front of the first keyword belongs to no item, so foo A=1 is refused, as is a lone
    // word without =.
    if (loose) return nullptr;
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, '\n');) {
        item = trimmed(item);
        if (item.empty()) continue;
        if (item.find('=') == std::string::npos) item += "=";
        items.push_back(item);
    }
    if (items.empty()) return nullptr;
    char** out = static_cast<char**>(std::calloc(items.size() + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) out[i] = ::strdup(items[i].c_str());
    return out;
}

namespace {
// A colon anywhere outside a comment line makes it a label, so a body line that holds one ends the
// stanza above it.
bool labelLine(const std::string& line) {
    std::string t = trimmed(line);
    return !t.empty() && t[0] != '#' && line.find(':') != std::string::npos;
}
}  // namespace

// Appends zv-config and zv-setup stanzas of the topology file to configFile and zv-regions stanzas
// to adminFile, passing over other labels. Region text is written during the scan, configuration
// text in one go at the end, so a failure to open adminFile returns before configFile is touched.
// The answer is the count of zv-config and zv-regions stanzas met, or 0 when topology or
// configFile cannot be opened.
int genTmpConfigs(const char* topology, const char* configFile, const char* adminFile) {
    std::ifstream in(topology ? topology : "");
    if (!in) return 0;
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string config;
    int count = 0;
    for (size_t i = 0; i < lines.size();) {
        if (!labelLine(lines[i])) {
            ++i;
            continue;
        }
        std::string line = trimmed(lines[i]);
        // For zv-config: A = 1 the colon is at index 9, so label is zv-config and value is A = 1,
        // which is written as the first line of the body.
        size_t end = line.find_first_of(" :");
        std::string label = line.substr(0, end),
                    value = end < line.size() ? trimmed(line.substr(end + 1)) : "";
        size_t next = i + 1;
        while (next < lines.size() && !labelLine(lines[next])) ++next;
        if (sameWord(label, "zv-config") || sameWord(label, "zv-setup")) {
            // The label goes into the configuration behind a #, whereas zv-regions keeps it as a
            // real line in the admin file.
            config += "# Automatically generated from stanza " + label + " of file " + topology + ".\n# " +
                      label + ":\n";
            if (!value.empty()) config += value + "\n";
            for (size_t j = i + 1; j < next; ++j) config += lines[j] + "\n";
            if (sameWord(label, "zv-config")) ++count;
        } else if (sameWord(label, "zv-regions")) {
            FILE* f = std::fopen(adminFile, "a");
            if (!f) {
                dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", dprintf_command(),
                         adminFile);
                return count;
            }
            std::fprintf(f, "\n# Automatically generated from stanza %s of file %s.\n", label.c_str(),
                         topology);
            ++count;
            std::fprintf(f, "%s: ", label.c_str());
            if (!value.empty()) std::fputs(value.c_str(), f);
            std::fputs("\n", f);
            for (size_t j = i + 1; j < next; ++j) std::fprintf(f, "%s\n", lines[j].c_str());
            std::fclose(f);
        }
        i = next;
    }
    // zv-setup stanzas do not add to count. One zv-config and one zv-regions stanza make 2, and
    // the configuration then names the admin file.
    if (count > 1) config += std::string("ADMIN_FILE = ") + adminFile + "\n";
    // Opened even when no text was collected, so configFile exists after a successful call;
    // earlier content is kept.
    FILE* f = std::fopen(configFile, "a");
    if (!f) return 0;
    std::fputs(config.c_str(), f);
    std::fclose(f);
    return count;
}

}  // namespace zv
