// Cluster output files: when every step of a job from another cluster has ended,
// its output files go back to a scheduler of the submitting cluster as
// CopyOutputFiles (58), read here and written there by the user proxy as each
// cluster's owner; a job submitted here has them copied locally.
//
// Wire (one connection): the job; reply 1, or 2 (no routing record); the files
// (the proxy's transfer records); reply 1 when every file was written.
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

class ScheddJob;
class ZmDaemon;

class CopyOutputFilesOutboundTx : public OutboundTransAction {
public:
    CopyOutputFilesOutboundTx(ZmDaemon& d, ScheddJob* je, const std::vector<string>& schedds);
    ~CopyOutputFilesOutboundTx() override;
    void do_command() override;
    // Six sends to each scheduler, then the next; none left: the owner is mailed and
    // the job ends here without its files.
    int reInit(int) override;
    // The job ends here: spool files, copies, job queue, trees.
    void cleanupJob();

    size_t index = 0;
    int retries = 0;
    int retry_limit = 5;

private:
    void mailOwner(const string& text);
    ZmDaemon& d_;
    ScheddJob* je_;
    std::vector<string> schedds_;
    string job_id_;
    bool cleaned_ = false;
};

class CopyOutputFilesInboundTx : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
