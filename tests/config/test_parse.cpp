/*
 * Checks how ZvConfig turns configuration text into stanzas and settings, and how these survive
 * being encoded into buffers and decoded again. Most tests start from one sample text, which
 * parse() reads and refines; they then ask for values or rebuild a second object from the buffers.
 * Bad input goes through raised(), which turns a thrown ZvError into its message, so that a test
 * can compare text. One test works on the vector of setting containers directly, and the last
 * parses the examples in the documentation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmds/ConfigCmds.h"
#include "config/ConfigStrings.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigError.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

const char* kThreeMachines = R"(# three machines, two regions
ADMINISTRATORS = root, alice
SPOOL = /var/tmp/zv/spool
LOG = $(SPOOL)/../log
[machine default]
MAX_STARTERS = 4
[machine alpha]
CENTRAL_MANAGER = true
SCHEDD_HOST = true
REGION = west
MACHINE_GROUP = fast
[machine beta]
CENTRAL_MANAGER = alternate
REGION = west
MACHINE_GROUP = fast
[machine gamma]
MAX_STARTERS = 8
REGION = east
[machine_group fast]
NAME_SERVER = 1
[region west]
REGION_MGR_LIST = alpha beta
[region east]
[class default]
PRIORITY = 5
[class long]
WALL_CLOCK_LIMIT_HARD = 86400
[user default]
DEFAULT_CLASS = long
[user alice]
MAXJOBS = 3
[group staff]
[multicluster zeta]
LOCAL = true
[multicluster alef]
INBOUND_SCHEDD_HOSTS = a1
)";

std::unique_ptr<ZvConfig> parse(const char* text) {
    auto c = std::make_unique<ZvConfig>();
    c->parseText(text, "/cfg/Zorv_config");
    c->refineConfigObjects();
    return c;
}

// The text of the error f raises ("" when none); the error is freed.
template <class F>
std::string raised(F f) {
    try {
        f();
    } catch (ZvError& e) {
        // The std::string result is built before the value explain() returned goes away.
        // Exceptions of other types are not caught and fail the test.
        return e.explain().c_str();
    }
    return "";
}

// The parsed configuration is dropped at once; only the message counts, and "" means that parsing
// and refining both succeeded.
std::string errorOf(const char* text) {
    return raised([&] { parse(text); });
}

// A value is sought in the stanza, then in the default stanza of its type, then in the keyword
// table. For MAX_STARTERS beta has no setting and gets 4 from the default stanza, while gamma's
// own 8 wins over it.
TEST(ConfigParse, ValuesComeFromStanzaThenDefaultStanzaThenKeywordTable) {
    auto c = parse(kThreeMachines);
    ZvStanza* beta = c->get_stanza("beta", ZV_MachineType);
    ZvStanza* gamma = c->get_stanza("gamma", ZV_MachineType);
    ASSERT_TRUE(beta && gamma);
    EXPECT_EQ(c->intValue(beta, "MAX_STARTERS"), 4);   // "default" machine stanza
    EXPECT_EQ(c->intValue(gamma, "MAX_STARTERS"), 8);  // its own
    EXPECT_TRUE(c->boolValue(beta, "STARTD"));         // keyword table
    EXPECT_STREQ(c->value(beta, "CENTRAL_MANAGER").c_str(), "alternate");
    // $(SPOOL) is replaced by its value, but the path is not tidied: the ".." stays.
    EXPECT_STREQ(c->global("LOG").c_str(), "/var/tmp/zv/spool/../log");
    EXPECT_STREQ(c->global("MASTER_STREAM_PORT").c_str(), "9616");
    EXPECT_STREQ(c->global("CORE_DIR").c_str(), "/tmp");
    // A default that names a global setting takes its value (or its own default).
    EXPECT_STREQ(c->global("SCHEDD_LOG").c_str(), "/var/tmp/zv/spool/../log/SchedLog");
    EXPECT_STREQ(c->global("SCHEDD_COREDIR").c_str(), "/tmp");
    // The sample sets no BIN, so the expected path is built from whatever default BIN has.
    EXPECT_STREQ(c->global("MASTER").c_str(),
                 (std::string(c->global("BIN").c_str()) + "/Zorv_master").c_str());
    auto admins = c->listValue(c->cluster(), "ADMINISTRATORS");
    // "root, alice" gives two elements, and the blank after the comma is not part of the second.
    ASSERT_EQ(admins.size(), 2u);
    EXPECT_STREQ(admins[1].c_str(), "alice");
    EXPECT_STREQ(c->value(c->get_stanza("alice", ZV_UserType), "DEFAULT_CLASS").c_str(), "long");
    ASSERT_EQ(c->getMClusterVector().size(), 2u);
    EXPECT_STREQ(c->getMClusterVector()[0]->name().c_str(), "zeta");  // file order, not name order
    EXPECT_EQ(c->globalExpandableConfigStrings.size(), 1u);
}

// Each expected text is a part of the message, not the whole of it. Where no error is raised the
// message is "", in which nothing is found, so the case fails.
TEST(ConfigParse, BadConfigurationNamesFileAndLine) {
    struct Case {
        const char* text;
        const char* expect;
    };
    // Cases about settings also hold a machine stanza, as its absence is an error of its own. A
    // default stanza alone does not count as a machine. SPEED and speed are one keyword, and the
    // line named is that of the second. A and B refer to each other, which is reported as nesting
    // too deeply.
    const Case cases[] = {
        {"[machine a]\n[printer p]\n", "/cfg/Zorv_config, line 2: unknown stanza type \"printer\""},
        {"[machine a]\nthis is not a setting\n", "/cfg/Zorv_config, line 2: expected"},
        {"[machine a\n", "line 1: a stanza header must end"},
        {"[machine]\n", "line 1: a stanza header needs a type and a name"},
        {"[machine a]\n[machine a]\n",
         "line 2: machine stanza \"a\" is defined twice (first at /cfg/Zorv_config, line 1)"},
        {"[machine a]\nSPEED = 1\nspeed = 2\n", "line 3: keyword SPEED is set twice"},
        {"1BAD = x\n[machine a]\n", "line 1: bad keyword"},
        {"[class c]\n", "/cfg/Zorv_config: no machine stanza"},
        {"[machine default]\n", "no machine stanza"},
        {"[machine a]\nREGION = nowhere\n", "line 2: machine a names region \"nowhere\""},
        {"[machine a]\nMACHINE_GROUP = g\n", "line 2: machine a names machine group \"g\""},
        {"X = $(NOPE)\n[machine a]\n", "line 1: X refers to $(NOPE)"},
        {"A = $(B)\nB = $(A)\n[machine a]\n", "nest too deeply"},
        {"A = $(B\n[machine a]\n", "line 1: unclosed $("},
    };
    for (const auto& c : cases) {
        std::string msg = errorOf(c.text);
        EXPECT_NE(msg.find(c.expect), std::string::npos) << "text:\n" << c.text << "message: " << msg;
    }
}

// A file that cannot be opened must raise an error with its path, not leave an empty
// configuration.
TEST(ConfigParse, UnreadableFileIsNamed) {
    ZvConfig c;
    std::string msg = raised([&] { c.parseFile("/nonexistent/dir/Zorv_config"); });
    EXPECT_NE(msg.find("/nonexistent/dir/Zorv_config: cannot open"), std::string::npos) << msg;
}

// Encodes the sample in both forms, raw and for the segment, and decodes each into an empty
// object. readBuffers is not told which form it gets.
TEST(ConfigBuffers, EveryStanzaSurvivesTheBuffers) {
    auto c = parse(kThreeMachines);
    for (bool raw : {false, true}) {
        ZvConfig back;
        back.readBuffers(raw ? c->prepareRawConfigBuffers() : c->prepareShmBuffers(CMD_ConfigShm));
        EXPECT_TRUE(back.sameAs(*c)) << (raw ? "raw" : "segment");
        // The default stanza travels like the others: default, alpha, beta and gamma make four.
        EXPECT_EQ(back.stanzas(ZV_MachineType).size(), 4u);
        EXPECT_EQ(back.stanzas(ZV_RegionType).size(), 2u);
        // For the raw form the settings are also compared as written: LOG must come back with its
        // reference unexpanded and with its line number.
        if (raw) {
            ASSERT_EQ(back.globalNonExpandableConfigStrings.size(),
                      c->globalNonExpandableConfigStrings.size());
            EXPECT_STREQ(back.globalExpandableConfigStrings[0].value.c_str(), "$(SPOOL)/../log");
            EXPECT_STREQ(back.globalExpandableConfigStrings[0].key.c_str(), "LOG");
            EXPECT_EQ(back.globalExpandableConfigStrings[0].line, 4);
        }
    }
}

TEST(ConfigBuffers, TruncatedOrDamagedBufferIsRefused) {
    auto c = parse(kThreeMachines);
    ZvConfig::Buffers good = c->prepareRawConfigBuffers();
    for (int pos = 0; pos < ZvConfig::RAW_BUFFERS; ++pos) {
        // The cuts are: nothing left, less than one four-byte XDR word, half, and all but the last
        // byte. The buffers must not be empty, as size() - 1 would wrap round.
        for (size_t cut : {size_t(0), size_t(3), good[pos].size() / 2, good[pos].size() - 1}) {
            // A new copy each time, so that exactly one buffer is damaged.
            ZvConfig::Buffers b = good;
            b[pos].resize(cut);
            ZvConfig back;
            EXPECT_NE(raised([&] { back.readBuffers(b); }), "") << "buffer " << pos << " cut at " << cut;
        }
    }
    ZvConfig::Buffers b = good;
    // One bit is flipped and the length stays the same, so the damage has to be noticed from the
    // content.
    b[ZvConfig::BUF_MACHINE_GROUP][8] ^= 0x40;  // element tag of the first key
    ZvConfig back;
    EXPECT_NE(raised([&] { back.readBuffers(b); }), "");
}

// A vector of configuration string containers decoded over one that holds three:
// a negative count fails and leaves them; 0 leaves no count and no capacity but
// the array; any other count makes that many new containers, then reads them.
TEST(ConfigBuffers, ContainerVectorDecodingReplacesItsElements) {
    auto filled = [](int n, int growth, const char* prefix) {
        Vector<ConfigStringContainer> v(0, growth);
        for (int i = 0; i < n; ++i) {
            std::string k = std::string(prefix) + std::to_string(i);
            v[i].set({{string(k.c_str()), string(("value of " + k).c_str()), i + 1}});
        }
        return v;
    };
    // route() encodes or decodes depending on the stream; one made with a size alone is written
    // to. Only the bytes up to position() are returned, not the whole 65536.
    auto bytes = [](Vector<ConfigStringContainer> v) {
        XdrMemStream s(1 << 16);
        EXPECT_EQ(v.route(s), 1);
        return std::string(s.buffer(), s.position());
    };
    // Makes just the head of an encoded vector, the count and the growth: two XDR words of four
    // bytes, which fill the stream exactly.
    auto words = [](int count, int growth) {
        XdrMemStream s(8);
        s.route(count);
        s.route(growth);
        return std::string(s.buffer(), s.position());
    };
    std::string three = bytes(filled(3, 7, "NEW"));
    struct Case {
        const char* what;
        std::string wire;
        int routed, count, capacity, growth;  // capacity -1: as before
        bool sameArray;
        // Null where the contents are not looked at: the emptied vector and the one whose input
        // was cut short.
        const char* firstKey;
    } cases[] = {
        {"negative count", words(-1, 9), 0, 3, -1, 5, true, "OLD0"},
        {"count 0", words(0, 9), 1, 0, 0, 9, true, nullptr},
        {"count 1", bytes(filled(1, 6, "ONE")), 1, 1, 1, 6, false, "ONE0"},
        {"count 3", three, 1, 3, 3, 7, false, "NEW0"},
        {"count 3 cut in its last element", three.substr(0, three.size() - 8), 0, 3, 3, 7, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vector<ConfigStringContainer> v = filled(3, 5, "OLD");
        // Taken before decoding and afterwards only compared, to tell whether the vector kept its
        // array or got a new one.
        const ConfigStringContainer* array = v.begin();
        int capacity = v.getCapacity();
        XdrMemStream in(c.wire.data(), c.wire.size());
        EXPECT_EQ(v.route(in), c.routed);
        EXPECT_EQ(v.size(), c.count);
        EXPECT_EQ(v.getCapacity(), c.capacity < 0 ? capacity : c.capacity);
        // The refused negative count leaves the growth at 5, although the input carries 9; the cut
        // input has already brought its 7.
        EXPECT_EQ(v.getGrowth(), c.growth);
        EXPECT_EQ(v.begin() == array, c.sameArray);
        if (!c.firstKey) continue;
        std::vector<ZvSetting> got;
        ASSERT_EQ(v[0].get(got), 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_STREQ(got[0].key.c_str(), c.firstKey);
        // The last element shows that the elements after the first were read too. The test of
        // routed leaves out the negative count, where three old elements remain.
        if (c.routed && c.count == 3) {
            ASSERT_EQ(v[2].get(got), 1);
            EXPECT_STREQ(got[0].value.c_str(), "value of NEW2");
            EXPECT_EQ(got[0].line, 3);
        }
    }
    // Moving the storage into another vector empties this one.
    Vector<ConfigStringContainer> from = filled(2, 5, "A"), to = filled(4, 5, "B");
    // The argument is the receiver: to loses its four elements and takes over the two of from, so
    // to[1] is A1.
    from.assign(&to);
    EXPECT_EQ(from.size(), 0);
    EXPECT_EQ(to.size(), 2);
    std::vector<ZvSetting> got;
    ASSERT_EQ(to[1].get(got), 1);
    EXPECT_STREQ(got[0].key.c_str(), "A1");
}

// Keeps the documentation in step with the parser: the examples are read from the source tree when
// the test runs.
TEST(ConfigParse, DocumentedExamplesParse) {
    std::string doc = zvtest::readFile(std::string(ZV_SOURCE_DIR) + "/docs/configuration.md");
    for (const char* title : {"### One machine", "### Three machines"}) {
        size_t at = doc.find(title);
        ASSERT_NE(at, std::string::npos) << title;
        // The example is the first fenced block after the title. Its opening fence must end the
        // line, without a language name; the 4 skips the fence and the newline.
        size_t from = doc.find("```\n", at) + 4;
        size_t to = doc.find("```", from);
        std::string example = doc.substr(from, to - from);
        EXPECT_EQ(errorOf(example.c_str()), "") << title;
    }
}

}  // namespace
