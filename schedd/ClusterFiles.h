// Cluster files. Input files go with RemoteJob (137) after its second reply: the
// sending scheduler's user proxy reads them as the owner, the receiving one's writes
// them at their remote names (ZmJob's operations, ClusterFiles.cpp). Output files:
// when every step of a job from another cluster has ended, they go back to a
// scheduler of the submitting cluster as CopyOutputFiles (58), read here and written
// there by the user proxy as each cluster's owner; a job submitted here has them
// copied locally. A peer writes no name outside the job's initial directory.
//
// Wire of 58 (one connection): the job; reply 1, or 2 (no routing record, or a local
// name outside the job's initial directory); the files (the proxy's transfer
// records); reply 1 when every file was written.
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

class ScheddJob;
class ZmDaemon;

namespace zv {
// The absolute path with ".", ".." and repeated slashes resolved, taken as text (no
// link is followed); "" for a relative one.
string normalisedPath(const string& path);
// path is dir or lies below it, both normalised so; false for a relative one.
bool pathInside(const string& path, const string& dir);
}  // namespace zv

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
