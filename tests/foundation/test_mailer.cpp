// ZV_TEST_LABEL_CONCURRENCY
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process/Mailer.h"
#include "testsupport.h"

namespace {

// Composes messages with LocalMailer and checks what arrives through a mail directory, through a
// sendmail command and when neither can work. The directory and the command path are static
// settings and the environment variable belongs to the process, so the fixture clears them before
// and after each test. Delivered text comes back from a file or from message(), and headers() and
// bodyOf() split it at the first blank line for comparison.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    return names;
}

// The header lines of a message (up to the first blank line).
std::vector<std::string> headers(const std::string& msg) {
    // A line counts only if a newline ends it. For "To: a\n\nbody" the first newline is at 5, so
    // pos becomes 6; the next newline is also at 6, which marks the blank line and ends the loop.
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t nl = msg.find('\n', pos);
        if (nl == std::string::npos || nl == pos) break;
        out.push_back(msg.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// A message without a blank line gives the same empty result as one with an empty body.
std::string bodyOf(const std::string& msg) {
    size_t p = msg.find("\n\n");
    return p == std::string::npos ? "" : msg.substr(p + 2);
}

class MailerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("ZORV_MAIL_DIR");
        LocalMailer::setMailDirectory(nullptr);
        // No file is made at this path, so a test that sets no directory fails to send instead of
        // reaching the system's real command.
        LocalMailer::setSendmailPath(tmp.file("no-sendmail").c_str());
    }
    void TearDown() override {
        ::unsetenv("ZORV_MAIL_DIR");
        LocalMailer::setMailDirectory(nullptr);
        LocalMailer::setSendmailPath(nullptr);
    }
    zvtest::TempDir tmp;
};

}  // namespace

TEST_F(MailerTest, DirectoryDeliveryWritesTheWholeMessage) {
    std::string dir = tmp.file("mail");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    LocalMailer::setMailDirectory(dir.c_str());

    LocalMailer m;
    // The trailing blank in the recipients and the newline in the subject must not show up in the
    // headers checked below.
    ASSERT_EQ(m.initialize("root admin2 ", "", "Zorvane Problem\n"), 0);
    m.append_line("%s\n\n", "The node daemon died.");
    // append_line adds no newline of its own: the expected body has the run of x directly after
    // "no core".
    m.append_line("exit %d, %s", 3, "no core");
    std::string big(3000, 'x');
    m.append_line("%s\n", big.c_str());  // longer than the formatting buffer
    m.append_text("last line\n");
    ASSERT_EQ(m.send(), 0);

    auto files = listDir(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::string(m.lastFile().c_str()), files[0]);
    struct stat st;
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string msg = zvtest::readFile(files[0]);
    auto h = headers(msg);
    ASSERT_EQ(h.size(), 3u) << msg;
    EXPECT_EQ(h[0], "To: root, admin2");
    EXPECT_EQ(h[1], "Subject: Zorvane Problem");
    EXPECT_EQ(h[2].rfind("Date: ", 0), 0u);
    EXPECT_EQ(bodyOf(msg), "The node daemon died.\n\nexit 3, no core" + big + "\nlast line\n");

    // A second mail gets a file of its own; the environment setting works too.
    LocalMailer::setMailDirectory(nullptr);
    ::setenv("ZORV_MAIL_DIR", dir.c_str(), 1);
    LocalMailer m2;
    m2.initialize("alice", "", "no line end");
    // The body lacks a final newline, and the delivered text is expected to have gained one.
    m2.append_line("%s", "unterminated");
    ASSERT_EQ(m2.send(), 0);
    files = listDir(dir);
    ASSERT_EQ(files.size(), 2u);
    std::string msg2 = zvtest::readFile(m2.lastFile().c_str());
    EXPECT_EQ(bodyOf(msg2), "unterminated\n");
    EXPECT_EQ(headers(msg2)[0], "To: alice");
}

