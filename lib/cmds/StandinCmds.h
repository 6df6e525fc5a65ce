// Command numbers of the stand-ins of platform/: the test daemon and the owner commands to the central
// manager stand-in (standins.def).
#pragma once

#include "cmds/CommandType.h"

#define ZV_COMMAND(Name, number) inline constexpr AllCommands CMD_##Name = AllCommands(number);
#define ZV_COMMAND_OF(Daemon, Name, number) \
    inline constexpr AllCommands CMD_##Daemon##Name = AllCommands(number);
#include "cmds/standins.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
