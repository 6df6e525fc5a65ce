// Accounting switches (commands 113 and 145): an administrator turns job or
// reservation accounting off and on again. The filter admits root and the users of
// the configuration's administrator list only.
#pragma once

#include "TransAction.h"

class ControlAccountingCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
    void do_command() override;
};

class ControlReservationAccountingCommand : public ControlAccountingCommand {
public:
    using ControlAccountingCommand::ControlAccountingCommand;
    void do_command() override;
};
