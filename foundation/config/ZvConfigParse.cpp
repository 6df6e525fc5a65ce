// Configuration file syntax (docs/configuration.md):
//   # comment                      whole-line comments, blank lines ignored
//   KEYWORD = value                before the first stanza: a global (local cluster) setting
//   [type name]                    starts a stanza; type is machine, class, user, group,
//                                  cluster, region, machine_group or multicluster
//   KEYWORD = value                inside a stanza: a setting of that stanza
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigError.h"
#include "config/ZvConfigFile.h"
#include "config/ZvKeywords.h"

namespace {

[[noreturn]] void fail(const char* file, int line, const string& what) {
    if (line > 0)
        zv::throwConfigError(
            string::format("%s: %s, line %d: %s\n", dprintf_command(), file, line, what.c_str()));
    zv::throwConfigError(string::format("%s: %s: %s\n", dprintf_command(), file, what.c_str()));
}

// Works on the half-open range b to e. A range of blanks only ends with b == e and gives an empty
// text. A carriage return counts as space, so lines ending in CR LF lose both.
string trim(const char* b, const char* e) {
    while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
    return string(b, static_cast<size_t>(e - b));
}

bool isKeyword(const string& k) {
    if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
    for (int i = 0; i < k.length(); ++i)
        if (!(std::isalnum(static_cast<unsigned char>(k[i])) || k[i] == '_')) return false;
    return true;
}

// Wider than isKeyword: a digit may come first, and "-" and "." are allowed, so "node-1.site"
// passes. An inner blank fails, so "[machine a b]" is refused with the name "a b".
bool isName(const string& n) {
    if (n.empty()) return false;
    for (int i = 0; i < n.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(n[i]);
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
    }
    return true;
}

}  // namespace

// The read bounds this one file; parseText then bounds the sum over the files. The size is handed
// on explicitly so that a NUL byte in the file is found and reported instead of ending the text
// early.
int ZvConfig::parseFile(const char* path) {
    std::string text;
    string why;
    if (!zv::readConfigFile(path, limits().maxTotal, text, why)) fail(path, 0, why);
    return parseText(text.data(), text.size(), path);
}

int ZvConfig::parseText(const char* text, const char* fileName) {
    return parseText(text, text ? std::strlen(text) : 0, fileName);
}

