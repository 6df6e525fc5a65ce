// Mail composition and local delivery. No shell is involved: the mail command is
// executed directly, and recipients and subject are cleaned so that no text can add
// header lines.
#include "process/Mailer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/UserDb.h"
#include "base/dprintf.h"
#include "process/Process.h"

namespace {

// Guards the three strings below. The getters return copies made under the lock, so a delivery
// keeps working with its own value while a setter runs. An empty string means "not set".
std::mutex settingsLock;
string mailDirSetting;
string mailboxDirSetting;
string sendmailSetting;
// Part of each mail file name; being atomic, it gives two threads different numbers even within
// the same microsecond.
std::atomic<unsigned> fileSeq{0};

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; }
// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
// below 0x20 and be dropped as a control character.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Keeps printable characters and blanks; a run of line ends or other control
// characters becomes one blank. Leading and trailing blanks are dropped.
string oneLine(const char* s) {
    string out;
    // A blank is only remembered here and written when the next printable character arrives, and
    // then only if out already has text. So "  a\r\n b " gives "a b": the leading run meets an
    // empty out, the trailing one is never written.
    bool pendingBlank = false;
    for (; s && *s; ++s) {
        char c = *s;
        if (isControl(c) || c == ' ') {
            pendingBlank = true;
            continue;
        }
        if (pendingBlank && !out.empty()) out += ' ';
        pendingBlank = false;
        out += c;
    }
    return out;
}

string dateHeader() {
    // Fixed English names rather than strftime, because mail headers need them whatever the locale
    // is.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&now, &tm);
    // Minutes east of UTC, with the sign taken off first so that division and remainder stay
    // positive. An offset of -5400 seconds gives -90, then '-' and 90, printed as "-0130"; 19800
    // seconds gives "+0530".
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                  off / 60, off % 60);
    return string(buf);
}

