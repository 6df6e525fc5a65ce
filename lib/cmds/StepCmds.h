// Command numbers of step execution between the scheduler, the node daemons and the starters (steps.def).
#pragma once

#include "cmds/CommandType.h"

#define ZV_COMMAND(Name, number) inline constexpr AllCommands CMD_##Name = AllCommands(number);
#define ZV_COMMAND_OF(Daemon, Name, number) \
    inline constexpr AllCommands CMD_##Daemon##Name = AllCommands(number);
#include "cmds/steps.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
