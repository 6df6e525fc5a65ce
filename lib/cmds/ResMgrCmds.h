// Command numbers of the resource and region managers: registrations, events, heartbeats, their failover
// (resmgr.def).
#pragma once

#include "cmds/CommandType.h"

#define ZV_COMMAND(Name, number) inline constexpr AllCommands CMD_##Name = AllCommands(number);
#define ZV_COMMAND_OF(Daemon, Name, number) \
    inline constexpr AllCommands CMD_##Daemon##Name = AllCommands(number);
#include "cmds/resmgr.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
