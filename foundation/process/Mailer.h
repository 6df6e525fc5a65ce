// Mail to users and administrators. A Mailer collects recipients, a subject and a
// body; LocalMailer delivers through this machine's mail command, or into a mail
// directory when one is set. Not shared between threads; the settings are.
#pragma once

#include <cstdarg>
#include <vector>

#include "base/zvstring.h"

class Mailer {
public:
    Mailer() = default;
    virtual ~Mailer();
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // recipients: user names or addresses separated by blanks, commas or line ends;
    // host (may be null or empty): added as "@host" to names without an '@';
    // subject: one header line (line ends and other control characters are
    // removed). Clears an earlier body. Answers 0, or -1 when no recipient is left.
    virtual int initialize(const char* recipients, const char* host, const char* subject);
    // Appends formatted text to the body as it is (no line end is added).
    virtual int append_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual int vappend_line(const char* fmt, va_list ap);
    // Appends text as it is.
    virtual int append_text(const char* text);
    // Delivers the mail: 0, or negative on failure.
    virtual int send() = 0;

    const std::vector<string>& recipients() const { return to_; }
    const string& subject() const { return subject_; }
    const string& body() const { return body_; }
    // The whole message: To, Subject and Date headers, a blank line, the body
    // ending with a line end.
    string message() const;

protected:
    std::vector<string> to_;
    string subject_;
    string body_;
};

class LocalMailer : public Mailer {
public:
    LocalMailer() = default;
    ~LocalMailer() override;

    // Into the recipients' mailboxes when a mailbox directory is set
    // (setMailboxDirectory, else ZORV_MAILBOX_DIR): for each recipient, the local
    // user named before any "@", the message is appended to "<directory>/<user>"
    // under an exclusive lock, in mbox form. The mailbox is created 0600 and owned
    // by the user; an existing one must be a regular file of that user with one link,
    // and no link is followed; without root rights only the caller's own mailbox is
    // written. Else into the mail directory when one is set (setMailDirectory, else
    // ZORV_MAIL_DIR): one new file per mail, holding the message. Otherwise through
    // the mail command ("<command> -oi -t", message on its stdin) when it exists.
    // Otherwise, or when delivery fails, logs and answers a negative value.
    int send() override;

    // Mail directory; null or empty: use ZORV_MAIL_DIR.
    static void setMailDirectory(const char* dir);
    // Mailbox directory; null or empty: use ZORV_MAILBOX_DIR.
    static void setMailboxDirectory(const char* dir);
    static string mailboxDirectory();
    // Mail command; null or empty: "/usr/sbin/sendmail".
    static void setSendmailPath(const char* path);
    static string mailDirectory();
    static string sendmailPath();

    // Name of the last file written into the mail directory (empty when none).
    const string& lastFile() const { return lastFile_; }

private:
    int sendToDirectory(const string& dir, const string& msg);
    int sendToMailboxes(const string& dir, const string& msg);
    int sendThroughCommand(const string& cmd, const string& msg);
    string lastFile_;
};
