/*
 * Builds the bodies of the mails about a job step and decides whether a notification setting asks
 * for one. Each builder starts with the shared header, then appends catalogue texts, times and
 * machine messages to the mailer in the order the reader will see them. The non-restartable
 * builder first leaves its note where the completion builder will find it, then hands over to that
 * builder. Building is not read-only: the completion body can clear the step's messages, and the
 * non-restartable one can add a machine status.
 */
#include "UserMail.h"

#include <ctime>

#include "EntryQuestions.h"
#include "base/dprintf.h"
#include "model/Job.h"
#include "model/Node.h"
#include "process/Mailer.h"

namespace usermail {

namespace {

// A catalogue text of set 20, formatted.
template <class... A>
string text20(int number, const char* deflt, A... args) {
    return dprintfToBuf(20, number, deflt, args...);
}

// The finished text goes in as an argument, never as the format, so a percent sign in a job's
// arguments or path is mailed as it stands.
void add(Mailer& m, const string& t) { m.append_line("%s", t.c_str()); }

// Usage of the step summed over every dispatch on every machine, in seconds.
struct Seconds {
    long long stepUser = 0, stepSystem = 0, starterUser = 0, starterSystem = 0;
};

// The division to whole seconds comes after the summing, so fractions of single dispatches still
// count: two dispatches of 600000 units each give 1 second, not 0.
Seconds usageOf(Step* s) {
    DispatchUsage total;
    for (Node* n : s->nodes())
        for (MachineUsage* mu : n->machineUsages())
            for (DispatchUsage* du : mu->dispatch_usages) total.update_usage(*du);
    Seconds out;
    out.stepUser = total.step_utime / 1000000;
    out.stepSystem = total.step_stime / 1000000;
    out.starterUser = total.starter_utime / 1000000;
    out.starterSystem = total.starter_stime / 1000000;
    return out;
}

// The step header with the master task's executable and arguments; without a
// master task the interactive header (when interactive is given) or nothing.
void header(ScheddStep* e, Mailer& m, const char* stepWord, bool interactive) {
    Task* t = e->step->masterTask();
    if (t && t->taskVars()) {
        add(m, text20(1, stepWord, e->stepId.c_str()));
        add(m, text20(10, "\tExecutable: %s\n", t->taskVars()->executable.c_str()));
        add(m, text20(11, "\tExecutable arguments: %s\n", t->taskVars()->arguments.c_str()));
    } else if (interactive) {
        add(m, text20(44, "\nInteractive Zorvane Job Step: %s\n", e->stepId.c_str()));
    }
}

// Answers 0 when the entry has no job.
long long submitTime(ScheddStep* e) {
    Job* j = zv::jobOf(e);
    return j ? j->queue_date_ : 0;
}

}  // namespace

bool wanted(int notification, int kind, int state, int completionCode, bool errorSeen) {
    switch (notification) {
        case NOTIFY_ALWAYS:
            return true;
        case NOTIFY_ERROR:
            if (kind == 0 || kind == 3) return true;
            // The low seven bits of a wait status hold the signal that ended the process. A step
            // killed by signal 9 gives 9 here and is mailed; one that exited with code 1 has
            // status 0x0100, gives 0, and is mailed only if errorSeen is set.
            if (state == 8 && (completionCode & 0x7f) != 0) return true;
            if (state == 13) return true;
            return errorSeen;
        case NOTIFY_COMPLETE:
            if (kind == 0 || kind == 3 || state == 8 || state == 13) return true;
            return errorSeen;
        // NOTIFY_START ends here together with NOTIFY_NEVER and unknown values: no kind or state
        // brings a mail for them.
        default:
            return false;
    }
}

bool errorSeen(ScheddStep* e) {
    for (ZvMachine* m : e->step->machines())
        if (Status* st = e->step->getStatus(m))
            if (st->msg_level_ > 1) return true;
    return false;
}

// Splits by successive remainders: 93784 seconds are 1 day and 7384 seconds, shown as 1 02:03:04.
// The casts are needed because the %d fields of a variable argument list take int.
void formatTime(Mailer& m, const char* label, long long seconds) {
    long long s = seconds;
    long long days = s / 86400, rest = s % 86400;
    m.append_line("%25s %3d %02d:%02d:%02d\n", label, static_cast<int>(days), static_cast<int>(rest / 3600),
                  static_cast<int>((rest % 3600) / 60), static_cast<int>((rest % 3600) % 60));
}

// The line end stays in the text, which is why formats such as "Submitted at: %s" have none of
// their own. A failed conversion still gives a line end, so the next text starts on a new line.
string timeText(long long when) {
    time_t t = static_cast<time_t>(when);
    char buf[64];
    if (!::ctime_r(&t, buf)) return string("\n");
    return string(buf);
}

void jobCompletion(ScheddStep* e, Mailer& m, const string* extra, int state) {
    ZmStep* s = e->step;
    header(e, m, "\nZorvane Job Step: %s\n", true);
    std::vector<ZvMachine*> machines = s->machines();
    for (ZvMachine* mach : machines) {
        Status* st = s->getStatus(mach);
        // Machines with nothing to report get no heading.
        if (!st || st->messages().empty()) continue;
        add(m, text20(29, "\tState for machine: %s\n", mach->name().c_str()));
        for (const string& msg : st->messages()) m.append_line("\t%s\n", msg.c_str());
    }
    if (machines.empty() && extra) m.append_line("\t%s\n", extra->c_str());
    add(m, text20(30, "This job step was dispatched to run %d time(s).\n", s->start_count_));
    add(m, text20(31, "This job step was rejected by Starter %d time(s).\n", e->rejectCount));
    long long submitted = submitTime(e);
    add(m, text20(13, "Submitted at: %s", timeText(submitted).c_str()));
    if (s->start_time_ != 0) add(m, text20(14, "Started at: %s", timeText(s->start_time_).c_str()));
    // In this state the step's messages hold the text that names who canceled it. They are cleared
    // once used, so they must be read before this point by anything else that needs them.
    if (s->state() == Step::REMOVE_PENDING) {
        string who = s->getMessages();
        add(m, text20(47, "The job step was canceled by %s at: %s\n", who.c_str(),
                      timeText(s->completion_date_).c_str()));
        s->clearMessages();
    }
    if (s->completion_date_ != 0) {
        // Either the state passed in or the step's own is enough, since the step may not have
        // reached the state the mail is for.
        if (state == Step::COMPLETED || s->state() == Step::COMPLETED)
            add(m, text20(15, "Completed at: %s", timeText(s->completion_date_).c_str()));
        else
            add(m, text20(16, "Exited at: %s", timeText(s->completion_date_).c_str()));
        // Counted from submission, not from the start, so waiting time is included: submitted at
        // 1000, started at 4000 and completed at 4600 gives 3600 seconds, 0 01:00:00.
        formatTime(m, text20(17, "Real Time:").c_str(), s->completion_date_ - submitted);
    }
    Seconds u = usageOf(s);
    formatTime(m, text20(18, "Job Step User Time:").c_str(), u.stepUser);
    formatTime(m, text20(19, "Job Step System Time:").c_str(), u.stepSystem);
    // Adds the seconds already cut to whole numbers, so the total agrees with the two lines above
    // it: 1.6 and 1.6 seconds show as 1, 1 and 2.
    formatTime(m, text20(20, "Total Job Step Time:").c_str(), u.stepUser + u.stepSystem);
    m.append_line("\n");
    formatTime(m, text20(21, "Starter User Time:").c_str(), u.starterUser);
    formatTime(m, text20(22, "Starter System Time:").c_str(), u.starterSystem);
    formatTime(m, text20(23, "Total Starter Time:").c_str(), u.starterUser + u.starterSystem);
    m.append_line("\n");
}

// With no first machine there is no status to carry the note, so it is passed as the extra line,
// which jobCompletion prints only for a step without machines.
void completeNonrestartable(ScheddStep* e, Mailer& m, int state) {
    static const char* const kNote = "Non restartable completion state.";
    ZmStep* s = e->step;
    ZvMachine* first = s->getFirstMachine();
    if (!first) {
        string note(kNote);
        jobCompletion(e, m, &note, state);
        return;
    }
    Status* st = nullptr;
    MachineStatusList::cursor_t c = nullptr;
    // The cursor is wanted for the association behind it: a missing status can be put in place
    // there, which a plain lookup of the status would not allow.
    if (s->machineList().find(first, c)) {
        auto* a = static_cast<MachineStatusList::AttributedAssociation*>(c->item);
        if (!a->attribute) {
            // A new status for the first machine, carrying the step's completion code.
            a->attribute = new Status();
            // The association keeps this pointer after the method returns, so the new status gets
            // a reference here.
            a->attribute->get_ref("usermail::completeNonrestartable");
            a->attribute->exitStatus(s->completion_code_);
        }
        st = a->attribute;
    }
    // Must come before jobCompletion, which reads the machine messages while it builds the body.
    if (st) st->setMessage(string(kNote), Status::MSG_ERROR);
    jobCompletion(e, m, nullptr, state);
}

// A step without a master task gets no header here, so its mail has only the blank line and the
// step's messages.
void jobNotRunnable(ScheddStep* e, Mailer& m) {
    header(e, m, "\nZorvane Job step: %s\n", false);
    m.append_line("\n");
    string msgs = e->step->getMessages();
    m.append_line("%s", msgs.c_str());
}

// The state is tested before the hold setting: for a removed step holdSetting has no effect, and
// any setting other than 1 is worded as a user hold.
void jobMaxRejects(ScheddStep* e, Mailer& m, int state, int holdSetting) {
    ZmStep* s = e->step;
    header(e, m, "\nZorvane Job Step: %s\n", true);
    const char* prog = dprintf_command();
    if (state == Step::REMOVED)
        add(m, text20(56, "%s: Step %s has been canceled because it has been rejected %d time(s).\n", prog,
                      e->stepId.c_str(), e->rejectCount));
    else if (holdSetting == 1)
        add(m,
            text20(62, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
                   prog, e->stepId.c_str(), e->rejectCount));
    else
        add(m, text20(57, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
                      prog, e->stepId.c_str(), e->rejectCount));
    // The reason is taken from one machine only, the one at the entry's current machineIndex;
    // without a status or messages there the section is left out.
    if (Status* st = zv::statusAt(e, e->machineIndex)) {
        const std::vector<string>& msgs = st->messages();
        if (!msgs.empty()) {
            add(m, text20(12, "\nThe reason for the rejection is:\n\t%s", msgs[0].c_str()));
            for (size_t i = 1; i < msgs.size(); ++i) m.append_line("\t%s", msgs[i].c_str());
            m.append_line("\n");
        }
    }
    if (state == Step::REMOVED) {
        add(m, text20(24, "The job step was canceled at: %s\n", timeText(s->completion_date_).c_str()));
        add(m, text20(26, "Please resubmit the job.\n"));
    } else {
        // The hold time shown is the moment this body is built, whereas a cancellation above shows
        // the step's recorded completion date.
        string now = timeText(static_cast<long long>(::time(nullptr)));
        if (holdSetting == 1)
            add(m, text20(43, "\nThe job step was put on system hold at: %s\n", now.c_str()));
        else
            add(m, text20(25, "\nThe job step was put on user hold at: %s\n", now.c_str()));
        add(m, text20(27, "Use zvhold to release the job.\n"));
    }
    add(m, text20(28, "Or contact your System Administrator.\n"));
}

}  // namespace usermail
