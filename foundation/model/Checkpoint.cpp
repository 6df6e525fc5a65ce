/*
 * Moves checkpoint orders and updates through a stream, turns their codes into text and picks the
 * newer of two checkpoint files. Each route() chains its fields with &&, so the first field that
 * fails ends the call with 0 and the later ones are left untouched. Both ends depend on the same
 * field order, so a change to a chain has to be made on both sides.
 */
#include "model/Checkpoint.h"

#include <sys/stat.h>

#include "stream/ZvStream.h"

namespace {
int routeLimit(ZvStream& s, CkptLimit& l) {
    return s.route(l.resource) && s.route(l.hard) && s.route(l.soft);
}
}  // namespace

int CkptParms::route(ZvStream& s) {
    if (!(s.route(command_type) && s.route(step_id) && s.route(origin_host) && s.route(int1) &&
          s.route(limit_override) && routeLimit(s, limit) && s.route(ckpt_type) && s.route(second_flag) &&
          s.route(requester_port) && s.route(user_name) && s.route(kavrel)))
        return 0;
    // When decoding, this word comes from the peer. A value such as 2 is refused here, before the
    // fields that depend on it are read; 0 ends the record successfully.
    if (kavrel != 0 && kavrel != 1) return 0;
    if (!kavrel) return 1;
    return s.route(kavrel_job_id) && s.route(ckpt_file) && s.route(limit_mark) && routeLimit(s, step_limit) &&
                   s.route(cred_uid) && s.route(cred_user)
               ? 1
               : 0;
}

const char* CkptParms::typeName(int type) {
    switch (type) {
        case CKPT:
            return "CHECKPOINT";
        case CKPT_CANCEL:
            return "CHECKPOINT_AND_CANCEL";
        case CKPT_HOLD:
            return "CHECKPOINT_AND_HOLD";
        case CKPT_FLUSH:
            return "CHECKPOINT_AND_FLUSH";
        case CKPT_ABORT:
            return "ABORT_CHECKPOINT";
        default:
            return "UNKNOWN";
    }
}

int CkptUpdateData::route(ZvStream& s) {
    return s.route(step_id) && s.route(event) && s.route(event_value) && s.route(result) &&
                   s.route(wall_used) && s.route(text) && s.route(reply_wanted)
               ? 1
               : 0;
}

const char* CkptUpdateData::eventName(int event) {
    switch (event) {
        case REQUEST:
            return "REQUEST";
        case STARTED:
            return "START";
        case FAILED_END:
            return "FAILED";
        case ENDED:
            return "END";
        case START_FAILED:
            return "START_FAILED";
        default:
            return "UNKNOWN";
    }
}

int getKavrelCkptTag(const string& base) {
    struct stat st[2];
    bool there[2];
    for (int i = 0; i < 2; ++i) {
        string f = base + "/ckpt_" + (i == 0 ? "0" : "1");
        // A stat that fails for whatever reason counts as a missing file.
        there[i] = ::stat(f.c_str(), &st[i]) == 0;
    }
    if (!there[0] && !there[1]) return -1;
    if (there[0] != there[1]) return there[0] ? 0 : 1;
    // Both files exist here, so both stat records are filled. Seconds decide first, then
    // nanoseconds: 100 s + 5 ns against 100 s + 7 ns gives 1, and equal times give 0.
    const struct timespec &a = st[0].st_mtim, &b = st[1].st_mtim;
    bool oneNewer = b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec > a.tv_nsec);
    return oneNewer ? 1 : 0;
}