// Loops because one call may take only part of the data, and repeats a call interrupted by a
// signal. On false, errno still holds the cause. For sockets, MSG_NOSIGNAL turns a reader that has
// gone away into an EPIPE error instead of a SIGPIPE that could end this process.
bool writeAll(int fd, const char* p, size_t n, bool socket) {
    while (n > 0) {
        ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A process whose real user is root but works under another effective user (the
// starter) takes root back for a delivery and returns to that user afterwards.
class DeliveryRights {
public:
    // was_ stays non-zero only when root was really taken back, and that is what the destructor
    // acts on. With real uid 0 and effective uid 500 it keeps 500; a process already root, one
    // with no root to regain, or a failed seteuid leaves 0, and nothing is restored.
    DeliveryRights() : was_(::geteuid()) {
        if (was_ != 0 && ::getuid() == 0 && ::seteuid(0) != 0) was_ = 0;
        if (::geteuid() != 0) was_ = 0;
    }
    ~DeliveryRights() {
        if (was_ != 0 && ::seteuid(was_) != 0)
            dprintfx(D_ALWAYS, "LocalMailer: cannot return to uid %u after a delivery\n",
                     static_cast<unsigned>(was_));
    }
    DeliveryRights(const DeliveryRights&) = delete;
    DeliveryRights& operator=(const DeliveryRights&) = delete;

private:
    uid_t was_;
};

// "From zorvane <ctime>" and the message with body lines that begin with "From "
// quoted, then a blank line: one mbox entry.
string mboxEntry(const string& msg) {
    time_t now = ::time(nullptr);
    char when[64] = "";
    ::ctime_r(&now, when);
    // No line end is added after the time because ctime_r already ends its text with one.
    string out("From zorvane ");
    out += when;
    const char* p = msg.c_str();
    bool lineStart = true;
    for (; *p; ++p) {
        // An mbox reader takes "From " at the start of a line as a new message, so such a line
        // becomes ">From ". The same words in mid-line stay as they are.
        if (lineStart && std::strncmp(p, "From ", 5) == 0) out += '>';
        out += *p;
        lineStart = *p == '\n';
    }
    if (!lineStart) out += '\n';
    out += '\n';
    return out;
}

// Appends entry to "<dir>/<user>"; 0, or -1 with the reason logged.
int appendToMailbox(const string& dir, const string& recipient, const string& entry) {
    static const char* const kSig = "LocalMailer::send";
    string user = recipient;
    int at = user.find('@');
    if (at >= 0) user = user.substr(0, at);
    // The name becomes a file name below, so a '/' or a leading '.' (which covers "..") must not
    // reach the path. "alice@node1" was cut to "alice" above; "@node1" leaves nothing and is
    // refused.
    if (user.empty() || user[0] == '.' || std::strchr(user.c_str(), '/')) {
        dprintfx(D_ALWAYS, "%s: \"%s\" is not a local user; mail not delivered.\n", kSig, recipient.c_str());
        return -1;
    }
    ZvPasswd pw;
    if (getpwnam_zv(user.c_str(), pw) != 0) {
        dprintfx(D_ALWAYS, "%s: no local user %s; mail not delivered.\n", kSig, user.c_str());
        return -1;
    }
    // Must live until the function returns, so that the open, fchown and unlink below run with the
    // same rights. me is read after it and thus shows the rights actually obtained: root may write
    // for any local user, another uid only for itself.
    DeliveryRights rights;
    uid_t me = ::geteuid();
    if (me != 0 && me != pw.uid) {
        dprintfx(D_ALWAYS, "%s: uid %u may not write the mailbox of %s; mail not delivered.\n", kSig,
                 static_cast<unsigned>(me), user.c_str());
        return -1;
    }
    string path = dir + "/" + user;
    // Tries an existing mailbox first, without O_CREAT. O_NOFOLLOW refuses a symbolic link as the
    // last part of the path, and O_NONBLOCK keeps the open from hanging on a FIFO that has no
    // reader.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A mailbox created by root would belong to root and fail the owner check below, so it is
        // handed over at once, or removed again if that fails.
        if (fd >= 0 && me == 0 && ::fchown(fd, pw.uid, pw.gid) != 0) {
            dprintfx(D_ALWAYS, "%s: cannot give the mailbox %s to %s: %s\n", kSig, path.c_str(), user.c_str(),
                     std::strerror(errno));
            ::close(fd);
            ::unlink(path.c_str());
            return -1;
        }
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: cannot open the mailbox %s: %s\n", kSig, path.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st;
    // Checks the open descriptor rather than the path, so the file examined is the one written.
    // The link count refuses a file that is also reachable under another name.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != pw.uid) {
        dprintfx(D_ALWAYS,
                 "%s: the mailbox %s is not a regular file of %s with one link; mail not delivered.\n", kSig,
                 path.c_str(), user.c_str());
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    // The F_SETFL above drops O_NONBLOCK, which was needed just for the open. The lock keeps
    // entries of deliveries that also use flock from mixing; closing the descriptor releases it.
    bool ok =
        ::flock(fd, LOCK_EX) == 0 && writeAll(fd, entry.c_str(), static_cast<size_t>(entry.length()), false);
    int e = errno;
    // close can report a write error that was delayed until then. It counts only if writing had
    // succeeded, so the first cause is the one logged.
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: cannot write the mailbox %s: %s\n", kSig, path.c_str(), std::strerror(e));
        return -1;
    }
    return 0;
}

}  // namespace

// ---- Mailer ----

Mailer::~Mailer() = default;

// Starts a new mail and forgets the previous recipients and body. Recipients are split at blanks,
// commas and line ends, and host is added to names without '@': "alice, bob@x" with host "node1"
// gives "alice@node1" and "bob@x". Returns -1 when no recipient remains.
int Mailer::initialize(const char* recipients, const char* host, const char* subject) {
    to_.clear();
    body_ = "";
    subject_ = oneLine(subject);
    string domain;
    for (const char* h = host; h && *h; ++h)
        if (!isControl(*h) && !isSeparator(*h)) domain += *h;

    const char* s = recipients ? recipients : "";
    while (*s) {
        while (*s && isSeparator(*s)) ++s;
        string name;
        for (; *s && !isSeparator(*s); ++s)
            if (!isControl(*s)) name += *s;
        // Empty after trailing separators, or when a word held nothing but control characters.
        if (name.empty()) continue;
        if (!domain.empty() && !std::strchr(name.c_str(), '@')) {
            name += '@';
            name += domain;
        }
        to_.push_back(name);
    }
    return to_.empty() ? -1 : 0;
}

int Mailer::append_line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = vappend_line(fmt, ap);
    va_end(ap);
    return rc;
}

