// The listing commands' shared pieces: column width rules, value list parsers with
// their growth, category lists, the option parser, the step state table and the
// step identifier of the job queue table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JobRecords.h"
#include "command/CommandHelpers.h"
#include "command/CommandLine.h"
#include "frame/ManagerRecord.h"
#include "model/Cluster.h"

namespace {

// Owns a word list in the shape of argv: ptrs points into the strings of text and ends with a null
// pointer. The parsers move a separate char** that starts at cursor(), so the array itself stays
// as built. text must not change after construction, and a copied Words would still point into the
// strings of its source.
struct Words {
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    explicit Words(std::vector<std::string> t) : text(std::move(t)) {
        // The pointers are taken from the member, after the move. Short strings may keep their
        // characters inside the string object, so pointers taken from the parameter could dangle.
        for (std::string& s : text) ptrs.push_back(s.data());
        // The null is what ends the list for the parsers; an empty list is this one null pointer.
        ptrs.push_back(nullptr);
    }
    char** cursor() { return ptrs.data(); }
};

// A width of 0 takes the length of the title, a positive width is exact and a negative one is a
// minimum. With width 4, the title "Owner" widens the column to 5, and "toolongvalue" is then cut
// to "toolo".
TEST(ColumnWidths, ResizeAndFormatFollowTheWidthSign) {
    struct Case {
        int width;
        const char* grow;
        int expectWidth;
        const char* value;
        int right;
        const char* cell;
    } cases[] = {
        {0, "Status", 6, "Running Long", 0, "Runnin"},  // a free column becomes fixed
        {-49, nullptr, -49, "abc", 0, nullptr},         // minimum width: padded, never cut
        {10, "ab", 10, "abc", 1, "       abc"},         // right-justified
        {4, "Owner", 5, "toolongvalue", 0, "toolo"},    // widened to the title, then cut
    };
    for (const Case& c : cases) {
        DISPLAY_RECORD r;
        set_disp_rec(r, "t", 0, 0, c.width);
        if (c.grow) resize_disp_rec(r, c.grow);
        EXPECT_EQ(r.width, c.expectWidth);
        std::string out;
        print_with_width(out, r, c.value, c.right);
        // A null cell leaves only the width checked.
        if (c.cell) {
            EXPECT_EQ(out, c.cell);
        }
    }
    // The sign survives widening: a title of 60 characters turns -49 into -60. A value of 70
    // characters is still printed whole, because 60 is only the least width.
    DISPLAY_RECORD wide;
    set_disp_rec(wide, "t", 0, 0, -49);
    resize_disp_rec(wide, std::string(60, 'x').c_str());
    EXPECT_EQ(wide.width, -60);
    std::string cell;
    print_with_width(cell, wide, std::string(70, 'y').c_str(), 0);
    EXPECT_EQ(cell.size(), 70u);
    // Widths 0, 1 and -1 each give a single dash, so a separator is never empty here. The text
    // replaces what cell held before, first the 70 characters of the value above.
    for (int w : {0, 1, -1}) {
        DISPLAY_RECORD r;
        set_disp_rec(r, "t", 0, 0, w);
        print_separator(cell, r, "-");
        EXPECT_EQ(cell, "-") << w;
    }
    DISPLAY_RECORD r25;
    set_disp_rec(r25, "t", 0, 0, 25);
    print_separator(cell, r25, "-");
    EXPECT_EQ(cell, std::string(25, '-'));
    // Values over the limit come back as the limit, so 150 gives 100, while -5 comes back as -1
    // and not as itself.
    EXPECT_EQ(z_imax(-5, 100), -1);
    EXPECT_EQ(z_imax(150, 100), 100);
}

// The central manager record as the masters write it, read back by the commands.
// Listing lines print as printf prints them, the one-text formats (taken without
// printf) and the others alike.
TEST(ListingOutput, LinesPrintAsPrintfPrintsThem) {
    struct Case {
        const char* fmt;
        const char* a;
        const char* b;
    } cases[] = {
        {"Name                = %1$s\n", "node1", nullptr},
        {"%s", "plain", nullptr},
        {"%1$s\n", "", nullptr},
        {"before %s after", "x", nullptr},
        {"%1$s", nullptr, nullptr},
        {"%1$s: %2$s\n", "a", "b"},
        {"100%% %s\n", "done", nullptr},
        {"%1$-8s|\n", "left", nullptr},
        {"%ss\n", "double ", nullptr},
        {"no conversion\n", nullptr, nullptr},
    };
    // snprintf gets the same format and arguments and supplies the expected text, so the null text
    // case needs only to match what the C library prints for it. Both arguments are passed each
    // time; printf ignores those the format does not use.
    for (const Case& c : cases) {
        char want[256];
        std::snprintf(want, sizeof want, c.fmt, c.a, c.b);
        std::string got;
        outCapture(&got);
        outPrintf(0, 0, c.fmt, c.a, c.b);
        // The capture holds a pointer to got, so it must end before got goes out of scope at the
        // end of the round.
        outCapture(nullptr);
        EXPECT_EQ(got, want) << c.fmt;
    }
}

TEST(CentralManagerRecord, ReadsTheHostTheMastersWrote) {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/zvcmrecXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The directory is still empty here: a missing record gives null, as does a null directory,
    // and neither ends the program.
    EXPECT_EQ(ReadCmRec(dir.c_str()), nullptr);
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    EXPECT_EQ(OpenCmFile(nullptr, "rb"), nullptr);
    ASSERT_EQ(write_cm_rec(string(dir.c_str()), string("cm1.example.org")), 0);
    // The returned text is allocated for the caller, who releases it with free.
    char* host = ReadCmRec(dir.c_str());
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "cm1.example.org");
    std::free(host);
    // A record longer than 256 bytes gives its first 256; a NUL ends it early.
    FILE* f = OpenCmFile(dir.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string longer(300, 'h');
    // The file holds 300 bytes, but the NUL at index 10 leaves a text of ten characters.
    longer[10] = '\0';
    std::fwrite(longer.data(), 1, longer.size(), f);
    std::fclose(f);
    host = ReadCmRec(dir.c_str());
    EXPECT_STREQ(host, "hhhhhhhhhh");
    std::free(host);
    f = OpenCmFile(dir.c_str(), "wb");
    std::fputs(std::string(300, 'k').c_str(), f);
    std::fclose(f);
    host = ReadCmRec(dir.c_str());
    // Without a NUL in the record the limit applies: 300 bytes written, 256 read, and the result
    // is still terminated, as strlen needs.
    EXPECT_EQ(std::strlen(host), 256u);
    std::free(host);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/central_manager").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // rmdir removes only an empty directory, so the record has to go first.
    remove_cm_rec(string(dir.c_str()));
    ::rmdir(dir.c_str());
}

TEST(ValueLists, WordsStopAtOptionsAndGrowPast128) {
    Words none({});
    char** cur = none.cursor();
    // Starts at -1 so that the 0 below shows that the parser wrote the count.
    int n = -1;
    EXPECT_EQ(GetStrings2(&cur, &n), nullptr);
    EXPECT_EQ(n, 0);

    // A list that starts with an option differs from an empty one: the result is an allocated
    // array with no words, which must be freed, and the cursor stays on "-u" for the option
    // parser.
    Words dash({"-u", "x"});
    cur = dash.cursor();
    char** a = GetStrings2(&cur, &n);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cur, dash.cursor());
    freeStrings(a);

