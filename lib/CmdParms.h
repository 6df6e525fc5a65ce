// Parameters of the administration commands as they travel to a daemon: CmdParms is
// the common part (who asked), CtlParms the control request of the daemon control
// program (code, classes, capture event). Reference counted: get_ref/rel_ref from
// any thread, the last release deletes.
//
// Wire form of CtlParms (XDR): int control code, string user name, int user id,
// int class count (at most kMaxClasses), that many strings, string event name.
#pragma once

#include <atomic>
#include <vector>

#include "base/zvstring.h"

class ZvStream;

class CmdParms {
public:
    explicit CmdParms(int type = 0) : type_(type) {}
    virtual ~CmdParms() = default;
    CmdParms(const CmdParms&) = delete;
    CmdParms& operator=(const CmdParms&) = delete;

    int get_ref(const char* tag = nullptr);
    int rel_ref(const char* tag = nullptr);
    int display_ref() const { return refs_.load(); }
    int type() const { return type_; }

    // Encodes or decodes by the stream's direction; 1 success, 0 failure.
    virtual int route(ZvStream& s);

    // The user's name and id as the requester wrote them. Receivers never trust
    // them for permission: they check the connection's authenticated uid.
    string user_name;
    int user_id = -1;

private:
    int type_;
    std::atomic<int> refs_{0};
};

class CtlParms : public CmdParms {
public:
    static constexpr int kMaxClasses = 1024;
    CtlParms() : CmdParms(0) {}
    int route(ZvStream& s) override;

    int control_code = 0;
    std::vector<string> class_names;
    string event_name;
};
