// Mails of the node daemon to the administrators: a process-tracking module of
// another version, an inaccessible prolog or epilog program, and a status file
// that cannot be written (which also drains the node).
#include "NodeMails.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "NodeControl.h"
#include "NodeFrame.h"
#include "NodeMachine.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "frame/FrameThread.h"
#include "process/Mailer.h"

namespace {
// Every address is followed by one space, so two administrators a and b give "a b " and none gives
// an empty string. The result goes to LocalMailer::initialize as it is.
string recipients(NodeFrame& frame) {
    string to;
    for (const string& a : frame.administrators()) to += a + " ";
    return to;
}

// Makes one shell word of a path for the commands in ioErrorMail. Inside single quotes the shell
// leaves spaces and $ alone, but a single quote would end the word, so it is closed, escaped and
// reopened: a'b becomes 'a'\''b'.
string quoted(const string& s) {
    std::string out("'");
    for (char c : std::string(s.c_str())) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return string((out + "'").c_str());
}
}  // namespace

// Keeps no mark of having run, unlike handleIOerror: a caller that repeats the call sends the mail
// again. It asks for a reboot but does not start a drain.
void NodeMails::KE_ErrorMail() {
    dprintfx(D_JOB, "Reporting Kernel Extension failure to administrators.\n");
    dprintfx(D_JOB, "A different version of the Kernel Extension was detected.  Reboot node. \n");
    LocalMailer m;
    m.initialize(recipients(frame_).c_str(), "", "Zorvane KE Problem\n");
    m.append_line(
        "A different version of the Kernel Extension was detected.  You will need to reboot the node,\"%s\", "
        "to get the correct Kernel Extension into effect.\n\n",
        frame_.localHostName().c_str());
    m.send();
}

// The text says that the daemon is being drained, but nothing here starts that drain, so it has to
// come from the caller. kind is put into the sentence as it stands.
void NodeMails::PrologErrorMail(const char* kind, const char* path) {
    dprintfx(D_JOB, "Reporting %s access error to administrators.\n", kind);
    string host = machine_.nodeName();
    LocalMailer m;
    m.initialize(recipients(frame_).c_str(), "", "Zorvane Reconfig Problem\n");
    m.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path, host.c_str());
    m.append_line("The %s daemon on \"%s\" is being drained.\n\n", frame_.myName(), host.c_str());
    m.append_line("Please verify that the prolog/epilog file indicated exists on this machine,\n");
    m.append_line("that the file is in the correct directory, and that the directory and the \n");
    m.append_line("file have the correct access permissions.  If the file is not going to be \n");
    m.append_line("available on the machine, remove the specification in the the Zorv_config file.\n\n\n");
    m.append_line("Once the prolog/epilog problem has been corrected, use the following  \n");
    m.append_line("procedure to resume the startd: \n\n");
    m.append_line("\texec:  zvrctl -h <host> reconfig.\n");
    m.append_line("\tverify in all of the logs that there are no more errors - if any errors \n");
    m.append_line("\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n");
    m.append_line("\tWhen reconfig has been executed with out any errors,\n\n");
    m.append_line("\texec:  zvrctl -h <host> resume.\n");
    m.send();
}

void NodeMails::handleIOerror(int log) {
    // exchange reads and sets the mark in one atomic step, so of two threads that fail together
    // just one sees 0 and mails. The drain below lies outside the test and is asked for at every
    // call; resumed() sets the mark back to 0.
    if (io_error_mailed_.exchange(1) == 0) ioErrorMail(log);
    control_.startDrainThread();
}

// Sends without looking at io_error_mailed_; the limit of one mail is kept by handleIOerror. The
// log to quote is found through the default printer, and the argument is not used.
void NodeMails::ioErrorMail(int) {
    string path;
    if (Printer* p = Printer::getDefPrinter())
        if (p->output()) path = p->output()->getName();
    // Cuts the directory off for the mail text: /var/log/StartLog gives StartLog, and a path
    // without a slash is kept whole.
    const char* slash = std::strrchr(path.c_str(), '/');
    string base = slash ? string(slash + 1) : path;
    int lines = frame_.mailLogLines();
    dprintfx(D_JOB, "Reporting file I/O error to administrators.\n");
    string temp = path + ".temp";
    char cmd[8192];
    // With 20 lines and the log /l/Log this becomes: tail -20  '/l/Log' > '/l/Log.temp'. The copy
    // lies beside the log, so the daemon needs write access to that directory.
    std::snprintf(cmd, sizeof cmd, "tail -%d  %s > %s", lines, quoted(path).c_str(), quoted(temp).c_str());
    dprintfx(D_FULLDEBUG, "tail_cmd = %s\n", cmd);
    int rc = std::system(cmd);
    (void)rc;
    string host = machine_.nodeName();
    LocalMailer m;
    m.initialize(recipients(frame_).c_str(), "", "Zorvane Problem\n");
    m.append_line("%s Error attempting to write a status file on \"%s\"\n", base.c_str(), host.c_str());
    m.append_line("The %s daemon on \"%s\" is being drained.\n\n", frame_.myName(), host.c_str());
    // Whether the copy can be opened, not the exit status of the shell, decides which text the
    // mail gets.
    FILE* f = std::fopen(temp.c_str(), "r");
    if (f) {
        m.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, base.c_str());
        char buf[8192];
        size_t n;
        // One byte of the buffer is kept back for the terminator, since fread adds none and
        // append_line takes a C string.
        while ((n = std::fread(buf, 1, sizeof buf - 1, f)) > 0) {
            buf[n] = '\0';
            // The log text is passed as an argument and not as the format, because a percent sign
            // in it would otherwise be read as a conversion.
            m.append_line("%s", buf);
        }
        std::fclose(f);
        std::snprintf(cmd, sizeof cmd, "rm %s", quoted(temp).c_str());
        dprintfx(D_JOB, "rm_cmd = %s\n", cmd);
        rc = std::system(cmd);
    } else {
        dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", temp.c_str(), path.c_str());
        m.append_line("Can't open %s, unable to append lines from %s\n", temp.c_str(), path.c_str());
    }
    m.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, base.c_str());
    m.send();
}

// Reads the log directly, without the shell command and temporary copy of ioErrorMail. It just
// adds text: the caller has initialized the mail and still has to send it.
void NodeMails::tailLogIntoMail(LocalMailer& m) {
    string path;
    if (Printer* p = Printer::getDefPrinter())
        if (p->output()) path = p->output()->getName();
    int lines = frame_.mailLogLines();
    FILE* f = path.length() ? std::fopen(path.c_str(), "r") : nullptr;
    if (!f) {
        m.append_line("Can't open %s, unable to append its last lines.\n", path.c_str());
        return;
    }
    std::deque<std::string> tail;
    char buf[8192];
    // fgets returns at most 8191 characters, so a longer log line takes up several entries of the
    // tail and counts as several lines.
    while (std::fgets(buf, sizeof buf, f)) {
        tail.emplace_back(buf);
        // Keeps a sliding window, so memory depends on the limit and not on the size of the log.
        // With a limit of 3 and five lines, the fourth pushes out the first and the fifth the
        // second, leaving 3, 4 and 5.
        if (static_cast<int>(tail.size()) > lines) tail.pop_front();
    }
    std::fclose(f);
    m.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, path.c_str());
    for (const std::string& l : tail) m.append_line("%s", l.c_str());
    m.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, path.c_str());
}