    std::vector<std::string> many;
    for (int i = 0; i < 100000; ++i) many.push_back("user" + std::to_string(i));
    // The option after the 100,000 names ends the list. It is not counted, the cursor is left on
    // it, and the array has its own null at index 100000.
    many.push_back("-h");
    Words big(many);
    cur = big.cursor();
    a = GetStrings2(&cur, &n);
    ASSERT_EQ(n, 100000);
    EXPECT_STREQ(a[99999], "user99999");
    EXPECT_EQ(a[100000], nullptr);
    EXPECT_STREQ(*cur, "-h");
    freeStrings(a);
}

TEST(ValueLists, JobStepIdentifiersSplitIntoStepsAndJobs) {
    // The numbers are read from the end, so a host may contain dots: "alpha.beta.42" is job 42 on
    // "alpha.beta". An identifier without a step number gets step -1, and "@cl" is no part of the
    // host or the step.
    Words w({"host1.12.0@cl", "host1.13", "alpha.beta.42"});
    char** cur = w.cursor();
    PROC_ID* p = nullptr;
    int n = 0;
    ASSERT_EQ(GetProcs2(&cur, &p, &n), 1);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(p[0].job_number, 12);
    EXPECT_EQ(p[0].step_number, 0);
    EXPECT_STREQ(p[0].host, "host1");
    EXPECT_EQ(p[1].step_number, -1);
    EXPECT_STREQ(p[2].host, "alpha.beta");
    EXPECT_EQ(p[2].job_number, 42);
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = 0, nj = 0;
    // Step -1 decides the list: "host1.12.0" goes to the steps, the other two to the jobs. Both
    // lists are allocated and freed apart from p.
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, p, &ns, &nj), 1);
    EXPECT_EQ(ns, 1);
    EXPECT_EQ(nj, 2);
    EXPECT_STREQ(steps[0], "host1.12.0");
    EXPECT_STREQ(jobs[0], "host1.13");
    EXPECT_STREQ(jobs[1], "alpha.beta.42");
    freeStrings(steps);
    freeStrings(jobs);
    freeProcs(p);

    // More than 128 whole jobs: the job list grows, the step list keeps its entry.
    std::vector<std::string> ids{"h.1.0"};
    // The loop adds h.2 to h.299, which makes 298 jobs, the last at index 297. The entry with the
    // overlong host disappears without turning the return value into a failure.
    for (int i = 2; i < 300; ++i) ids.push_back("h." + std::to_string(i));
    ids.push_back(std::string(300, 'x') + ".5");  // a host over 255 bytes is dropped
    Words m(ids);
    cur = m.cursor();
    ASSERT_EQ(GetProcs2(&cur, &p, &n), 1);
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, p, &ns, &nj), 1);
    EXPECT_EQ(ns, 1);
    EXPECT_EQ(nj, 298);
    EXPECT_STREQ(jobs[297], "h.299");
    freeStrings(steps);
    freeStrings(jobs);
    freeProcs(p);

    std::string err;
    errCapture(&err);
    Words bad({"notanid"});
    cur = bad.cursor();
    EXPECT_EQ(GetProcs2(&cur, &p, &n), 0);
    // p still held the freed array of the call before, so null here shows that a failed call
    // resets the pointer.
    EXPECT_EQ(p, nullptr);
    errCapture(nullptr);
    EXPECT_NE(err.find("2512-232"), std::string::npos) << err;
}

