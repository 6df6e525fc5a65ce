// Running other programs from zvrctl: a command text split at blanks and run
// without a shell, or a text run through "/bin/sh -c"; both wait for the end.
#pragma once

#include <string>
#include <vector>

namespace zvrctl {

// The words of text, split at blanks (runs of blanks give no empty words).
std::vector<std::string> splitAtBlanks(const std::string& text);
// Starts argv[0] (a path) with argv and only the descriptors 0 to 2, and waits: the wait status, or -1 when
// the program could not be started (errno-like reason in *error).
int spawnAndWait(const std::vector<std::string>& argv, int* error = nullptr);
// "/bin/sh -c text", waited for: the wait status, -1 when the shell did not start.
int runShell(const std::string& text);
// word quoted for the shell so that it reaches the program unchanged.
std::string shellQuote(const std::string& word);

}  // namespace zvrctl
