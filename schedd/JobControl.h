// ScheddJobControl: the scheduler's job control neighbour of the core (JobControl):
// removal of a step (removeStep and its guarded entry doJobRemoveCommand), the vacate
// procedure and the purge's direct vacate orders, holds asked of the central manager
// (ScheddHold 40), and mail: to job owners by their notification setting
// (UserMail.h builds the bodies), to administrators, and a user's mail that may be
// carried to another cluster.
//
// Unless a comment says otherwise the step operations run with the step's write
// lock held by the caller (the core's rule, Neighbours.h).
#pragma once

#include "Neighbours.h"
#include "base/zvstring.h"
#include "process/Mailer.h"

class ZmDaemon;
class ZvHoldParms;

// Mail carried to another cluster's scheduler (RemoteMail 139). The carrying
// transaction comes with the multicluster support: until a carrier is installed a
// remote mail is not lost, it goes to the local cluster's administrators as an
// undeliverable mail (sendLocalMailAdmin).
class ScheddJobControl;
class RemoteMailer : public Mailer {
public:
    // control: where an uncarried mail goes to the administrators.
    RemoteMailer(const string& cluster, ScheddJobControl& control) : cluster_(cluster), control_(control) {}
    // As the base; the user and the host also travel as they are (the delivering
    // scheduler joins them).
    int initialize(const char* recipients, const char* host, const char* subject) override;
    int send() override;
    const string& cluster() const { return cluster_; }
    const string& user() const { return user_; }
    const string& submitHost() const { return host_; }
    ScheddJobControl& control() { return control_; }

    // The carrier: 0 sent, negative when it could not be. Null: none installed.
    static int (*carrier)(RemoteMailer& mail);

private:
    string cluster_;
    ScheddJobControl& control_;
    string user_, host_;
};

class ScheddJobControl : public JobControl {
public:
    explicit ScheddJobControl(ZmDaemon& d) : d_(d) {}
    ZmDaemon& daemon() { return d_; }

    // ---- JobControl ---------------------------------------------------------------
    void removeStep(ScheddStep* e) override { removeStep(e, nullptr); }
    void vacateStep(ScheddStep* e) override { vacateStep(e, nullptr); }
    void resumeStep(ScheddStep* e) override;
    void doJobRemoveCommand(ScheddStep* e) override;
    void holdStep(ScheddStep* e, int holdType) override;
    void notifyUser(ScheddStep* e, MailId mail, int state) override;
    void queueVacateOrder(ScheddStep* e) override;

    // The counter is passed to the node fan-out unchanged (callers here pass null).
    void removeStep(ScheddStep* e, int* counter);
    // signal: sent with the vacate order (null: none).
    void vacateStep(ScheddStep* e, int* signal);

    // ---- holds (ScheddHold 40 to the central manager) --------------------------------
    // A hold or release of a whole job by id; without the step lock.
    void holdJob(const string& jobId, int holdType);
    // Completes the record (command 58, type, requester, time) and queues it.
    void sendHoldCmd(ZvHoldParms* parms, int holdType);

    // ---- the tracker program (Tracker.cpp) --------------------------------------------
    // Starts the step's tracker for the state on a thread of its own (the thread
    // holds a step reference; the step's fields are copied under the caller's lock).
    void invokeTracker(ScheddStep* e, int state);
    // "<program> <argument>" into its two parts; false when no program is named.
    static bool splitTracker(const string& text, string& program, string& argument);
    static void trackerThread(void* run);
    // Runs the program as the owner and waits for it, logging its standard error.
    static void trackerProcess(const string& program, const string& argument, const string& stepId,
                               const string& state, const string& completionCode, const string& owner);

    // ---- mail ---------------------------------------------------------------------
    void sendMail(ScheddStep* e, MailId mail, int state);
    // The administrators' mail when the SSL environment cannot be set up.
    void sendSslFailureMail();
    // A mail that could not be carried to cluster goes to the local administrators,
    // with its subject and the first 4095 characters of its text.
    void sendLocalMailAdmin(const string& cluster, const string& subject, const string& text);
    // A user's mail, carried to cluster when one is given and it is not this one.
    void sendRemoteMail(const string& user, const string& host, const string& subject, const string& text,
                        const string* cluster);
    // The administrators as one recipient text (each name followed by one blank).
    string adminRecipients();
    // Whether name is this cluster's (an empty name is).
    bool isThisMyLocalCluster(const string& name);
    // Appends the end of the daemon's log to the mail.
    void tailLogIntoMail(Mailer& m);

private:
    ZmDaemon& d_;
};
