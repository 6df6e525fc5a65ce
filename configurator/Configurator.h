// The configurator program's process object: options, the configuration object and
// the three actions (build/refresh the segment, signal the master, remove segments).
// Single-threaded. Runs set-user-id root; callers other than root and the configured
// administrators may not use -u or -d, nor steer the run through the environment.
#pragma once

#include <memory>

#include "ZvConfigToShm.h"

extern const char* Configurator_cmdName;
extern const char* configuratorName;

class Configurator {
public:
    // Raised by exit(): main ends the program with this status after destroying the object.
    struct Exit {
        int status;
    };
    static constexpr int PROTOCOL = 212;

    Configurator();
    virtual ~Configurator();

    virtual int initialize(int argc, char** argv);
    virtual int config();
    virtual void set_sigs();
    [[noreturn]] virtual void usage();
    virtual const char* myName();

    int deleteShm();
    int updateShm();
    int refreshShm();

    // -r: the record streams on descriptors 0 and 1.
    void initStdIO();
    // Writes the count of raw buffers and the buffers to the parent; throws on failure.
    void sendRawConfigBuffs(const ZvConfig::Buffers& buffers);

    [[noreturn]] void exit(int status) { throw Exit{status}; }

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
};