// "all" names the local cluster and the remote ones whose usage lists both kinds of
// scheduler hosts; names are kept once, in first-seen order, stripped of blanks.
TEST(ClusterLists, AllNamesTheUsableClustersAndNamesStayUnique) {
    // Gives back a cluster with one reference for the caller. The usage takes the inbound hosts
    // first and the outbound hosts second.
    auto cluster = [](const char* name, std::vector<string> in, std::vector<string> out) {
        ZvMCluster* c = new ZvMCluster(name);
        c->get_ref(nullptr);
        c->setUsage({std::move(in), std::move(out)});
        return c;
    };
    ZvMCluster* local = cluster("home", {"h1"}, {"h1"});
    ZvMCluster* east = cluster("east", {"e1"}, {"e2"});
    ZvMCluster* west = cluster("west", {"w1"}, {});  // no outbound host: left out
    ZvMCluster* north = cluster("north", {"n1", "n2"}, {"n3"});
    for (ZvMCluster* r : {east, west, north}) {
        local->addRemoteCluster(r);
        // addRemoteCluster keeps its own reference, so the creator's can go at once. The same
        // order holds for local and setMCluster below.
        r->rel_ref(nullptr);
    }
    ZvCluster here;
    here.multicluster = 1;
    here.setMCluster(local);
    local->rel_ref(nullptr);

    // In the second case " west " is stripped and kept because it was named, although "all" leaves
    // that cluster out. "all" then adds home, east and north, the later "east" is a duplicate, and
    // "-u" ends the list. With a null cluster "all" adds nothing, while plain names are still
    // taken.
    struct Case {
        std::vector<std::string> words;
        ZvCluster* cluster;
        std::vector<std::string> names;
        std::string left;  // the word left under the cursor ("" the end)
    } cases[] = {
        {{"all"}, &here, {"home", "east", "north"}, ""},
        {{" west ", "all", "east", "-u", "x"}, &here, {"west", "home", "east", "north"}, "-u"},
        {{"all"}, nullptr, {}, ""},
        {{"c1", "c2", "c1"}, nullptr, {"c1", "c2"}, ""},
        {{"-h"}, &here, {}, "-h"},
    };
    for (const Case& c : cases) {
        Words w(c.words);
        char** cur = w.cursor();
        std::vector<string> got;
        GetClusters(&cur, c.cluster, got);
        std::vector<std::string> names;
        for (const string& n : got) names.push_back(n.c_str());
        EXPECT_EQ(names, c.names) << c.words.front();
        EXPECT_EQ(*cur ? std::string(*cur) : std::string(), c.left) << c.words.front();
    }
    // Without multicluster configured "all" adds nothing.
    here.multicluster = 0;
    Words all({"all"});
    char** cur = all.cursor();
    std::vector<string> got;
    GetClusters(&cur, &here, got);
    EXPECT_TRUE(got.empty());
    // Drops the cluster's reference to local, the creator's having been released above.
    here.setMCluster(nullptr);
}

