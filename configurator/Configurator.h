// The configurator program's process object, a single-threaded program of the frame
// (ZvSingleNetProcess): options, the configuration object and the three actions
// (build/refresh the segment, signal the master, remove segments). Runs set-user-id
// root; callers other than root and the configured administrators may not use -u or
// -d, nor steer the run through the environment.
#pragma once

#include <memory>

#include "ZvConfigToShm.h"
#include "base/printer.h"
#include "frame/SingleThread.h"

extern const char* Configurator_cmdName;
extern const char* configuratorName;

class Configurator : public ZvSingleNetProcess {
public:
    Configurator();
    ~Configurator() override;

    // The frame calls these from main(), in this order.
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override;

    // The actions: 0 on success, 8 when a ZvError was raised (explained at level 1).
    int deleteShm();
    int updateShm();
    int refreshShm();
    // The action the flag word selects (-d, else -u, else build/refresh).
    int runAction();

    // -r: descriptors 0 and 1 for the pipe to the parent.
    void initStdIO();
    // Writes the count of raw buffers and the buffers to the parent; throws ZvError*.
    void sendRawConfigBuffs(const ZvConfig::Buffers& buffers);

    int flagWord() const { return flags_; }
    int action() const { return action_; }
    ZvConfigToShm* configuration() const { return config_.get(); }

    static Configurator* theConfigurator;

private:
    // 1 when the real user is root or listed in ADMINISTRATORS of the default configuration.
    bool callerIsAdministrator();

    int flags_ = 1;
    int action_ = -1;
    string path_;
    string shortName_;
    string commandLine_;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::unique_ptr<ZvConfigToShm> config_;
    std::unique_ptr<Printer> printer_;
};
