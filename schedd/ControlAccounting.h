// Accounting switches (commands 113 and 145): an administrator turns job or
// reservation accounting off and on again (the rows' sender rule: root and the users
// of the configuration's administrator list).
#pragma once

#include "TransAction.h"

class ControlAccountingCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ControlReservationAccountingCommand : public ControlAccountingCommand {
public:
    using ControlAccountingCommand::ControlAccountingCommand;
    void do_command() override;
};