// Adds one text to the configuration and may run once per file, since parsedBytes_, sourceFiles
// and the stanzas carry over. Settings go to current, which starts as the zv_cluster stanza and
// moves at each header. Returns 0 or throws; what the lines before a failure added is not taken
// back.
int ZvConfig::parseText(const char* text, size_t length, const char* fileName) {
    const zv::ConfigLimits lim = limits();
    // The bound covers all texts together: with a limit of 64 MiB, a text of 30 MiB after 40 MiB
    // already parsed is refused, as 70 is more than 64.
    if (length > lim.maxTotal || parsedBytes_ + length > lim.maxTotal)
        fail(fileName, 0,
             string::format("the configuration is larger than %llu bytes (ZorvConfigMaxSize).",
                            static_cast<unsigned long long>(lim.maxTotal)));
    parsedBytes_ += length;
    // The first name recorded here is the one refineConfigObjects gives in its "no machine stanza"
    // error.
    sourceFiles.push_back(string(fileName));
    ZvStanza* current = add_stanza("zv_cluster", ZV_ClusterType);
    if (current->line == 0) {
        current->file = fileName;
        current->line = 1;
    }
    bool inStanza = false;
    // Local to this call, so every text may open "[cluster zv_cluster]" once.
    bool sawClusterHeader = false;
    int lineNo = 0;
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!eol) eol = end;
        ++lineNo;
        if (std::memchr(p, '\0', static_cast<size_t>(eol - p)))
            fail(fileName, lineNo, string("malformed line: it holds a NUL byte."));
        string line = trim(p, eol);
        // Moved on before the "continue" below, or a blank line would be read forever. A last line
        // without a newline leaves p at end, not one past it.
        p = eol < end ? eol + 1 : eol;
        // "#" counts only as the first character of the trimmed line: "A = b # c" keeps "b # c" as
        // its value.
        if (line.empty() || line[0] == '#') continue;

        if (line[0] == '[') {
            if (line[line.length() - 1] != ']')
                fail(fileName, lineNo, string("a stanza header must end with \"]\"."));
            // The line has at least two characters here, since a lone "[" fails the test above.
            // "[]" gives an empty inner text and stops at the missing blank.
            string inner = trim(line.c_str() + 1, line.c_str() + line.length() - 1);
            int blank = -1;
            for (int i = 0; i < inner.length(); ++i)
                if (inner[i] == ' ' || inner[i] == '\t') {
                    blank = i;
                    break;
                }
            if (blank < 0)
                fail(fileName, lineNo, string("a stanza header needs a type and a name: [type name]."));
            string word = inner.substr(0, blank);
            string name = trim(inner.c_str() + blank, inner.c_str() + inner.length());
            if (name.size() > zv::kMaxConfigName)
                fail(fileName, lineNo,
                     string::format("a stanza name of %zu bytes is longer than the limit of %u bytes.",
                                    name.size(), zv::kMaxConfigName));
            ZV_Type type;
            // The length is tested first, so the lookup sees bounded words. It also fills type,
            // which has no value until the lookup succeeds.
            if (word.size() > zv::kMaxConfigName || !stanza_type_from_word(word, type))
                fail(fileName, lineNo, string::format("unknown stanza type \"%.64s\".", word.c_str()));
            if (!isName(name))
                fail(fileName, lineNo, string::format("bad stanza name \"%.256s\".", name.c_str()));
            ZvStanza* existing = get_stanza(name, type);
            // The zv_cluster stanza was added before the loop, so its first header would look like
            // a duplicate. That one header is let through to continue the stanza; a second one in
            // the same text is "defined twice".
            bool reopenCluster = type == ZV_ClusterType && name == "zv_cluster" && !sawClusterHeader;
            if (existing && !reopenCluster)
                fail(fileName, lineNo,
                     string::format("%s stanza \"%s\" is defined twice (first at %s, line %d).", word.c_str(),
                                    name.c_str(), existing->file.c_str(), existing->line));
            if (reopenCluster) sawClusterHeader = true;
            current = add_stanza(name, type);
            current->file = fileName;
            current->line = lineNo;
            inStanza = true;
            continue;
        }

        int eq = line.find('=');
        // Refuses both a missing "=" (negative) and an empty keyword (0). The first "=" splits the
        // line, so "A = b=c" sets A to "b=c".
        if (eq <= 0) fail(fileName, lineNo, string("expected \"KEYWORD = value\" or \"[type name]\"."));
        string key = trim(line.c_str(), line.c_str() + eq);
        string value = trim(line.c_str() + eq + 1, line.c_str() + line.length());
        if (key.size() > zv::kMaxConfigName)
            fail(fileName, lineNo,
                 string::format("a keyword of %zu bytes is longer than the limit of %u bytes.", key.size(),
                                zv::kMaxConfigName));
        if (!isKeyword(key)) fail(fileName, lineNo, string::format("bad keyword \"%.256s\".", key.c_str()));
        // This bounds the raw value; Expander applies the same limit again to the text that
        // references produce.
        if (value.size() > lim.maxValue)
            fail(fileName, lineNo,
                 string::format("the value of %s (%zu bytes) is longer than the limit of %llu bytes "
                                "(ZorvConfigMaxValueSize).",
                                key.c_str(), value.size(), static_cast<unsigned long long>(lim.maxValue)));
        // The search covers the current stanza alone, so two machine stanzas may use the same
        // keyword.
        if (const ZvSetting* dup = current->find(key))
            fail(fileName, lineNo,
                 string::format(
                     "keyword %s is set twice in %s (first at line %d).", dup->key.c_str(),
                     inStanza ? (string(stanza_word(current->type())) + " stanza " + current->name()).c_str()
                              : "the global settings",
                     dup->line));
        current->set(key, value, lineNo);
    }
    return 0;
}

namespace {
// Expands $(NAME) references against the global settings. Each global is expanded
// once and remembered, so references cost what their results weigh; every result is
// bounded, and so is the sum of all expanded values.
class Expander {
public:
    // Keeps a reference to cfg, which must outlive the Expander.
    Expander(const ZvConfig& cfg, zv::ConfigLimits lim) : cfg_(cfg), lim_(lim) {}

