// TerminatedScan: the terminated directory, scanned after a restart and every hour
// (terminatedScanMs: ZV_TERMINATED_SCAN_MS in tests): each ended step whose status
// file is old enough is reported again to its scheduler, what belongs to no ended
// step goes, and the hourly scan then verifies the starter table.
#pragma once

#include "NodePart.h"

class StepExecution;

class TerminatedScan : public NodePart {
public:
    TerminatedScan(NodeFrame& frame, StepExecution& steps) : NodePart(frame), steps_(steps) {}

    // Every ended step's status file at least minutes old is reported again.
    void check_terminated_dir(int minutes);
    // The hourly scan.
    void terminatedScan();
    static int terminatedScanMs();

private:
    StepExecution& steps_;
};
