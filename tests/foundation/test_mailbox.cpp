// Delivery into the recipients' own mailboxes: the mailbox is created for the
// recipient (owner, mode 0600) and appended to, and a mailbox that is a link, has
// another owner or a second name, or a recipient that is no local user, gets
// nothing, leaving what is there untouched. Runs as root with test users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "process/Mailer.h"
#include "test_users.h"
#include "testsupport.h"

namespace {

// Sends mail through LocalMailer as root and inspects the mailbox files that result in a temporary
// directory. The fixture points LocalMailer's static mailbox directory at that place, so TearDown
// has to put it back with nullptr or later tests would inherit it. mail() composes and sends one
// message with a fresh mailer, and box() gives the path at which the tests look for the result.
// One test reads back two deliveries; the other plants an obstacle at the path and expects a
// negative result and unchanged files.
class Mailbox : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "mailbox delivery to other users needs root");
        ZV_REQUIRE(users.ok(), users.why());
        boxes = tmp.file("mail");
        // The umask cuts the mode given to mkdir, so the chmod that follows is what makes the
        // directory world-writable and sticky.
        ASSERT_EQ(::mkdir(boxes.c_str(), 01777), 0);
        ::chmod(boxes.c_str(), 01777);
        LocalMailer::setMailboxDirectory(boxes.c_str());
    }
    void TearDown() override { LocalMailer::setMailboxDirectory(nullptr); }
    int mail(const std::string& to, const std::string& body) {
        LocalMailer m;
        m.initialize(to.c_str(), "somehost", "subject");
        m.append_text(body.c_str());
        return m.send();
    }
    std::string box(const zvtest::TestUser& u) { return boxes + "/" + u.name; }

    zvtest::TestUsers users;
    zvtest::TempDir tmp;
    std::string boxes;
};

TEST_F(Mailbox, CreatedForTheRecipientAndAppended) {
    ASSERT_EQ(mail(users.owner.name, "first\nFrom here on\n"), 0);
    // The host part does not lead elsewhere: this entry must land in the same file as the first.
    ASSERT_EQ(mail(users.owner.name + "@elsewhere", "second\n"), 0);
    struct stat st;
    ASSERT_EQ(::lstat(box(users.owner).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, users.owner.uid);
    EXPECT_EQ(st.st_gid, users.owner.gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = zvtest::readFile(box(users.owner));
    // The first entry starts at offset 0 with no newline before it, so this search finds the
    // second one. Searching again from second + 1 must find nothing, which proves there are
    // exactly two.
    size_t second = text.find("\nFrom zorvane ");
    EXPECT_NE(second, std::string::npos) << text;  // the second entry
    EXPECT_EQ(text.find("\nFrom zorvane ", second + 1), std::string::npos) << text;
    EXPECT_EQ(text.rfind("From zorvane ", 0), 0u) << text;
    // A body line starting with "From " would read as the start of a new entry, so it has to be
    // stored with ">" in front.
    EXPECT_NE(text.find("first\n>From here on\n"), std::string::npos) << text;
    EXPECT_LT(text.find("first"), text.find("second"));
}

TEST_F(Mailbox, UnsafeMailboxesAndUnknownUsersGetNothing) {
    std::string victim = tmp.file("victim");
    // In the last case the recipient joined to the mailbox directory would name the victim file
    // itself.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> prepare;
        const char* to = nullptr;  // null: users.other
    } cases[] = {
        {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
         nullptr},
        {"a file of another user",
         [&](const std::string& p) {
             zvtest::writeFile(p, "kept\n");
             ASSERT_EQ(::chown(p.c_str(), users.owner.uid, users.owner.gid), 0);
         },
         nullptr},
        {"a second name of another file",
         [&](const std::string& p) {
             ASSERT_EQ(::chown(victim.c_str(), users.other.uid, users.other.gid), 0);
             ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0);
         },
         nullptr},
        {"a directory", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, nullptr},
        {"no local user", [](const std::string&) {}, "no-such-user-zv"},
        {"a path", [](const std::string&) {}, "../victim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The victim is restored each round because the hard link case gives it to another owner.
        zvtest::writeFile(victim, "kept\n");
        ::chown(victim.c_str(), 0, 0);
        std::string p = box(users.other);
        std::string rm = "rm -rf '" + p + "'";
        ASSERT_EQ(std::system(rm.c_str()), 0);
        c.prepare(p);
        EXPECT_LT(mail(c.to ? c.to : users.other.name, "secret\n"), 0);
        EXPECT_EQ(zvtest::readFile(victim), "kept\n");
        struct stat st;
        // lstat does not follow a link, so the planted symlink and the directory skip this check.
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(zvtest::readFile(p), "kept\n");
        }
    }
}

}  // namespace
