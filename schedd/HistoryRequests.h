// Administrators' requests of the scheduler beside drain, resume and flush:
// GetHistory (49) sends the job or reservation history file in one piece and
// truncates it on a non-zero acknowledgement; Purge (71) drops what is queued to the
// named machines and vacates their steps. Both admit administrators only, by the
// connection's authenticated uid.
#pragma once

#include "TransAction.h"

class GetHistoryInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    int validateFailure() override;
};

class PurgeInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
