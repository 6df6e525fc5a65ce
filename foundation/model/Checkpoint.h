// Checkpoint orders (CkptOrder 94) and checkpoint updates (CkptUpdate 93) as the
// scheduler, the node daemon, the starter and the master exchange them. Both
// records travel as plain XDR fields in a fixed order (route() encodes or decodes
// by the stream's direction); a record that does not decode is refused whole.
//
// Order: command kind, step id, origin host, two integers (the second is the limit
// override), the checkpoint time limit (resource, hard, soft), checkpoint type,
// second flag, requester port, user name, then a KavRel presence word and, when it
// is 1, the KavRel job id, the checkpoint file, the limit mark, the step's own
// limit (hard, soft) and the credential (uid, user name).
// Update: step id, event, event value, result, wall-clock seconds used, text,
// reply wanted.
#pragma once

#include "base/zvstring.h"

class ZvStream;

struct CkptLimit {
    int resource = 19;
    long long hard = -1, soft = -1;
};

struct CkptParms {
    // Command kinds.
    enum Kind { KIND_USER = 0, KIND_SCHEDD = 2, KIND_STARTD = 3 };
    // Checkpoint types.
    enum Type { CKPT = 1, CKPT_CANCEL = 2, CKPT_HOLD = 3, CKPT_FLUSH = 5, CKPT_ABORT = 6 };

    int command_type = KIND_USER;
    string step_id;
    string origin_host;
    int int1 = -1;
    int limit_override = 0;
    CkptLimit limit;
    int ckpt_type = CKPT;
    int second_flag = 1;
    int requester_port = -1;
    string user_name;
    // The KavRel part (the node daemon's order to a master).
    int kavrel = 0;
    string kavrel_job_id;
    string ckpt_file;
    int limit_mark = 0;
    CkptLimit step_limit;
    int cred_uid = -1;
    string cred_user;

    // 1 when every field went through.
    int route(ZvStream& s);
    static const char* typeName(int type);
};

struct CkptUpdateData {
    enum Event { REQUEST = 0, STARTED = 1, FAILED_END = 2, ENDED = 3, START_FAILED = 4 };
    // An end update with this result is relayed to the step's starter (result -1).
    static constexpr int kRelayMarker = 1035181;

    string step_id;
    int event = REQUEST;
    int event_value = 0;
    int result = 0;
    int wall_used = 0;
    string text;
    // The sender reads one int after the record (a request always does).
    int reply_wanted = 0;

    int route(ZvStream& s);
    // The sender waits for one int after this update.
    bool answered() const { return event == REQUEST || reply_wanted != 0; }
    static const char* eventName(int event);
};

// The newer of the two checkpoint files under base ("ckpt_0", "ckpt_1"): 0 or 1,
// -1 when neither exists. A new checkpoint goes to the other one.
int getKavrelCkptTag(const string& base);
