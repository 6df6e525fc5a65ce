// Command numbers of every transaction (commands.def) and their printable names.
// Depends on nothing, so that any layer can name a command.
#pragma once

enum AllCommands {
#define ZV_COMMAND(Name, number) CMD_##Name = number,
#define ZV_COMMAND_OF(Daemon, Name, number) CMD_##Daemon##Name = number,
#include "commands.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
};

// Printable name of a command number ("EndOfTransmission" for 0); "Unknown" when none.
const char* transaction_name(int command);