TEST_F(MailerTest, RecipientsAndSubjectCannotAddHeaders) {
    // Line breaks are treated differently by field. Among recipients they separate, so "Bcc:"
    // turns into one more name on the To line; in the host they vanish together with the blank,
    // giving "hBcc:x"; in the subject a run of them becomes a single space.
    struct Case {
        const char* to;
        const char* host;
        const char* subject;
        const char* toLine;
        const char* subjectLine;
    };
    const Case cases[] = {
        {"alice", "submit.example", "Job done", "To: alice@submit.example", "Subject: Job done"},
        {"alice bob@other,carol", "h1", "s", "To: alice@h1, bob@other, carol@h1", "Subject: s"},
        {"alice\r\nBcc: evil@x", "", "ok", "To: alice, Bcc:, evil@x", "Subject: ok"},
        {"alice", "h\r\nBcc: x", "ok", "To: alice@hBcc:x", "Subject: ok"},
        {"alice", "", "Hi\r\nBcc: evil@x\n\nbody", "To: alice", "Subject: Hi Bcc: evil@x body"},
        {"al\x01ice", "", "tab\there\x7f", "To: alice", "Subject: tab here"},
    };
    for (const auto& c : cases) {
        LocalMailer m;
        ASSERT_EQ(m.initialize(c.to, c.host, c.subject), 0) << c.to;
        m.append_text("body\n");
        std::string msg = m.message().c_str();
        auto h = headers(msg);
        // To, Subject and Date make three, so a line break that got through would show up as a
        // fourth header.
        ASSERT_EQ(h.size(), 3u) << msg;
        EXPECT_EQ(h[0], c.toLine);
        EXPECT_EQ(h[1], c.subjectLine);
        EXPECT_EQ(bodyOf(msg), "body\n");
    }
    // A list of nothing but separators holds no recipient, and the mailer must then refuse to send
    // as well.
    LocalMailer none;
    EXPECT_EQ(none.initialize(" , \n", "h", "s"), -1);
    EXPECT_LT(none.send(), 0);
}

TEST_F(MailerTest, SendmailCommandGetsTheMessageOnStdin) {
    std::string script = tmp.file("sendmail");
    std::string argvFile = tmp.file("argv"), stdinFile = tmp.file("stdin");
    // The script records its own path and each argument followed by "|", then copies its input to
    // a file, so both halves of the call can be checked.
    zvtest::writeFile(script, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + argvFile + "'\ncat > '" +
                                  stdinFile + "'\nexit 0\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    LocalMailer::setSendmailPath(script.c_str());

    LocalMailer m;
    m.initialize("user1", "node7", "Job 12 completed");
    std::string big(300000, 'y');  // more than a socket buffer
    m.append_line("%s\n", big.c_str());
    ASSERT_EQ(m.send(), 0);
    // With -t sendmail takes the recipients from the message headers, and -oi keeps a line with a
    // single dot from ending the input.
    EXPECT_EQ(zvtest::readFile(argvFile), script + "|-oi|-t|");
    std::string got = zvtest::readFile(stdinFile);
    auto h = headers(got);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0], "To: user1@node7");
    EXPECT_EQ(h[1], "Subject: Job 12 completed");
    EXPECT_EQ(bodyOf(got), big + "\n");

    // A failing command is a failed send.
    zvtest::writeFile(script, "#!/bin/sh\ncat > /dev/null\nexit 75\n");
    // The script reads all of its input first, so only its exit status can make this send fail.
    // The same mailer is sent again, with its message still in place.
    EXPECT_LT(m.send(), 0);
    // So is a command that exits without reading a message larger than any
    // socket buffer.
    zvtest::writeFile(script, "#!/bin/sh\nexit 0\n");
    // This adds 8,388,608 bytes. The command reports success, so the failure has to come from the
    // part of the message that could not be written.
    m.append_text(std::string(8 << 20, 'z').c_str());
    EXPECT_LT(m.send(), 0);
}

TEST_F(MailerTest, NoDeliveryAvailableFails) {
    LocalMailer m;
    m.initialize("root", "", "Zorvane Problem");
    m.append_line("%s\n", "text");
    EXPECT_LT(m.send(), 0);  // the configured command does not exist

    // A directory that is set but does not exist must fail too.
    LocalMailer::setMailDirectory(tmp.file("missing-dir").c_str());
    EXPECT_LT(m.send(), 0);
}
