// zvcheckpriv: its answers for files the user may and may not open (run as a test
// user on real files) and its retries of transient open errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "CheckPriv.h"
#include "test_users.h"
#include "testsupport.h"

namespace {

const std::string kProgram = std::string(ZV_BUILD_DIR) + "/helpers/zvcheckpriv/zvcheckpriv";

}  // namespace

// The open call is replaced by a scripted opener and the pause by a counter, so the retry rules of
// open_file run without real faults or waiting. Each case fixes the sequence of outcomes, then
// checks the result, the number of attempts and pauses, and the error handed back.
TEST(CheckPriv, TransientErrorsAreRetriedUpToThirtyAttempts) {
    struct Case {
        const char* name;
        // An attempt takes the front entry, and an attempt made after the list runs out opens. A
        // lasting error therefore needs more entries than tries: 40 EIO against 30 tries, so the
        // failure can only come from the limit.
        std::deque<int> errors;  // errno of each attempt; 0 opens
        int flags;
        // With 0 tries the opener must not be called at all; the result is 0 and the error is
        // still stored as 0.
        int tries;
        int result;
        int attempts;
        int error;
    };
    const Case cases[] = {
        {"opens at once", {0}, O_RDONLY, 30, 1, 1, 0},
        {"EIO that clears", {EIO, EIO, 0}, O_RDONLY, 30, 1, 3, 0},
        {"EINTR and ETIMEDOUT", {EINTR, ETIMEDOUT, 0}, O_RDONLY, 30, 1, 3, 0},
        {"EIO that lasts", std::deque<int>(40, EIO), O_RDONLY, 30, 0, 30, EIO},
        {"clears on the 30th attempt",
         [] {
             // 29 failures and then a success put the opening on attempt 30, the last one allowed.
             // A limit that is off by one would turn this result into 0.
             std::deque<int> d(29, EIO);
             d.push_back(0);
             return d;
         }(),
         O_RDONLY, 30, 1, 30, 0},
        {"other errors are final", {EACCES, 0}, O_RDONLY, 30, 0, 1, EACCES},
        {"no tries", {0}, O_RDONLY, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<int> errors = c.errors;
        int attempts = 0, pauses = 0;
        checkpriv::Opener opener = [&](const char*, int, mode_t) {
            ++attempts;
            int e = errors.empty() ? 0 : errors.front();
            if (!errors.empty()) errors.pop_front();
            // Success hands back a real descriptor, so whatever open_file does with it acts on a
            // valid file and not on an invented number.
            if (e == 0) return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            errno = e;
            return -1;
        };
        // No case expects -1, so a final 0 shows that open_file stored a value itself, on success
        // as well as with no tries.
        int err = -1;
        EXPECT_EQ(checkpriv::open_file(
                      "/d", "/x", c.flags, 0, c.tries, &err, [&] { ++pauses; }, opener),
                  c.result);
        EXPECT_EQ(attempts, c.attempts);
        // Pauses fall between attempts and not after the last: 30 failed attempts give 29 pauses,
        // and an opening at once gives none. The condition keeps the case without attempts from
        // expecting -1.
        EXPECT_EQ(pauses, c.attempts > 0 ? c.attempts - 1 : 0);
        EXPECT_EQ(err, c.error);
    }
}

TEST(CheckPriv, JoinsRelativeNamesToTheDirectory) {
    EXPECT_EQ(checkpriv::joinPath("/d", "f"), "/d/f");
    EXPECT_EQ(checkpriv::joinPath("/d", "sub/f"), "/d/sub/f");
    EXPECT_EQ(checkpriv::joinPath("/d", "/abs/f"), "/abs/f");
    // The joined path fits 4103 characters.
    const std::string dir = "/" + std::string(4000, 'd');
    // The directory has 1 + 4000 characters, the slash adds 1 and the name 101, which makes 4103.
    // One more character in the name gives 4104, and joinPath answers with an empty string instead
    // of a cut path.
    EXPECT_EQ(checkpriv::joinPath(dir, std::string(101, 'f')).size(), 4103u);
    EXPECT_EQ(checkpriv::joinPath(dir, std::string(102, 'f')), "");
}

// The program as the starter runs it: as the job's owner, with the step's
// directory and files.
TEST(CheckPriv, AnswersForTheUsersFiles) {
    // Root is needed to give files to the test user, to keep others for itself and to start the
    // program under the user's id.
    ZV_REQUIRE(::geteuid() == 0, "running the check as a test user needs root");
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    ZV_REQUIRE(::access(kProgram.c_str(), X_OK) == 0, "zvcheckpriv not built");
    const zvtest::TestUser& u = users.owner;
    zvtest::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    // work: the user's directory; locked: root's, readable by all, writable by none.
    const std::string work = tmp.file("work"), locked = tmp.file("locked");
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    // The user must own this directory, because the check creates the output and error files in
    // it.
    ASSERT_EQ(::chown(work.c_str(), u.uid, u.gid), 0);
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    zvtest::writeFile(work + "/in", "input\n");
    ASSERT_EQ(::chown((work + "/in").c_str(), u.uid, u.gid), 0);
    // The directory can be searched by everyone while the file has mode 0600, so the refusal comes
    // from the file itself and not from the path to it.
    zvtest::writeFile(locked + "/secret", "root only\n");
    ::chmod((locked + "/secret").c_str(), 0600);
    // Mode 0644 under root's ownership lets the user read this file but not write it, which makes
    // it fit for the refused error file.
    zvtest::writeFile(locked + "/readonly", "root's\n");
    ::chmod((locked + "/readonly").c_str(), 0644);

    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the program name
        int status;
        std::vector<std::string> created;  // empty files the check leaves behind
    };
    // The status tells which step failed: 255 for the input, 254 for the output, 253 for the error
    // file and 252 for too few arguments. The cases use different output names, since files stay
    // behind in work and one left by an earlier case could otherwise satisfy a later check.
    const Case cases[] = {
        {"all files fine, relative names", {work, "in", "out", "err"}, 0, {work + "/out", work + "/err"}},
        {"absolute names ignore the directory",
         {locked, work + "/in", work + "/o2", work + "/e2"},
         0,
         {work + "/o2", work + "/e2"}},
        {"input missing", {work, "nothere", "out3", "err3"}, 255, {}},
        {"input not readable", {work, locked + "/secret", "out4", "err4"}, 255, {}},
        {"output directory missing", {work, "in", "nodir/out", "err5"}, 254, {}},
        {"output directory not writable", {work, "in", locked + "/out", "err6"}, 254, {}},
        {"output is a directory", {work, "in", locked, "err7"}, 254, {}},
        {"error file not writable; the output stays",
         {work, "in", "out8", locked + "/readonly"},
         253,
         {work + "/out8"}},
        {"-v as the fourth argument", {work, "in", "out9", "-v"}, 0, {}},
        {"-v alone", {"-v"}, 0, {}},
        {"too few arguments", {work, "in"}, 252, {}},
        {"output path longer than the path buffer", {work, "in", std::string(4200, 'o'), "err10"}, 254, {}},
    };
    ::umask(022);
    // Each run writes to its own numbered file, so the text examined below comes from this run
    // alone.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {kProgram};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = tmp.file("run" + std::to_string(n++) + ".out");
        auto child = zvtest::TestUsers::runAs(u, args, {}, out);
        EXPECT_EQ(child->exitCode(), c.status) << zvtest::readFile(out);
        for (const std::string& f : c.created) {
            struct stat st;
            ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_size, 0) << f;
            EXPECT_EQ(st.st_uid, u.uid) << f;
            EXPECT_EQ(st.st_mode & 0777, 0644u) << f;  // 0666 less the umask
        }
        std::string text = zvtest::readFile(out);
        if (c.args.back() == "-v" || c.args.front() == "-v") {
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(text.rfind("zvcheckpriv", 0), 0u) << text;
            EXPECT_NE(text.find(" 212\n"), std::string::npos) << text;
            EXPECT_NE(::access((work + "/out9").c_str(), F_OK), 0) << "-v checks no file";
        } else if (c.status != 0 && c.status != 252) {
            // One line naming the failing path and its error.
            EXPECT_NE(text.find(": "), std::string::npos) << text;
            EXPECT_NE(text.find("("), std::string::npos) << text;
        }
    }
}
