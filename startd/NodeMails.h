// NodeMails: the node daemon's mails to the administrators: a process-tracking
// module of another version, an inaccessible prolog or epilog program, and a
// status file that cannot be written (mailed once until a resume; the node is
// drained). It owns the mark of the status file mail.
#pragma once

#include <atomic>

#include "NodePart.h"

class LocalMailer;
class NodeControl;
class NodeMachine;

class NodeMails : public NodePart {
public:
    NodeMails(NodeFrame& frame, NodeMachine& machine, NodeControl& control)
        : NodePart(frame), machine_(machine), control_(control) {}

    void KE_ErrorMail();
    void PrologErrorMail(const char* kind, const char* path);
    // A status file that cannot be written: the mail (once) and the drain.
    void handleIOerror(int log = -1);
    void ioErrorMail(int log);
    // The last mailLogLines() lines of the daemon's log into the mail.
    void tailLogIntoMail(LocalMailer& m);
    // A resume lets the next status file error mail again.
    void resumed() { io_error_mailed_ = 0; }

private:
    NodeMachine& machine_;
    NodeControl& control_;
    std::atomic<int> io_error_mailed_{0};
};
