// RefetchJobsTx (116) and ClusterFailure (187) from the central manager.
#pragma once

#include <vector>

#include "TransAction.h"
#include "base/zvstring.h"

// Answers 1 once the request has been read, even when no reset was queued.
class RefetchJobsInboundTx : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Acknowledges first; a detached thread then vacates the steps.
class ClusterFailureInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
