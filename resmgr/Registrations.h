// The resource manager's registrations of outside schedulers: the file-backed
// manager ("scheduler_registrations" in the spool; every addition or removal re-reads
// the file under its lock, applies the change and saves the whole list), the
// registration list 210 to the schedulers, and the registration and disable requests
// (202, 225) in Registrations.cpp. Callers hold lock() (write) around every use.
#pragma once

#include "SpoolFile.h"
#include "TransAction.h"
#include "model/SchedulerRegistration.h"

class rmdSchedulerRegistrationManager : public SchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager();
    ~rmdSchedulerRegistrationManager() override;

    // At start-up; a missing file is created with an empty list.
    bool loadSchedulerRegistrations();
    // Re-reads the file, adds (replacing the same id) and saves. False when the file
    // could not be read or written: then nothing is added, also not in memory.
    bool add(SchedulerRegistration* r);
    void addSchedulerRegistration(SchedulerRegistration* r) override { add(r); }
    // Re-reads the file, removes and saves; 1 removed, 0 not registered, -1 the file
    // could not be read or written (nothing changes).
    int remove(const string& id);
    bool removeSchedulerRegistration(const string& id) override { return remove(id) == 1; }

    void setSpoolDirectory(const string& d) { file_.setDirectory(d); }
    SpoolListFile& file() { return file_; }

private:
    bool reread();
    bool save();
    SpoolListFile file_{"rmdSchedulerRegistrationManager", "scheduler_registrations"};
};

void printSchedulerRegistrations(ContextList<SchedulerRegistration>& l);

// SchedulerRegistrationCmd 210 to a scheduler: the list (fast path), then the
// action (0 full list, 1 add, 2 remove). No answer.
class SchedulerRegistrationOutboundTransaction : public OutboundTransAction {
public:
    SchedulerRegistrationOutboundTransaction();
    ~SchedulerRegistrationOutboundTransaction() override;
    // Appends (the list takes a reference).
    void addSchedulerRegistration(SchedulerRegistration* r) { list_.insert_last(r); }
    void do_command() override;
    void set_thread_control() override;
    int reInit(int attempts) override { return attempts <= 5 ? 1 : 0; }
    int _scheduler_registration_action = 0;

private:
    ContextList<SchedulerRegistration> list_;
};
