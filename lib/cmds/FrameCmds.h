// Command numbers of every daemon: the end of a connection, pings, log switches and protocol resets
// (frame.def).
#pragma once

#include "cmds/CommandType.h"

#define ZV_COMMAND(Name, number) inline constexpr AllCommands CMD_##Name = AllCommands(number);
#define ZV_COMMAND_OF(Daemon, Name, number) \
    inline constexpr AllCommands CMD_##Daemon##Name = AllCommands(number);
#include "cmds/frame.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
