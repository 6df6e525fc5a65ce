// The type of every command number (cmds/*Cmds.h) and their printable names.
// Depends on nothing, so that any layer can name a command.
#pragma once

enum AllCommands : int;

// Printable name of a command number ("EndOfTransmission" for 0); "Unknown" when none.
const char* transaction_name(int command);
