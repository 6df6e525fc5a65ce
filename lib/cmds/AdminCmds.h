// Command numbers of the administrators' control of daemons, classes, accounting and spools (admin.def).
#pragma once

#include "cmds/CommandType.h"

#define ZV_COMMAND(Name, number) inline constexpr AllCommands CMD_##Name = AllCommands(number);
#define ZV_COMMAND_OF(Daemon, Name, number) \
    inline constexpr AllCommands CMD_##Daemon##Name = AllCommands(number);
#include "cmds/admin.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
