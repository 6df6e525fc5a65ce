// Argument helpers of the administration commands: the locale check of a command
// line and the collection of word and host lists at an argument cursor.
#pragma once

#include "base/zvstring.h"

// 0 when the argument holds only ASCII characters (the locale's check of the
// commands), else 1.
int nls_verify_string(const char* program, const char* argument);

// Checks the first argc arguments in turn with nls_verify_string: 0 when all pass,
// else the non-zero result of the first that fails.
int NLS_CommandLineCheck(int argc, char** argv, char* program);
// The commands' first check: true when every argument is ASCII; else false after
// "<cmd>: 2512-297 The arguments of this command contain characters not in the
// ASCII character set. Exiting.".
bool argumentsAreAscii(int argc, char** argv, const char* cmd);

// The usage lines every administration command begins with: "Usage: <cmd> { -? | -H
// | -v |" (the command adds its own options and the closing brace), and the extended
// help's "Options:" with the -?, -H and -v lines.
void printUsageHead(const char* cmd);
void printStandardOptions();

// The words at *cursor, up to a null word or one beginning with "-", copied into a
// new null-terminated array (free each word and the array with freeStrings); the
// cursor is advanced past the words taken. Null when the first word is null (or
// begins with "-"), or, after "<program>: 2512-010 Unable to allocate memory.", when
// memory ran out.
char** GetStrings(char*** cursor);
// The same for host names; with adjust 1 each name is first put in its full form
// (formFullHostname), with 0 it is copied unchanged.
char** GetHosts(char*** cursor, int adjust);
void freeStrings(char** words);

// The machine name in the form the configuration and the daemons use: a name the
// current configuration has a machine stanza for, or this machine's own name, stays
// as it is; any other name becomes the resolver's canonical name when it has one.
string formFullHostname(const char* name);
// 1 when the two names denote the same machine: equal without regard to case, or
// equal up to the first "." when one of them has no domain part.
int sameHostname(const char* a, const char* b);
// This machine's name as the daemons give it (the frame's local host name).
string OfficialHostname();

class ZvConfig;
// The configuration whose machine stanzas formFullHostname keeps (null: none).
void setHostnameConfiguration(const ZvConfig* cfg);

// The program name used in the messages of GetStrings and GetHosts.
void setCommandName(const char* name);
