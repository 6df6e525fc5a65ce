// The history collection object of zvracctmrg: asks schedulers for their job or
// reservation history file (GetHistory 49) and appends each to one global history
// file. Single-threaded; one per command run. docs/admin.md.
#pragma once

#include <memory>
#include <vector>

#include "base/zvstring.h"
#include "command/ControlCommand.h"

class AcctMrgCommand {
public:
    // Loads the configuration (as ControlCommand does). reservation: the reservation
    // history instead of the job history.
    AcctMrgCommand(const char* program, int reservation);
    ~AcctMrgCommand();
    AcctMrgCommand(const AcctMrgCommand&) = delete;
    AcctMrgCommand& operator=(const AcctMrgCommand&) = delete;

    // The set-up step: 0, or -1 when the command cannot go on (no configuration
    // object could be made at all).
    int setup() const { return control_ ? 0 : -1; }
    // As ControlCommand::verifyConfig: 0, -1, -2 or -3 (-8 for a missing file).
    int verifyConfig() { return control_->verifyConfig(); }
    string setting(const char* key) const { return control_->setting(key); }
    ControlCommand& control() { return *control_; }

    // Names the global file in directory: "globalhist.YYYYMMDDHHmm" or
    // "reservation_globalhist.YYYYMMDDHHmm" (local time).
    void buildFileName();
    // Asks the scheduler (daemon 1) of host for its history file and appends it to
    // the global file; status and bytes tell the outcome:
    //  1 appended (bytes received); 0 no connection; -1 the request could not be
    //  sent or its answer read; -2 not enough space for the file (nothing written);
    //  -3 the scheduler's file is empty; -4 it has none; -5 the file did not arrive
    //  whole or could not be added; -6 the scheduler refused the caller.
    // Only on status 1 does the scheduler get the acknowledgement that lets it
    // empty its file.
    int sendTransaction(int daemon, const char* host);

    string directory;  // where the global file goes (GLOBAL_HISTORY until changed)
    string fileName;   // the global file's path (buildFileName)
    int status = 0;
    long long bytes = 0;

private:
    std::unique_ptr<ControlCommand> control_;
    int reservation_;
    int permission_ = 0660;
};
