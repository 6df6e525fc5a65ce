// The one-machine cluster with the checkpoint stand-ins: the checkpointing starter in
// the cluster's bin, the checkpoint component in the node daemon's settings
// (extraSettings, which a fixture may add to before bringUp), and zvckpt run as the
// owner.
#pragma once

#include <unistd.h>

#include "cluster_job.h"

namespace zvtest {

class CkptClusterJob : public ClusterJob {
protected:
    void SetUp() override {
        ClusterJob::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(::symlink((kBuild + "/platform/ckpt/zvckptstarter").c_str(),
                            dir.file("bin/zvckptstarter").c_str()),
                  0);
        // The node daemon runs checkpointable steps only with the component installed.
        extraSettings = "CKPT_COMPONENT = " + kBuild + "/platform/ckpt/libpelk.so\n";
    }
    Run zvckpt(const std::string& kind, const std::string& step) {
        return run({kBuild + "/platform/ckptcmd/zvckpt", "-h", host, "-p", std::to_string(scheddPort), "-k",
                    kind, step},
                   &users.owner);
    }
};

}  // namespace zvtest
