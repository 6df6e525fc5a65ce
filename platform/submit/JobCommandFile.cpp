/*
 * Turns the text of a job command file into a JobSpec, or into one message that names the file and
 * a line. parseFile reads the file into a string and hands it to parse, which goes line by line
 * with the current section as its state: headers switch the section, and keys fill the job or the
 * step opened last. Checks that need a whole step, such as a soft limit above its hard one, wait
 * until the last line is read. The result is built in a local JobSpec and copied out at the end,
 * so a failed parse leaves the caller's object as it was.
 */
#include "JobCommandFile.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace zvsubmit {

namespace {

// Text of nothing but blanks gives an empty string, because e stops at b. The casts to unsigned
// char matter: the ctype functions are undefined for the negative values that a plain char may
// hold.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Keys are compared without case and with runs of blanks as one.
std::string normalKey(const std::string& k) {
    std::string out;
    bool blank = false;
    for (char c : trim(k)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A run of blanks is just remembered here and written as one blank when the next word
            // begins, so "Hard  CPU   Limit" becomes "hard cpu limit".
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Nine digits at most, so the largest value, 999999999, fits an int and atoi cannot overflow. A
// sign fails the digit test; zero fails the last test, though out has been written by then.
bool parsePositive(const std::string& v, int& out) {
    if (v.empty() || v.size() > 9) return false;
    for (char c : v)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::atoi(v.c_str());
    return out >= 1;
}

// Tabs pass, and so do bytes from 0x80 up, since the comparison is unsigned; UTF-8 text is
// therefore accepted.
bool hasControl(const std::string& v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return true;
    return false;
}

bool validEnvName(const std::string& n) {
    if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// What a text that is not a job command file at all (a shell script, say) is told.
const char* const notAJobCommandFile =
    "not a job command file: it needs a [step NAME] section naming the program to run (and may start with a "
    "[job] section), for example:\n    [step one]\n    executable = /home/you/hello.sh\n"
    "(docs/submit.md describes the keys)";

}  // namespace

bool parseLimit(const std::string& text, long long& out) {
    std::string t = lower(trim(text));
    if (t == "unlimited") {
        out = -1;
        return true;
    }
    if (t.empty()) return false;
    long long total = 0;
    int parts = 0;
    std::string cur;
    auto take = [&](const std::string& p) {
        if (p.empty() || p.size() > 12) return false;
        for (char c : p)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        // Each part moves the earlier ones up by a factor of 60: "1:30:00" goes 1, 90, 5400. The
        // limits on digits and parts keep total far inside a long long, so the INT_MAX test after
        // the loop sees a true value.
        total = total * 60 + std::atoll(p.c_str());
        return ++parts <= 3;
    };
    for (char c : t) {
        if (c == ':') {
            if (!take(cur)) return false;
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last part has no colon after it and is taken here; an empty one, as in "5:", fails.
    if (!take(cur)) return false;
    if (total > INT_MAX) return false;
    out = total;
    return true;
}

bool parse(const std::string& path, const std::string& text, JobSpec& out, std::string& error) {
    JobSpec job;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    enum { NONE, JOB, STEP } section = NONE;
    bool sawJob = false;
    // Uses lineNo as it stands at the call, so the checks after the loop first set it to the
    // header line of the step at fault.
    auto fail = [&](const std::string& why) {
        error = path + ":" + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Before the first section a malformed line suggests that the text is something else
            // altogether, so the longer help replaces the syntax message.
            if (line.back() != ']') return fail(section == NONE ? notAJobCommandFile : "section header without \"]\"");
            // The line starts with '[' and ends with ']', so it has at least two characters and
            // the length cannot wrap below zero; "[]" gives an empty head.
            std::string head = trim(line.substr(1, line.size() - 2));
            std::string word = lower(head.substr(0, head.find_first_of(" \t")));
            // The size test turns away "[job x]", which then ends as an unknown section.
            if (word == "job" && head.size() == 3) {
                if (sawJob) return fail("a second [job] section");
                sawJob = true;
                section = JOB;
            } else if (word == "step") {
                std::string name = trim(head.substr(4));
                if (name.empty()) return fail("a step section needs a name: [step NAME]");
                for (char c : name)
                    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
                        return fail("step name \"" + name + "\" may hold only letters, digits, '_', '-' and '.'");
                // Step names are compared with case, unlike keys, so "one" and "One" are two
                // steps.
                for (const StepSpec& s : job.steps)
                    if (s.name == name) return fail("a second step named \"" + name + "\"");
                StepSpec s;
                s.name = name;
                s.line = s.executableLine = s.iwdLine = s.outputLine = s.errorLine = lineNo;
                job.steps.push_back(s);
                section = STEP;
            } else {
                return fail(section == NONE ? notAJobCommandFile : "unknown section [" + head + "]");
            }
            continue;
        }
        // The first '=' splits the line, so a value may hold more of them: "environment = A=1;B=2"
        // gives the value "A=1;B=2".
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail(section == NONE ? notAJobCommandFile : "expected \"key = value\"");
        std::string key = normalKey(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (hasControl(value)) return fail("control characters in the value of \"" + key + "\"");
        if (section == NONE) return fail(notAJobCommandFile);
        if (section == JOB) {
            if (key == "name") {
                job.name = value;
            } else if (key == "notification") {
                static const std::map<std::string, int> kinds = {
                    {"always", 0}, {"error", 1}, {"start", 2}, {"never", 3}, {"complete", 4}};
                auto it = kinds.find(lower(value));
                if (it == kinds.end()) return fail("notification must be always, error, start, never or complete");
                job.notification = it->second;
            } else if (key == "notify user") {
                if (value.find_first_of(" \t,;") != std::string::npos)
                    return fail("notify user must be one address");
                job.notifyUser = value;
            } else {
                return fail("unknown job key \"" + key + "\"");
            }
            continue;
        }
        // The section becomes STEP only after a push_back, so steps is not empty here. The
        // reference is fetched anew for each line because the next header's push_back may move the
        // elements.
        StepSpec& s = job.steps.back();
        // The limit keys just set this pointer and share one parse and one message below; for
        // other keys it stays null.
        long long* limit = nullptr;
        if (key == "executable") {
            if (value.empty()) return fail("executable is empty");
            s.executable = value;
            s.executableLine = lineNo;
        } else if (key == "arguments") {
            s.arguments = value;
        } else if (key == "input") {
            s.input = value;
        } else if (key == "output") {
            s.output = value;
            s.outputLine = lineNo;
        } else if (key == "error") {
            s.error = value;
            s.errorLine = lineNo;
        } else if (key == "initial directory") {
            s.iwd = value;
            s.iwdLine = lineNo;
        } else if (key == "class") {
            if (value.empty() || value.find_first_of(" \t") != std::string::npos) return fail("class must be one word");
            s.jobClass = value;
        } else if (key == "account") {
            s.account = value;
        } else if (key == "hard wall clock limit") {
            limit = &s.wallHard;
        } else if (key == "soft wall clock limit") {
            limit = &s.wallSoft;
        } else if (key == "hard cpu limit") {
            limit = &s.cpuHard;
        } else if (key == "soft cpu limit") {
            limit = &s.cpuSoft;
        } else if (key == "environment") {
            // A repeated key replaces the earlier list instead of adding to it, and also overrides
            // an earlier "copy all".
            s.environment.clear();
            s.copyEnvironment = lower(value) == "copy all";
            if (!s.copyEnvironment) {
                std::istringstream items(value);
                std::string item;
                while (std::getline(items, item, ';')) {
                    item = trim(item);
                    if (item.empty()) continue;
                    // Without an '=' find gives npos, so the whole item is the name.
                    std::string name = trim(item.substr(0, item.find('=')));
                    if (!validEnvName(name)) return fail("bad environment variable name \"" + name + "\"");
                    s.environment.push_back(item);
                }
            }
        } else if (key == "shell") {
            s.shell = value;
        } else if (key == "tracker") {
            if (value.empty() || value[0] != '/') return fail("tracker must name a program by its full path");
            s.tracker = value;
        } else if (key == "nodes") {
            if (!parsePositive(value, s.nodes)) return fail("nodes must be a whole number of at least 1");
        } else if (key == "tasks per node") {
            if (!parsePositive(value, s.tasksPerNode)) return fail("tasks per node must be a whole number of at least 1");
        } else {
            return fail("unknown step key \"" + key + "\"");
        }
        if (limit && !parseLimit(value, *limit))
            return fail("\"" + key + "\" must be seconds, [[H:]M:]S or unlimited");
    }
    if (job.steps.empty()) return fail(section == NONE ? notAJobCommandFile : "no [step NAME] section");
    for (const StepSpec& s : job.steps) {
        if (!s.executable.empty()) continue;
        lineNo = s.line;
        return fail("step \"" + s.name + "\" names no executable");
    }
    for (const StepSpec& s : job.steps) {
        // A hard limit of -1 is unlimited and accepts any soft one; a soft limit of -1 is never
        // above a hard one. With a hard limit of 3600, a soft one of 3600 passes and 3601 fails.
        if (s.wallHard >= 0 && s.wallSoft > s.wallHard) {
            lineNo = s.line;
            return fail("step \"" + s.name + "\": the soft wall clock limit exceeds the hard one");
        }
        if (s.cpuHard >= 0 && s.cpuSoft > s.cpuHard) {
            lineNo = s.line;
            return fail("step \"" + s.name + "\": the soft cpu limit exceeds the hard one");
        }
    }
    out = job;
    return true;
}

bool parseFile(const std::string& path, JobSpec& out, std::string& error) {
    std::ifstream f(path);
    if (!f) {
        error = path + ": cannot be read";
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(path, ss.str(), out, error);
}

}  // namespace zvsubmit