    // The expansion of s, a setting of where (its file and line name the errors).
    string expandSetting(const ZvStanza& where, const ZvSetting& s) {
        // Told apart by address. A global goes through globalValue, which counts it on its first
        // expansion; any other setting is expanded afresh and counted here.
        bool global = &where == cfg_.cluster();
        if (global) {
            const string& v = globalValue(where, s, s.key, 0);
            return v;
        }
        string v = expand(where, s, s.value, 0);
        count(where, s, v.size());
        return v;
    }

private:
    // State 0 means not begun; value is meaningful in state 2.
    struct Memo {
        int state = 0;  // 1 being expanded, 2 done
        string value;
    };

    [[noreturn]] void tooLarge(const ZvStanza& where, const ZvSetting& s) {
        fail(where.file, s.line,
             string::format("%s expands to more than %llu bytes (ZorvConfigMaxValueSize).", s.key.c_str(),
                            static_cast<unsigned long long>(lim_.maxValue)));
    }
    // Adds up the expanded sizes, not the raw ones. With a global A of 3 bytes and a machine
    // setting "$(A)$(A)", A counts 3 and the setting 6, so total_ grows by 9.
    void count(const ZvStanza& where, const ZvSetting& s, size_t n) {
        total_ += n;
        if (total_ > lim_.maxTotal)
            fail(where.file, s.line,
                 string::format(
                     "the expanded configuration is more than %llu bytes (ZorvConfigMaxSize) at %s.",
                     static_cast<unsigned long long>(lim_.maxTotal), s.key.c_str()));
    }

    // The expanded value of the global setting name (known to exist).
    const string& globalValue(const ZvStanza& where, const ZvSetting& s, const string& name, int depth) {
        const ZvSetting* ref = cfg_.cluster()->find(name);
        // The entry goes by the setting's own key, not by the name in the reference, so one
        // setting has one entry.
        Memo& m = memo_[std::string(ref->key.c_str(), ref->key.size())];
        if (m.state == 2) return m.value;
        // Meeting a global that is still being expanded means a loop: with A = $(B) and B = $(A),
        // A waits for B, and B comes back to A in state 1.
        if (m.state == 1)
            fail(where.file, s.line,
                 string::format("$(...) references in %s nest too deeply (a loop?).", s.key.c_str()));
        // Must be set before expand runs, as expand can come back here for the same name.
        m.state = 1;
        string v = expand(where, s, ref->value, depth);
        count(where, s, v.size());
        Memo& done = memo_[std::string(ref->key.c_str(), ref->key.size())];
        done.value = std::move(v);
        done.state = 2;
        // The reference stays good while later globals are added, because unordered_map does not
        // move its elements when it grows.
        return done.value;
    }

    // Copies v to out and puts the expanded global in place of each reference; inserted text is
    // not scanned again. With DIR = /opt, "$(DIR)/log" has its ")" at index 5, takes the 3
    // characters from index 2 as the name, and gives "/opt/log".
    string expand(const ZvStanza& where, const ZvSetting& s, const string& v, int depth) {
        if (v.find('$') < 0) return v;
        // The setting itself is depth 0 and each reference followed adds one, so a value holding
        // "$" at depth 17 fails. Globals already done come from the memo and add no depth.
        if (depth > zv::kMaxConfigNesting)
            fail(where.file, s.line,
                 string::format("$(...) references in %s nest too deeply (a loop?).", s.key.c_str()));
        string out;
        for (int i = 0; i < v.length(); ++i) {
            // A "$" without "(" after it is copied as ordinary text.
            if (v[i] == '$' && i + 1 < v.length() && v[i + 1] == '(') {
                // The first ")" closes the reference, so references do not nest inside a name:
                // "$(A$(B))" asks for the name "A$(B".
                int close = v.find(')', i + 2);
                if (close < 0) fail(where.file, s.line, string::format("unclosed $( in %s.", s.key.c_str()));
                string name = v.substr(i + 2, close - i - 2);
                if (cfg_.cluster()->find(name)) {
                    const string& val = globalValue(where, s, name, depth + 1);
                    // Tested before the append, so repeated references cannot build a huge text
                    // first: under a 1024 KiB limit, a second reference to a 600 KiB value stops
                    // here.
                    if (out.size() + val.size() > lim_.maxValue) tooLarge(where, s);
                    out += val;
                } else {
                    // A known cluster keyword without a setting in the stanza takes what
                    // cfg_.global gives, inserted as it stands. An unknown name is an error, so a
                    // misspelt reference does not silently become empty.
                    if (!zv_find_keyword(ZV_ClusterType, name))
                        fail(where.file, s.line,
                             string::format("%s refers to $(%.256s), which is not a global setting.",
                                            s.key.c_str(), name.c_str()));
                    out += cfg_.global(name);
                }
                // Leaves i on the ")", which the loop's own step then passes.
                i = close;
            } else {
                out += v[i];
            }
            if (out.size() > lim_.maxValue) tooLarge(where, s);
        }
        return out;
    }