TEST(ClusterLists, AnyIsRefused) {
    Words any({"c1", "any"});
    char** cur = any.cursor();
    std::vector<string> got;
    // The call ends the process, so gtest runs it in a child and compares the exit code and the
    // text on stderr. A valid name before "any" does not prevent the refusal.
    EXPECT_EXIT(GetClusters(&cur, nullptr, got), ::testing::ExitedWithCode(1),
                "The reserved word \"any\" is not a valid value for -X for this command.");
}

// A bad word does not stop the parser: it makes the result -1, yet it is counted. "%jn" twice
// gives count 2 and one 2512-293 message; "%zz" and "%jn" give count 2 and one 2512-296. Words
// without a percent sign are no categories and no errors, so the count is 0.
TEST(CategoryLists, EveryWordGetsAFlagAndEveryBadOneAMessage) {
    std::string err;
    errCapture(&err);
    struct Case {
        std::vector<std::string> words;
        int rc, count;
        int dup, invalid;
    } cases[] = {
        {{"%id", "%o", "%st"}, 0, 3, 0, 0}, {{"%jn", "%jn"}, -1, 2, 1, 0},
        {{"%zz", "%jn"}, -1, 2, 0, 1},      {{"%Xu"}, -1, 1, 0, 1},
        {{"plain", "words"}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // One capture spans all the cases, so the messages of the case before must be cleared.
        err.clear();
        Words w(c.words);
        char** cur = w.cursor();
        std::vector<int> flags;
        int count = -1;
        EXPECT_EQ(GetUserFormatList(&cur, flags, &count, CheckUserFormat), c.rc);
        EXPECT_EQ(count, c.count);
        auto times = [&](const char* id) {
            int k = 0;
            // The search resumes one character after each hit, so every occurrence is counted.
            for (size_t at = err.find(id); at != std::string::npos; at = err.find(id, at + 1)) ++k;
            return k;
        };
        EXPECT_EQ(times("2512-293"), c.dup);
        EXPECT_EQ(times("2512-296"), c.invalid);
    }
    // Forty '%' words: one flag each, the flag array sized to the list.
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i) forty.push_back("%jn");
    Words w(forty);
    char** cur = w.cursor();
    std::vector<int> flags;
    int count = 0;
    // The result is -1 because the same category repeats, but all forty flags are there.
    EXPECT_EQ(GetUserFormatList(&cur, flags, &count, CheckUserFormat), -1);
    EXPECT_EQ(count, 40);
    EXPECT_EQ(flags.size(), 40u);
    errCapture(nullptr);
}

TEST(OptionParser, ListsPercentWordsAndBareWords) {
    std::vector<std::string> argv{"zvrq", "-l", "-f", "%id", "%o", "job.1", "-h", "a", "b", "-W", "-Z"};
    Words w(argv);
    ZvGetOpt o(static_cast<int>(argv.size()), w.cursor(), "DX^j^h^u^c^xdsblr!%f!%wR^W");
    // The check fails and yet uses up no words: the loop below still gets all six results from the
    // start.
    EXPECT_EQ(o.check_valid_optlist(), -1);
    std::vector<std::pair<int, std::vector<std::string>>> got;
    for (int c; (c = o.next()) != -1;) {
        std::vector<std::string> vals;
        char** l = o.list();
        for (char** p = l; p && *p; ++p) vals.push_back(*p);
        // The caller owns the list, so its words are copied into vals before it is freed.
        ZvGetOpt::freelist(l);
        got.emplace_back(c, vals);
    }
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].first, 'l');
    // -f takes only the words with a percent sign. "job.1" therefore ends its list and comes back
    // on its own under '@', while -h takes the plain words "a" and "b".
    EXPECT_EQ(got[1], (std::pair<int, std::vector<std::string>>{'f', {"%id", "%o"}}));
    EXPECT_EQ(got[2], (std::pair<int, std::vector<std::string>>{'@', {"job.1"}}));
    EXPECT_EQ(got[3], (std::pair<int, std::vector<std::string>>{'h', {"a", "b"}}));
    EXPECT_EQ(got[4].first, 'W');
    EXPECT_EQ(got[5].first, ZvGetOpt::kUnknownOption);
}

