// Mail of the job control neighbour (JobControl.h): the owner's mail by the step's
// notification setting, the administrators' mails, and a user's mail carried to
// another cluster or delivered here.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "EntryQuestions.h"
#include "JobControl.h"
#include "UserMail.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Job.h"

// Hook that carries a mail to another cluster; a return of 0 means it took the mail. While it is
// null, send treats each remote mail as undeliverable.
int (*RemoteMailer::carrier)(RemoteMailer&) = nullptr;

// Keeps its own copy of user and host, with null stored as an empty string, because the carrier is
// given nothing but the mailer.
int RemoteMailer::initialize(const char* recipients, const char* host, const char* subject) {
    user_ = recipients ? recipients : "";
    host_ = host ? host : "";
    return Mailer::initialize(recipients, host, subject);
}

// Returns 0 when the carrier took the mail. Otherwise the text goes to the local administrators
// and the result is -1, so a caller need not send it again.
int RemoteMailer::send() {
    if (carrier && carrier(*this) == 0) return 0;
    dprintfx(D_ALWAYS, "RemoteMailer: no carrier to cluster %s; mail \"%s\" goes to the administrators.\n",
             cluster_.c_str(), subject_.c_str());
    control_.sendLocalMailAdmin(cluster_, subject_, body_);
    return -1;
}

// ---- owner mail ------------------------------------------------------------------------

void ScheddJobControl::notifyUser(ScheddStep* e, MailId mail, int state) {
    ZmStep* s = e->step;
    // Interactive steps stop here, so they get neither a mail nor a tracker call.
    if (zv::isInteractive(e)) return;
    switch (state) {
        case Step::RUNNING:
            if (s->stepRare().tracker.length() > 0) invokeTracker(e, state);
            return;
        case Step::COMPLETED:
        case Step::REJECTED:
        case Step::REMOVED:
        case Step::VACATED:
        case Step::NOTRUN:
            if (s->stepRare().tracker.length() > 0) invokeTracker(e, state);
            // The tracker has already been called at this point, so a step whose removal was
            // requested still reaches its tracker and only the mail is dropped.
            if ((e->flags & ScheddStep::SS_REMOVE_REQUESTED) || s->job_type_ == 3) return;
            sendMail(e, mail, state);
            return;
        default:
            return;
    }
}

void ScheddJobControl::sendMail(ScheddStep* e, MailId mail, int state) {
    ZmStep* s = e->step;
    dprintfx(D_JOB, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             e->stepId.c_str(), static_cast<int>(mail), state, static_cast<unsigned>(s->completion_code_));
    StepVars* v = s->stepVars();
    // A step without step variables is treated as if it had asked for every mail; usermail::wanted
    // still has the last word.
    int notification = v ? v->notification : usermail::NOTIFY_ALWAYS;
    if (!usermail::wanted(notification, mail, state, s->completion_code_, usermail::errorSeen(e))) return;
    Job* job = zv::jobOf(e);
    string owner = job && job->credential() ? job->credential()->user_name : string();
    string name = job ? job->name() : string();
    LocalMailer mailer;
    // An explicit notify_user is used as given, with an empty host. Otherwise the mail goes to the
    // job's owner at the submit host, and a missing job or credential leaves those fields empty.
    if (v && v->notify_user.length() > 0)
        mailer.initialize(v->notify_user.c_str(), "", name.c_str());
    else
        mailer.initialize(owner.c_str(), job ? job->submit_host_.c_str() : "", name.c_str());
    switch (mail) {
        case MAIL_ENDED:
            usermail::jobCompletion(e, mailer, nullptr, state);
            break;
        case MAIL_NONRESTARTABLE:
            usermail::completeNonrestartable(e, mailer, state);
            break;
        case MAIL_NOTRUN:
            usermail::jobNotRunnable(e, mailer);
            break;
        case MAIL_REJECTED:
            usermail::jobMaxRejects(e, mailer, state, d_.rejectHold());
            break;
        default:
            break;
    }
    mailer.send();
}

// ---- administrators' mail and remote mail --------------------------------------------------

