// Credential: the identity a job runs under (user, uid, gid, group, home, groups).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/UserDb.h"
#include "model/ModelRoute.h"
#include "route/Context.h"

class GetDceProcess;
class Step;

class Credential : public Context {
public:
    Credential() = default;
    ~Credential() override = default;

    int sub_type() const override { return ZV_CREDENTIAL; }
    string type_name() const override { return string("Credential"); }

    int encode(ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }

    // Flag bit: the owner's credentials are fetched on the step's behalf by a
    // credential-fetch process, which the scheduler starts when a node asks for them.
    enum { CRED_FETCH_PROCESS = 0x10 };
    int wantsFetchProcess() const { return (flags & CRED_FETCH_PROCESS) != 0; }
    // Starts the credential-fetch process of step for this credential's user (as
    // GetDceProcess::start: run as the user, by the configured program's full path,
    // no shell). Null when none could be started; else one reference is the caller's.
    GetDceProcess* startProxy(Step* step) const;

    // 1 when the uid is 0.
    int isPrivileged() const { return uid == 0; }
    // 1 when uid matches.
    int verifyUid(int u) const { return uid == u; }

    // ---- Identity on this machine (not routed) ----
    // Failure codes of the identity operations (errorMsg gives their text).
    enum {
        CRED_OK = 0,
        CRED_NO_USER = 1,         // the user is unknown here
        CRED_UID_MISMATCH = 2,    // this machine's uid or gid differs from the credential's
        CRED_NOT_PREPARED = 3,    // initGroupList did not run (or failed)
        CRED_SETGROUPS = 4,       // setgroups failed
        CRED_SETGID = 5,          // the group id could not be set
        CRED_SETUID = 6,          // the user id could not be set
        CRED_ROOT_KEPT = 7,       // root could be regained after the switch
        CRED_NOT_SWITCHED = 8,    // unsetUserEuid without setUserEuid
        CRED_DEFAULT_LIMITS = 25  // setLimitCredentials: no limits for the user, unlimited defaults
    };
    // In the parent, before any switch: looks the user up on this machine, checks
    // that its uid and gid are the credential's and keeps its password entry and
    // groups (from this machine's group database, not the routed list) for the
    // switches. 0 or CRED_NO_USER / CRED_UID_MISMATCH. Not async-signal-safe.
    int initGroupList();
    // 1 once initGroupList succeeded.
    int identityReady() const { return login_ready_; }
    // The login data kept by initGroupList (for zvsetpenv).
    const ZvLogin& login() const;
    // 1 when gid is the user's primary group or one of its groups here.
    int verifyGid(int g) const;

    // The switches below are raw system calls on the calling thread (in a forked
    // child: the process), async-signal-safe, and answer 0 or a CRED_ code; the
    // errno of the failing call is kept (lastErrno). They need initGroupList first.
    //
    // Effective identity of the calling thread: the user's groups, effective gid and
    // effective uid; the real and saved ids stay, so unsetUserEuid goes back to the
    // ids (and groups) the thread had before. Not nested.
    int setUserEuid();
    int unsetUserEuid();
    // Real, effective and saved gid to the user's (as setregid does).
    int setUserRgidEgid();
    // Real, effective and saved uid to the user's (as setreuid does): root is gone.
    int setUserRuidEuid();
    // The user's supplementary groups (primary first).
    int setGroups();
    // Real, effective and saved gid and uid to the user's, for good: afterwards root
    // cannot be regained (checked, CRED_ROOT_KEPT). flags: the callers' role bits
    // (0x100 user programs, 0x1c0 tasks); the switch is the same for every value.
    int setProcessCredentials(int flags);
    // Applies the user's own default limits. This system keeps no per-user limits,
    // so it answers CRED_DEFAULT_LIMITS (the caller goes on with unlimited defaults).
    int setLimitCredentials();
    // errno of the last failed switch.
    int lastErrno() const { return last_errno_; }
    // "<program>: <what failed> for user <name> (uid <n>): <errno text>". errorText
    // writes the same into buf (always terminated, async-signal-safe: no allocation,
    // no locale) and answers its length.
    string errorMsg(int code, const char* program) const;
    // Text for the user's mail about the identity the job runs with here, empty
    // when there is nothing to tell: the groups of the routed list that the user
    // does not have on this machine (the job runs without them). Needs
    // initGroupList (empty before).
    string mailMsg(const char* program) const;
    // After setUserEuid: 1 when the calling thread runs with the user's identity (the
    // effective uid is the credential's, never root); else 0 with the reason in text.
    int authorized(string& text) const;
    // Sets the user's credentials beyond the identity. This system has none (no
    // tokens or tickets travel with a job), so there is nothing to set: 0.
    int setCredentials() { return CRED_OK; }
    size_t errorText(int code, const char* program, char* buf, size_t size) const;

    string user_name;
    int uid = -1;
    int gid = -1;
    string group_name;
    string home_dir;
    std::vector<int> groups;
    int flags = 0;

    static const zv::ModelField<Credential> fields[];
    static const size_t field_count;

private:
    // The login data and what setUserEuid replaced: made by initGroupList, so that a
    // credential kept with a queued job carries none of it.
    struct Identity {
        ZvLogin login;
        uid_t saved_euid = 0;
        gid_t saved_egid = 0;
        int saved_ngroups = -1;
        // Filled only while switched.
        std::vector<gid_t> saved_groups;
    };
    std::unique_ptr<Identity> identity_;
    int login_ready_ = 0;
    int last_errno_ = 0;
    int switched_ = 0;
};
