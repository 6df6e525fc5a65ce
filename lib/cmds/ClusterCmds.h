// Command numbers of multicluster and scale-across traffic between clusters (clusters.def).
#pragma once

#include "cmds/CommandType.h"

#define ZV_COMMAND(Name, number) inline constexpr AllCommands CMD_##Name = AllCommands(number);
#define ZV_COMMAND_OF(Daemon, Name, number) \
    inline constexpr AllCommands CMD_##Daemon##Name = AllCommands(number);
#include "cmds/clusters.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