// Formats into a small buffer and, if that is too short, again into one of the exact size. The
// first pass uses a copy because a va_list cannot be read twice. 511 characters fit beside the
// terminating null; 512 take the second pass with 513 bytes. Returns the length added, or -1 with
// the body unchanged.
int Mailer::vappend_line(const char* fmt, va_list ap) {
    if (!fmt) return -1;
    va_list cp;
    va_copy(cp, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < sizeof small) {
        body_.append(small, static_cast<size_t>(n));
        return n;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    body_.append(big.data(), static_cast<size_t>(n));
    return n;
}

int Mailer::append_text(const char* text) {
    if (!text) return 0;
    size_t n = std::strlen(text);
    body_.append(text, n);
    return static_cast<int>(n);
}

// The empty line after Date ends the headers, so everything in body_ counts as text. A final line
// end is added when the body lacks one.
string Mailer::message() const {
    string m("To: ");
    for (size_t i = 0; i < to_.size(); ++i) {
        if (i) m += ", ";
        m += to_[i];
    }
    m += "\nSubject: ";
    m += subject_;
    m += "\nDate: ";
    m += dateHeader();
    m += "\n\n";
    m += body_;
    if (body_.empty() || body_[body_.length() - 1] != '\n') m += '\n';
    return m;
}

// ---- LocalMailer ----

LocalMailer::~LocalMailer() = default;

void LocalMailer::setMailDirectory(const char* dir) {
    std::lock_guard<std::mutex> g(settingsLock);
    mailDirSetting = dir ? dir : "";
}

void LocalMailer::setMailboxDirectory(const char* dir) {
    std::lock_guard<std::mutex> g(settingsLock);
    mailboxDirSetting = dir ? dir : "";
}

// A directory set by the program wins over the environment variable. An empty result means no
// mailbox delivery, and send() goes on to the next way.
string LocalMailer::mailboxDirectory() {
    {
        std::lock_guard<std::mutex> g(settingsLock);
        if (!mailboxDirSetting.empty()) return mailboxDirSetting;
    }
    const char* env = std::getenv("ZORV_MAILBOX_DIR");
    return string(env ? env : "");
}

void LocalMailer::setSendmailPath(const char* path) {
    std::lock_guard<std::mutex> g(settingsLock);
    sendmailSetting = path ? path : "";
}

string LocalMailer::mailDirectory() {
    {
        std::lock_guard<std::mutex> g(settingsLock);
        if (!mailDirSetting.empty()) return mailDirSetting;
    }
    const char* env = std::getenv("ZORV_MAIL_DIR");
    return string(env ? env : "");
}

string LocalMailer::sendmailPath() {
    std::lock_guard<std::mutex> g(settingsLock);
    return sendmailSetting.empty() ? string("/usr/sbin/sendmail") : sendmailSetting;
}

// Tries mailbox directory, mail directory and mail command in that order, and uses the first one
// available. Its failure is final: there is no fallback to the next.
int LocalMailer::send() {
    if (to_.empty()) {
        dprintfx(D_ALWAYS, "%s: Mail \"%s\" has no recipient; not sent.\n", __PRETTY_FUNCTION__,
                 subject_.c_str());
        return -1;
    }
    string msg = message();
    string boxes = mailboxDirectory();
    if (!boxes.empty()) return sendToMailboxes(boxes, msg);
    string dir = mailDirectory();
    if (!dir.empty()) return sendToDirectory(dir, msg);
    string cmd = sendmailPath();
    if (::access(cmd.c_str(), X_OK) == 0) return sendThroughCommand(cmd, msg);
    dprintfx(D_ALWAYS, "%s: No mail delivery available (%s: %s); mail \"%s\" not sent.\n",
             __PRETTY_FUNCTION__, cmd.c_str(), std::strerror(errno), subject_.c_str());
    return -1;
}

int LocalMailer::sendToMailboxes(const string& dir, const string& msg) {
    string entry = mboxEntry(msg);
    int rc = 0;
    // A failed recipient does not stop the others, so -1 means at least one was missed, not that
    // nobody got the mail.
    for (const string& r : to_)
        if (appendToMailbox(dir, r, entry) != 0) rc = -1;
    return rc;
}

int LocalMailer::sendToDirectory(const string& dir, const string& msg) {
    // O_EXCL makes an existing name fail with EEXIST; the next round then builds a new one from
    // the time, the process id and the counter. Other errors end the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timeval tv;
        ::gettimeofday(&tv, nullptr);
        char name[96];
        std::snprintf(name, sizeof name, "/zvmail.%ld.%06ld.%d.%u", static_cast<long>(tv.tv_sec),
                      static_cast<long>(tv.tv_usec), static_cast<int>(::getpid()), fileSeq.fetch_add(1));
        string path = dir + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            dprintfx(D_ALWAYS, "%s: Cannot create mail file %s: %s\n", __PRETTY_FUNCTION__, path.c_str(),
                     std::strerror(errno));
            return -1;
        }
        bool ok = writeAll(fd, msg.c_str(), static_cast<size_t>(msg.length()), false);
        int e = errno;
        if (::close(fd) < 0 && ok) {
            ok = false;
            e = errno;
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Cannot write mail file %s: %s\n", __PRETTY_FUNCTION__, path.c_str(),
                     std::strerror(e));
            ::unlink(path.c_str());
            return -1;
        }
        // Set only after a complete write and close; a partly written file has been removed above.
        lastFile_ = path;
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: No free mail file name in %s\n", __PRETTY_FUNCTION__, dir.c_str());
    return -1;
}

