// The scheduler's shutdown notice (command 24) to the central manager's collector and
// to the resource manager: an empty record. The event is posted when the notice went
// out and when it was given up, so shutdown never waits for an absent peer.
#pragma once

#include <memory>

#include "TransAction.h"
#include "cmds/ManagerCmds.h"
#include "sync/Event.h"

class ScheddShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit ScheddShutdownOutboundTransaction(std::shared_ptr<SynchronizationEvent> event)
        : OutboundTransAction(CMD_ScheddShutdown, ZV_STREAM_SOCKET), event_(std::move(event)) {}
    ~ScheddShutdownOutboundTransaction() override { event_->post(-1); }
    void do_command() override;
    // No retry.
    int reInit(int) override {
        event_->post(-1);
        return 0;
    }
    void dequeued() override {
        OutboundTransAction::dequeued();
        event_->post(-1);
    }

private:
    std::shared_ptr<SynchronizationEvent> event_;
};
