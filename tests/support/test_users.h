// Test users: a job owner, a second user and an administrator, created with useradd
// for the life of the object and removed with userdel afterwards. Names carry the
// test process's pid, so parallel tests never share (or remove) each other's users;
// creating a user that exists already is not an error (idempotent). Needs root.
// runAs starts a program as one of them (setpriv: real and effective ids, the
// user's groups, no PAM), with the environment entries given.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace zvtest {

struct TestUser {
    std::string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

class TestUsers {
public:
    // comment: the GECOS text of each user (long ones test the password look-ups).
    explicit TestUsers(const std::string& comment = std::string());
    ~TestUsers();
    TestUsers(const TestUsers&) = delete;
    TestUsers& operator=(const TestUsers&) = delete;

    // False (with why()) when a user could not be created: not root, no useradd.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    TestUser owner, other, admin;

    // Runs args as the user; output as Child does.
    static std::unique_ptr<Child> runAs(const TestUser& u, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const std::string& out);

private:
    bool make(TestUser& u, const std::string& role, const std::string& comment);
    std::vector<std::string> created_;
    bool ok_ = true;
    std::string why_;
};

}  // namespace zvtest
