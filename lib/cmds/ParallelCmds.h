// Command numbers of parallel and MPICH tasks (parallel.def).
#pragma once

#include "cmds/CommandType.h"

#define ZV_COMMAND(Name, number) inline constexpr AllCommands CMD_##Name = AllCommands(number);
#define ZV_COMMAND_OF(Daemon, Name, number) \
    inline constexpr AllCommands CMD_##Daemon##Name = AllCommands(number);
#include "cmds/parallel.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