// Hold flags change the name, code and count class of a step but not its rank, which comes from
// the state alone: state 0 has rank 12 with or without a hold. The count class is 1 for idle, 2
// for starting, 3 for checkpointing, 4 for held and 5 for preempted, and 0 for completed and
// unknown steps.
TEST(StepStates, NamesCodesCountsAndRanks) {
    struct Case {
        int state, flags;
        const char* reason;
        const char* longName;
        const char* code;
        int count, rank;
    } cases[] = {
        {0, 0, "", "Idle", "I", 1, 12},
        {0, ZVQ_USER_HOLD, "", "User Hold", "H", 4, 12},
        {0, ZVQ_SYSTEM_HOLD | ZVQ_MOVE_HOLD, "", "System Hold (MoveJob)", "S", 4, 12},
        {15, ZVQ_USER_HOLD | ZVQ_MOVE_HOLD, "", "User & System Hold (Move Job)", "HS", 4, 11},
        {17, 0, "", "Hold", "H", 4, 10},
        {17, ZVQ_SYSTEM_HOLD, "", "System Hold", "S", 4, 10},
        {3, ZVQ_CKPT_RUNNING, "", "Checkpointing", "CK", 3, 15},
        {2, 0, "", "Starting", "ST", 2, 14},
        {8, 0, "", "Completed", "C", 0, 1},
        {20, 0, "", "Preempted (user-initiated)", "E", 5, 6},
        {21, 0, "why", "Preempt Pending (system-initiated)", "EP", 2, 6},
        {23, 0, "", "Unknown", "?", 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetStepStatus(c.state, c.flags, 1, nullptr, nullptr, c.reason), c.longName) << c.state;
        // Form 1 gives the long name; forms 2, 4 and 8 all give the short code.
        for (int form : {2, 4, 8})
            EXPECT_EQ(GetStepStatus(c.state, c.flags, form, nullptr, nullptr, c.reason), c.code);
        EXPECT_EQ(StepCountClass(c.state, c.flags), c.count) << c.state;
        EXPECT_EQ(StepSortRank(c.state), c.rank) << c.state;
    }
    // A long reason is kept whole (no fixed buffer).
    std::string reason(200, 'r');
    // For state 20 the reason decides the wording: without one the preemption is user-initiated,
    // with one it is system-initiated and the reason is appended. State 21 does not show its
    // reason.
    EXPECT_EQ(GetStepStatus(20, 0, 1, nullptr, nullptr, reason),
              "Preempted (system-initiated-" + reason + ")");
    // The two outputs are optional, as the null pointers above show. For state 1 both are written,
    // active as 1 and idle as 0.
    int active = -1, idle = -1;
    GetStepStatus(1, 0, 2, &active, &idle, "");
    EXPECT_EQ(active, 1);
    EXPECT_EQ(idle, 0);
}

// The domain of the host is dropped, then long parts are cut and marked with '-'.
// "node1.1234567.10@" takes 17 characters, which leaves six of "schedhost1" and the mark. The
// first case still has 29: 18 for the cut host, 9 for the numbers and 2 for "@-".
TEST(StepIdentifiers, ShortenedTo24UnlessWide) {
    struct Case {
        const char* host;
        int job, step;
        const char* schedd;
        int wide;
        const char* id;
    } cases[] = {
        {"abcdefghijklmnopqrstu", 123456, 0, "s1", 0, "abcdefghijklmnopq-.123456.0@-"},
        {"node1", 1234567, 10, "schedhost1", 0, "node1.1234567.10@schedh-"},
        {"node1.example.org", 5, 0, "s", 0, "node1.5.0@s"},
        {"abcdefghijklmnopqrstuvwxyz", 1, 0, "s", 0, "abcdefghijklmnopq-.1.0@s"},
        {"node1", 1234567, 10, "schedhost1", 1, "node1.1234567.10@schedhost1"},
    };
    for (const Case& c : cases) {
        W_option = c.wide;
        ZVQ_JOB j;
        j.schedd_host = c.schedd;
        ZVQ_STEP s;
        s.job = &j;
        s.host = c.host;
        s.job_number = c.job;
        s.step_number = c.step;
        EXPECT_EQ(CreateIdString(s), c.id);
    }
    // W_option is global, so it is set back for the tests that follow.
    W_option = 0;
    // The Id column (width 24) cuts the shortened identifier.
    DISPLAY_RECORD r;
    set_disp_rec(r, "Id", 0, 0, 24);
    std::string cell;
    print_with_width(cell, r, "abcdefghijklmnopq-.123456.0@-", 0);
    EXPECT_EQ(cell, "abcdefghijklmnopq-.12345");
}

}  // namespace
