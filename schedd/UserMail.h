// Mail to job owners: whether a step's notification setting asks for a mail, and
// the builders of the four bodies (completion, non-restartable completion, not
// runnable, maximum rejections). The builders only append text to the mailer; the
// caller addresses and sends it (ScheddJobControl::sendMail). Every text comes from
// catalogue set 20. Called with the step's write lock held; only the step's
// messages lock is taken inside.
#pragma once

#include "base/zvstring.h"

class Mailer;
class ScheddStep;

namespace usermail {

// The notification setting of the step variables.
enum Notification {
    NOTIFY_ALWAYS = 0,
    NOTIFY_ERROR = 1,
    NOTIFY_START = 2,
    NOTIFY_NEVER = 3,
    NOTIFY_COMPLETE = 4
};

// Whether a mail of kind (JobControl::MailId) for the state goes out under the
// notification setting; completionCode is the wait status, errorSeen whether a
// machine status of the step carries a message above level 1.
bool wanted(int notification, int kind, int state, int completionCode, bool errorSeen);

// A machine status of the step with a message level above 1.
bool errorSeen(ScheddStep* e);

// "%25s %3d %02d:%02d:%02d\n": the label, days, hours, minutes and seconds.
void formatTime(Mailer& m, const char* label, long long seconds);

// The completion body. state: the state the mail is for (the step itself may still
// be in its pending state); extra: a line shown when the step has no machines.
void jobCompletion(ScheddStep* e, Mailer& m, const string* extra, int state);
// The non-restartable note under the step's first machine (a status is made for it
// when it has none), then the completion body.
void completeNonrestartable(ScheddStep* e, Mailer& m, int state);
void jobNotRunnable(ScheddStep* e, Mailer& m);
// holdSetting: the scheduler's hold type for rejected steps (1 system hold).
void jobMaxRejects(ScheddStep* e, Mailer& m, int state, int holdSetting);

// The local time as ctime_r writes it (with its line end).
string timeText(long long when);

}  // namespace usermail
