// The job command file of zvsubmit (syntax in docs/submit.md): a [job] section and
// one [step NAME] section per step, "key = value" lines, "#" comments. parse reads
// it whole and answers false with a message naming the file and line at the first
// fault; nothing is half-read.
#pragma once

#include <string>
#include <vector>

namespace zvsubmit {

struct StepSpec {
    std::string name;
    int line = 0;  // of the section header
    // Lines of the keys that name files (the section header's when not given).
    int executableLine = 0, iwdLine = 0, outputLine = 0, errorLine = 0;
    std::string executable;
    std::string arguments;
    std::string input = "/dev/null";
    std::string output = "/dev/null";
    std::string error = "/dev/null";
    std::string iwd;
    std::string jobClass = "No_Class";
    std::string account;
    long long wallHard = -1, wallSoft = -1, cpuHard = -1, cpuSoft = -1;
    bool copyEnvironment = false;
    std::vector<std::string> environment;  // NAME=value, or NAME to copy
    std::string shell;
    // "<program> <argument>": the program's full path, then one argument (may be empty).
    std::string tracker;
    int nodes = 1;
    int tasksPerNode = 1;
};

struct JobSpec {
    std::string name;
    // 0 always, 1 error, 2 start, 3 never, 4 complete.
    int notification = 4;
    std::string notifyUser;
    std::vector<StepSpec> steps;
};

// Parses text read from the file named path (path only names it in messages).
bool parse(const std::string& path, const std::string& text, JobSpec& out, std::string& error);
bool parseFile(const std::string& path, JobSpec& out, std::string& error);
// A time limit: seconds, [[H:]M:]S, or "unlimited" (-1). False when malformed.
bool parseLimit(const std::string& text, long long& out);

}  // namespace zvsubmit