int LocalMailer::sendThroughCommand(const string& cmd, const string& msg) {
    int sv[2];
    // A socket pair instead of a pipe, because writeAll needs send() to avoid SIGPIPE.
    // Close-on-exec keeps the ends out of other programs started meanwhile, which could otherwise
    // hold the stream open.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        dprintfx(D_ALWAYS, "%s: socketpair failed: %s\n", __PRETTY_FUNCTION__, std::strerror(errno));
        return -1;
    }
    const char* base = std::strrchr(cmd.c_str(), '/');
    string arg0(base ? base + 1 : cmd.c_str());
    // "-t" makes the command take the recipients from the To header that message() wrote, and
    // "-oi" keeps a line with a single dot from ending the mail.
    char* argv[] = {const_cast<char*>(arg0.c_str()), const_cast<char*>("-oi"), const_cast<char*>("-t"),
                    nullptr};
    // The child reads the message on standard input and gets this process's standard error only if
    // descriptor 2 is open.
    int fds[3] = {sv[1], -1, ::fcntl(2, F_GETFD) >= 0 ? 2 : -1};
    Process child;
    int pid = child.spawnv(nullptr, 3, fds, cmd.c_str(), argv);
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        dprintfx(D_ALWAYS, "%s: Cannot start %s: %s\n", __PRETTY_FUNCTION__, cmd.c_str(),
                 std::strerror(-pid));
        return -1;
    }
    bool wrote = writeAll(sv[0], msg.c_str(), static_cast<size_t>(msg.length()), true);
    ::shutdown(sv[0], SHUT_WR);
    ::close(sv[0]);
    // The wait must follow the shutdown and close above: the command reads until end of file, so
    // waiting earlier could block both sides.
    int st = child.wait();
    // An exit code of 0 is not enough: if the message was not fully written, the mail counts as
    // unsent.
    if (!wrote || !child.exited() || child.exitCode() != 0) {
        dprintfx(D_ALWAYS, "%s: %s failed (status 0x%x)%s; mail \"%s\" not sent.\n", __PRETTY_FUNCTION__,
                 cmd.c_str(), static_cast<unsigned>(st), wrote ? "" : " before reading the message",
                 subject_.c_str());
        return -1;
    }
    return 0;
}