    const ZvConfig& cfg_;
    zv::ConfigLimits lim_;
    // One Expander serves a whole refineConfigObjects run, so this sum spans all stanzas.
    uint64_t total_ = 0;
    std::unordered_map<std::string, Memo> memo_;
};
}  // namespace

// Copies the global settings into two lists while their references are still in the text, so it
// has to run before expansion. Clearing first lets it run again without doubling entries.
void ZvConfig::splitGlobalStrings() {
    globalNonExpandableConfigStrings.clear();
    globalExpandableConfigStrings.clear();
    for (const auto& s : add_stanza("zv_cluster", ZV_ClusterType)->settings()) {
        int d = s.value.find('$');
        // The length test keeps the index inside the value when "$" is its last character.
        bool expandable = d >= 0 && d + 1 < s.value.length() && s.value[d + 1] == '(';
        (expandable ? globalExpandableConfigStrings : globalNonExpandableConfigStrings).push_back(s);
    }
}

// Runs after all texts are parsed: sorts the raw globals, expands every value in place, then
// checks the machines. Returns 0 or throws.
int ZvConfig::refineConfigObjects() {
    ZvStanza* own = add_stanza("zv_cluster", ZV_ClusterType);
    const char* mainFile = sourceFiles.empty() ? "configuration" : sourceFiles.front().c_str();

    splitGlobalStrings();

    static const ZV_Type kinds[] = {ZV_ClassType,   ZV_ClusterType,  ZV_GroupType,        ZV_UserType,
                                    ZV_MachineType, ZV_MClusterType, ZV_MachineGroupType, ZV_RegionType};
    // Expand the stanzas first and the global settings last, so globals expand from raw text.
    Expander ex(*this, limits());
    for (ZV_Type t : kinds)
        for (ZvStanza* st : stanzas(t)) {
            if (st == own) continue;
            for (auto& s : st->settings()) s.value = ex.expandSetting(*st, s);
        }
    // Results are gathered first and written back by index, so the stanza holds raw text through
    // the whole pass. This relies on settings() keeping its order between the two loops.
    std::vector<string> expanded;
    for (auto& s : own->settings()) expanded.push_back(ex.expandSetting(*own, s));
    for (size_t i = 0; i < expanded.size(); ++i) own->settings()[i].value = expanded[i];

    int machines = 0;
    for (ZvStanza* m : stanzas(ZV_MachineType)) {
        // A default stanza does not count as a machine, yet its group and region are checked like
        // the others.
        if (!m->isDefault()) ++machines;
        // Checked after expansion, so the group may come from a $(NAME) reference, and its stanza
        // may stand later or in another file. An empty value means no group and passes.
        if (const ZvSetting* g = m->find("MACHINE_GROUP"))
            if (!g->value.empty() && !get_stanza(g->value, ZV_MachineGroupType))
                fail(m->file, g->line,
                     string::format(
                         "machine %s names machine group \"%s\", which has no machine_group stanza.",
                         m->name().c_str(), g->value.c_str()));
        if (const ZvSetting* r = m->find("REGION"))
            if (!r->value.empty() && !get_stanza(r->value, ZV_RegionType))
                fail(m->file, r->line,
                     string::format("machine %s names region \"%s\", which has no region stanza.",
                                    m->name().c_str(), r->value.c_str()));
    }
    if (machines == 0)
        fail(mainFile, 0, string("no machine stanza: at least one [machine name] is required."));
    return 0;
}
