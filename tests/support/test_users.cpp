/*
 * Makes three accounts on the running system with useradd, reads their ids back from the passwd
 * database and deletes them with userdel on destruction. The constructor works through them in
 * turn and stops at the first that fails, with the reason in why_; names that reached created_ by
 * then are still deleted. runAs needs a TestUser whose ids have been filled in.
 */
#include "test_users.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

namespace zvtest {

namespace {
bool lookUp(const std::string& name, TestUser& u) {
    // getpwnam answers from static storage that a later call may overwrite, so the ids are copied
    // out at once.
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return false;
    u.name = name;
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    return true;
}

int run(const std::vector<std::string>& args) {
    Child c(args, {}, "/dev/null");
    return c.exitCode();
}
}  // namespace

TestUsers::TestUsers(const std::string& comment) {
    if (::geteuid() != 0) {
        ok_ = false;
        why_ = "test users need root";
        return;
    }
    ok_ = make(owner, "o", comment) && make(other, "u", comment) && make(admin, "a", comment);
}

TestUsers::~TestUsers() {
    for (const std::string& n : created_) run({"/usr/sbin/userdel", "-f", n});
}

bool TestUsers::make(TestUser& u, const std::string& role, const std::string& comment) {
    // Process 1234 gets zvto1234, zvtu1234 and zvta1234.
    std::string name = "zvt" + role + std::to_string(::getpid());
    // One left by an earlier process of this pid is stale: taken over and removed.
    if (lookUp(name, u)) {
        created_.push_back(name);
        return true;
    }
    std::vector<std::string> args = {"/usr/sbin/useradd", "-M", "-N", "-g", "users", "-s", "/bin/sh"};
    if (!comment.empty()) {
        args.push_back("-c");
        args.push_back(comment);
    }
    args.push_back(name);
    int rc = run(args);
    // 9: the name exists (another thread or a previous run got there first).
    if ((rc == 0 || rc == 9) && lookUp(name, u)) {
        created_.push_back(name);
        return true;
    }
    why_ = "useradd " + name + " failed with " + std::to_string(rc);
    return false;
}

std::unique_ptr<Child> TestUsers::runAs(const TestUser& u, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const std::string& out) {
    // The -- ends setpriv's own options, so those in args are left to the program.
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                     "--regid=" + std::to_string(u.gid), "--init-groups", "--"};
    full.insert(full.end(), args.begin(), args.end());
    return std::make_unique<Child>(full, env, out);
}

}  // namespace zvtest