string ScheddJobControl::adminRecipients() {
    string r;
    // Leaves a blank after each name, so "a" and "b" give "a b ", and an empty list gives an empty
    // string.
    for (const string& a : d_.configList("ADMINISTRATORS")) r += a + " ";
    return r;
}

// An empty name counts as local. If no local cluster is configured, any other name counts as
// remote.
bool ScheddJobControl::isThisMyLocalCluster(const string& name) {
    if (name.length() == 0) return true;
    ZvStanza* local = ZvConfig::this_cluster;
    return local && local->name() == name;
}

void ScheddJobControl::tailLogIntoMail(Mailer& m) {
    static constexpr off_t kTail = 4096;
    string path;
    d_.form_logfilename(path);
    // A log that cannot be opened, or whose last path component is a symbolic link, is skipped,
    // and the mail goes out without the tail.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    off_t end = ::lseek(fd, 0, SEEK_END);
    // For a log of 10000 bytes, reading starts at 5904 and takes 4096 bytes. Lines added after the
    // size was taken are not read, so the buffer cannot overflow.
    off_t from = end > kTail ? end - kTail : 0;
    std::unique_ptr<char[]> buf(new char[kTail + 1]);
    ssize_t n = ::pread(fd, buf.get(), static_cast<size_t>(end - from), from);
    ::close(fd);
    if (n <= 0) return;
    buf[n] = '\0';
    const char* start = buf.get();
    // Whole lines only.
    if (from > 0)
        if (const char* nl = std::strchr(start, '\n')) start = nl + 1;
    m.append_line("\n---- end of %s ----\n", path.c_str());
    m.append_text(start);
}

void ScheddJobControl::sendSslFailureMail() {
    dprintfx(D_MUSTER, "Reporting SSL initialization failure to administrators.\n");
    LocalMailer mail;
    string subject = dprintfToBuf(20, 32, "Zorvane Problem\n");
    mail.initialize(adminRecipients().c_str(), "", subject.c_str());
    Machine* own = d_.ownMachine();
    string body = dprintfToBuf(54, 8,
                               "Zorvane is unable to initialize the SSL security environment on machine %s.\n"
                               "Multicluster processing will be disabled on the machine.\n\n",
                               own ? own->name().c_str() : "");
    mail.append_line("%s", body.c_str());
    tailLogIntoMail(mail);
    mail.send();
}

// Last stop for mail that could not reach another cluster. It uses a LocalMailer, so a failure
// here cannot lead back into RemoteMailer.
void ScheddJobControl::sendLocalMailAdmin(const string& cluster, const string& subject, const string& text) {
    static constexpr int kOriginal = 4095;
    LocalMailer mail;
    string title =
        dprintfToBuf(54, 7, "An error occurred while trying to contact cluster %s.", cluster.c_str());
    mail.initialize(adminRecipients().c_str(), "", title.c_str());
    mail.append_line("%s", subject.c_str());
    mail.append_line("\nOriginal message:\n");
    // A text of 5000 characters is cut to its first 4095; one of exactly 4095 goes out whole.
    string cut = text.length() > kOriginal ? text.substr(0, kOriginal) : text;
    mail.append_line("%s", cut.c_str());
    mail.send();
}

void ScheddJobControl::sendRemoteMail(const string& user, const string& host, const string& subject,
                                      const string& text, const string* cluster) {
    dprintfx(D_MUSTER, "(VIDURU) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n",
             "void ZmDaemon::sendRemoteMail(string&, string&, string&, string&, string*)", user.c_str(),
             host.c_str(), subject.c_str(), text.c_str());
    std::unique_ptr<Mailer> m;
    // A null cluster means delivery here, just like the local cluster's own name.
    if (cluster && !isThisMyLocalCluster(*cluster))
        m = std::make_unique<RemoteMailer>(*cluster, *this);
    else
        m = std::make_unique<LocalMailer>();
    m->initialize(user.c_str(), host.c_str(), subject.c_str());
    // The text is passed as an argument and not as the format, so percent signs in a user's
    // message are not taken as conversions.
    m->append_line("%s", text.c_str());
    m->send();
}
