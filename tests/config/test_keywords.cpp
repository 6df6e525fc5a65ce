// The keyword table against the code: every keyword a program reads has a row of
// the kind it is read as, and the table's defaults are of their row's kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/ZvKeywords.h"

namespace {

struct Read {
    std::string reader;   // the call, e.g. configInt
    std::string keyword;  // the keyword it names
};

// The keyword reads of a source text: the frame's global readers with the keyword
// first, and the configuration's stanza readers with it second.
std::vector<Read> keywordReads(const std::string& text) {
    static const std::regex read(
        R"re(\b(configInt64|configInt|configString|configBool|configList|global|value|intValue|boolValue|listValue)\()re"
        R"re((?:\s*|[^;()"]*(?:\([^()]*\))?[^;()"]*,\s*)"([A-Z_0-9]+)")re");
    std::vector<Read> out;
    for (std::sregex_iterator i(text.begin(), text.end(), read), end; i != end; ++i)
        out.push_back({(*i)[1].str(), (*i)[2].str()});
    return out;
}

bool globalReader(const std::string& r) { return r.rfind("config", 0) == 0 || r == "global"; }

// The kind a reader takes its keyword as; Text readers take any.
ZvKeywordKind kindOf(const std::string& r) {
    if (r == "configInt" || r == "configInt64" || r == "intValue") return ZvKeywordKind::Number;
    if (r == "configBool" || r == "boolValue") return ZvKeywordKind::Flag;
    if (r == "configList" || r == "listValue") return ZvKeywordKind::List;
    return ZvKeywordKind::Text;
}

// What is wrong with one read, or "".
std::string fault(const Read& r) {
    const ZvKeyword* k = nullptr;
    if (globalReader(r.reader)) {
        k = zv_find_keyword(ZV_ClusterType, r.keyword.c_str());
    } else {
        for (const ZvKeyword& row : zv_keywords())
            if (r.keyword == row.name && (!k || kindOf(r.reader) == row.kind)) k = &row;
    }
    if (!k) return r.keyword + " is read (" + r.reader + ") but has no row";
    ZvKeywordKind want = kindOf(r.reader);
    if (want != ZvKeywordKind::Text && want != k->kind)
        return r.keyword + " is read as another kind (" + r.reader + ")";
    return "";
}

}  // namespace

TEST(Keywords, TheScanFindsReadsAndTheirFaults) {
    struct Case {
        const char* text;
        std::string want;  // the fault, "" for none
    } cases[] = {
        {R"(int s = configInt("SCHEDD_INTERVAL", 0);)", ""},
        {R"(cfg->boolValue(config_->cluster(), "STARTD"))", ""},
        {R"(c->intValue(st, "MAX_STARTERS", 1))", ""},
        {R"(int t = st->configInt("NO_SUCH_KEYWORD", 120);)",
         "NO_SUCH_KEYWORD is read (configInt) but has no row"},
        {R"(configBool("SCHEDD_INTERVAL"))", "SCHEDD_INTERVAL is read as another kind (configBool)"},
        // A machine keyword is no global one.
        {R"(configString("MAX_STARTERS"))", "MAX_STARTERS is read (configString) but has no row"},
    };
    for (const Case& c : cases) {
        std::vector<Read> reads = keywordReads(c.text);
        ASSERT_EQ(reads.size(), 1u) << c.text;
        EXPECT_EQ(fault(reads[0]), c.want) << c.text;
    }
}

TEST(Keywords, EveryKeywordTheProgramsReadHasARowOfItsKind) {
    namespace fs = std::filesystem;
    const fs::path root(ZV_SOURCE_DIR);
    std::vector<std::string> faults;
    size_t reads = 0;
    for (const char* dir : {"foundation", "lib", "schedd", "startd", "starter", "master", "resmgr", "regmgr",
                            "configurator", "commands", "helpers"}) {
        ASSERT_TRUE(fs::is_directory(root / dir)) << dir;
        for (const auto& f : fs::recursive_directory_iterator(root / dir)) {
            const std::string ext = f.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            std::ifstream in(f.path());
            std::stringstream text;
            text << in.rdbuf();
            for (const Read& r : keywordReads(text.str())) {
                ++reads;
                std::string why = fault(r);
                if (!why.empty()) faults.push_back(fs::relative(f.path(), root).string() + ": " + why);
            }
        }
    }
    EXPECT_GT(reads, 0u) << "the scan found no reads: its pattern no longer fits the readers";
    for (const std::string& f : faults) ADD_FAILURE() << f;
}

TEST(Keywords, DefaultsAreOfTheirKindAndRowsAreOne) {
    std::set<std::pair<int, std::string>> seen;
    for (const ZvKeyword& k : zv_keywords()) {
        EXPECT_TRUE(seen.insert({static_cast<int>(k.type), k.name}).second) << k.name << " has two rows";
        const std::string d = k.deflt;
        if (d.empty()) continue;
        if (k.kind == ZvKeywordKind::Number) {
            EXPECT_TRUE(std::regex_match(d, std::regex("-?[0-9]+"))) << k.name;
        }
        if (k.kind == ZvKeywordKind::Flag) {
            EXPECT_TRUE(d == "true" || d == "false") << k.name;
        }
    }
}
