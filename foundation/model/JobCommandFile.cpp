/*
 * Turns the text of a job command file into a Job. parse reads the text line by line into a
 * JobSpec of plain values, compares related keys at the end and hands the result over only if all
 * checks pass; parseFile feeds it a file. buildJob then makes the Job, its steps, nodes and tasks,
 * taking identity, groups and environment from the calling process. zvparseM chains the two and
 * adds a reference for its caller, and zvparseV checks a built job for steps, classes and
 * executables. Parse errors travel as "path:line: reason" text.
 */
#include "model/JobCommandFile.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "base/HostAddress.h"
#include "base/UserDb.h"
#include "base/zverror.h"
#include "model/Cluster.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "net/SwitchTable.h"

namespace zvsubmit {

namespace {

// A text of blanks alone gives an empty one. The casts matter here and below: isspace and its
// relatives are undefined for a negative char, as bytes above 127 can be.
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
    // A run of blanks is only remembered, and written as one space when the next visible character
    // comes: "Hard   Wall clock" gives "hard wall clock".
    std::string out;
    bool blank = false;
    for (char c : trim(k)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// At most nine digits are taken, so the largest value, 999999999, fits an int and atoi cannot
// overflow. Signs and blanks are refused, and "0" fails the last test after out was already set.
bool parsePositive(const std::string& v, int& out) {
    if (v.empty() || v.size() > 9) return false;
    for (char c : v)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::atoi(v.c_str());
    return out >= 1;
}

// Tabs are let through, and so are bytes above 127, which the cast keeps from looking negative.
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

// Reads seconds, M:S or H:M:S, with -1 for "unlimited"; out is left alone on failure. Each part
// multiplies the total by 60 and adds itself, so "1:30:00" goes 1, 90, 5400. Parts have no upper
// bound of their own: "0:90" is 90.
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
        // An empty part, as in "1::5" or ":30", is refused. Twelve digits a part keep the total
        // well inside a long long, so the range test after the loop sees a true value.
        if (p.empty() || p.size() > 12) return false;
        for (char c : p)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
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
    // The last part has no colon after it, so it is taken here; this also refuses a text that ends
    // in a colon.
    if (!take(cur)) return false;
    // Limits are kept to what an int can hold, 2147483647 seconds.
    if (total > INT_MAX) return false;
    out = total;
    return true;
}

// Collects into a local job and assigns out only at the very end, so a caller's JobSpec is
// unchanged when this returns false. The first error ends the reading.
bool parse(const std::string& path, const std::string& text, JobSpec& out, std::string& error) {
    JobSpec job;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    enum { NONE, JOB, STEP } section = NONE;
    bool sawJob = false;
    // Reads lineNo at the time of the call, which lets the checks after the loop point at an
    // earlier line by setting lineNo first.
    auto fail = [&](const std::string& why) {
        error = path + ":" + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = trim(raw);
        // '#' starts a comment only as the first visible character; later in a line it belongs to
        // the value. trim has also removed a carriage return at the line's end.
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // A lone "[" ends here as well, since its last character is not "]"; the substr below
            // can therefore count on two brackets.
            if (line.back() != ']')
                return fail(section == NONE ? notAJobCommandFile : "section header without \"]\"");
            std::string head = trim(line.substr(1, line.size() - 2));
            std::string word = lower(head.substr(0, head.find_first_of(" \t")));
            // The length test refuses "[job x]", which has the right first word but takes no name.
            if (word == "job" && head.size() == 3) {
                if (sawJob) return fail("a second [job] section");
                sawJob = true;
                section = JOB;
            } else if (word == "step") {
                std::string name = trim(head.substr(4));
                if (name.empty()) return fail("a step section needs a name: [step NAME]");
                for (char c : name)
                    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
                        return fail("step name \"" + name +
                                    "\" may hold only letters, digits, '_', '-' and '.'");
                // Names are compared with case, so "One" and "one" are two steps, although the
                // section word and the keys ignore case.
                for (const StepSpec& s : job.steps)
                    if (s.name == name) return fail("a second step named \"" + name + "\"");
                StepSpec s;
                s.name = name;
                // The line numbers of single keys start at the header's, so a message about a key
                // the step leaves out still has a line to name.
                s.line = s.executableLine = s.iwdLine = s.outputLine = s.errorLine = lineNo;
                job.steps.push_back(s);
                section = STEP;
            } else {
                return fail(section == NONE ? notAJobCommandFile : "unknown section [" + head + "]");
            }
            continue;
        }
        // The first '=' divides the line, so a value may hold more of them: "environment = A=1"
        // has the value "A=1".
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return fail(section == NONE ? notAJobCommandFile : "expected \"key = value\"");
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
                if (it == kinds.end())
                    return fail("notification must be always, error, start, never or complete");
                job.notification = it->second;
            } else if (key == "clusters") {
                // Names are separated by blanks, and a second clusters line adds to the list
                // instead of replacing it.
                std::stringstream words(value);
                std::string w;
                while (words >> w) {
                    for (char ch : w)
                        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' &&
                            ch != '.')
                            return fail("cluster name \"" + w +
                                        "\" may hold only letters, digits, '_', '-' and '.'");
                    job.clusters.push_back(w);
                }
                if (job.clusters.empty()) return fail("clusters needs at least one cluster name");
            } else if (key == "cluster metric") {
                std::string v = lower(value);
                if (v != "true" && v != "false") return fail("cluster metric must be true or false");
                job.clusterMetric = v == "true";
            } else if (key == "cluster input file" || key == "cluster output file") {
                // Each line adds one entry, stored whole; a "local, remote" pair is divided later
                // by Job::resolveRemoteClusterFiles.
                if (value.empty()) return fail(key + " needs a file name");
                (key == "cluster input file" ? job.clusterInputFiles : job.clusterOutputFiles)
                    .push_back(value);
            } else if (key == "notify user") {
                if (value.find_first_of(" \t,;") != std::string::npos)
                    return fail("notify user must be one address");
                job.notifyUser = value;
            } else {
                return fail("unknown job key \"" + key + "\"");
            }
            continue;
        }
        // The section is STEP here, and that is set only after a step was added, so back() exists
        // and is the step of the latest header.
        StepSpec& s = job.steps.back();
        // A time key just points this at its field; the single parseLimit call at the end of the
        // loop fills it. It stays null for other keys.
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
            if (value.empty() || value.find_first_of(" \t") != std::string::npos)
                return fail("class must be one word");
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
            // A later environment line replaces an earlier one. The words "copy all" must be the
            // whole value; otherwise it is a list divided at ';', so a variable's value cannot
            // hold that character.
            s.environment.clear();
            s.copyEnvironment = lower(value) == "copy all";
            if (!s.copyEnvironment) {
                std::istringstream items(value);
                std::string item;
                while (std::getline(items, item, ';')) {
                    item = trim(item);
                    if (item.empty()) continue;
                    // An item without '=' is a bare name: find gives npos and the whole item is
                    // checked. environmentOf later looks up its value.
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
        } else if (key == "checkpoint") {
            std::string v = lower(value);
            if (v == "no")
                s.checkpoint = 2;
            else if (v == "yes")
                s.checkpoint = 1;
            else if (v == "interval")
                s.checkpoint = 5;
            else
                return fail("checkpoint must be no, yes or interval");
            // Kept for the restart check after the loop, which can then name this line.
            s.checkpointLine = lineNo;
        } else if (key == "checkpoint directory") {
            if (value.empty()) return fail("checkpoint directory is empty");
            s.ckptDir = value;
        } else if (key == "checkpoint file") {
            if (value.empty() || value.back() == '/') return fail("checkpoint file must name a file");
            s.ckptFile = value;
        } else if (key == "hard checkpoint time limit") {
            limit = &s.ckptHard;
        } else if (key == "soft checkpoint time limit") {
            limit = &s.ckptSoft;
        } else if (key == "restart from checkpoint") {
            std::string v = lower(value);
            if (v != "yes" && v != "no") return fail("restart from checkpoint must be yes or no");
            s.restart = v == "yes";
        } else if (key == "nodes") {
            // The number is written straight into the step; a refused one does no harm, as the
            // whole job is then dropped.
            if (!parsePositive(value, s.nodes)) return fail("nodes must be a whole number of at least 1");
        } else if (key == "job type") {
            std::string v = lower(value);
            if (v == "serial")
                s.jobType = 0;
            else if (v == "parallel" || v == "mpich")
                s.jobType = 1;
            else
                return fail("job type must be serial, parallel or mpich");
            // mpich is a parallel job with a mark on top; the mark is set afresh each time, so a
            // later job type line can clear it.
            s.mpich = v == "mpich";
        } else if (key == "network") {
            std::vector<ZvNetworkUsage> usages;
            string why;
            // Parsed just to find mistakes at submit time: the usages are thrown away and the step
            // keeps the text. A value that parses but yields nothing is refused too.
            if (zv::parseNetworkUsages(string(value.c_str()), usages, why) != 0 || usages.empty())
                return fail(usages.empty() && why.length() == 0 ? std::string("network names no statement")
                                                                : std::string(why.c_str()));
            s.network = value;
        } else if (key == "tasks per node") {
            if (!parsePositive(value, s.tasksPerNode))
                return fail("tasks per node must be a whole number of at least 1");
        } else {
            return fail("unknown step key \"" + key + "\"");
        }
        if (limit && !parseLimit(value, *limit))
            return fail("\"" + key + "\" must be seconds, [[H:]M:]S or unlimited");
    }
    // With no section seen, as in an empty file or one of comments alone, the general hint is
    // given; a file with just [job] gets the narrower message.
    if (job.steps.empty()) return fail(section == NONE ? notAJobCommandFile : "no [step NAME] section");
    for (const StepSpec& s : job.steps) {
        // These checks wait until the whole text is read because keys may come in any order within
        // a step.
        if (!s.executable.empty()) continue;
        lineNo = s.line;
        return fail("step \"" + s.name + "\" names no executable");
    }
    for (const StepSpec& s : job.steps) {
        // A negative hard limit bounds nothing, so it passes with any soft one. A soft limit of -1
        // passes too: against a hard 3600, -1 > 3600 is false. The cpu and checkpoint pairs follow
        // the same rule.
        if (s.wallHard >= 0 && s.wallSoft > s.wallHard) {
            lineNo = s.line;
            return fail("step \"" + s.name + "\": the soft wall clock limit exceeds the hard one");
        }
        if (s.cpuHard >= 0 && s.cpuSoft > s.cpuHard) {
            lineNo = s.line;
            return fail("step \"" + s.name + "\": the soft cpu limit exceeds the hard one");
        }
        if (s.ckptHard >= 0 && s.ckptSoft > s.ckptHard) {
            lineNo = s.line;
            return fail("step \"" + s.name + "\": the soft checkpoint time limit exceeds the hard one");
        }
        // Both 0 and 2 refuse a restart, which leaves yes (1) and interval (5). The message points
        // at the checkpoint line if one was read, otherwise at the step's header.
        if (s.restart && (s.checkpoint == 2 || s.checkpoint == 0)) {
            lineNo = s.checkpointLine ? s.checkpointLine : s.line;
            return fail("step \"" + s.name +
                        "\": restart from checkpoint needs checkpoint = yes or interval");
        }
    }
    out = job;
    return true;
}

// An unreadable file gives an error without a line number. An empty one reaches parse as empty
// text and gets its hint.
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

extern char** environ;

namespace zvsubmit {

namespace {

const char* const kSchedulerId = "_Zorvaen_scheduler_ID_";

// Gives "NAME=value" texts. An item with '=' is passed on as written, even with an empty value; a
// bare name takes its value from this process and is left out when unset here.
std::vector<std::string> environmentOf(const StepSpec& s) {
    std::vector<std::string> out;
    if (s.copyEnvironment) {
        for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
        return out;
    }
    for (const std::string& item : s.environment) {
        if (item.find('=') != std::string::npos) {
            out.push_back(item);
        } else if (const char* v = std::getenv(item.c_str())) {
            out.push_back(item + "=" + v);
        }
    }
    return out;
}

// An empty path stays empty, so a step without an input file does not get the directory as one.
// Nothing is normalised: "../x" under /u/ann becomes "/u/ann/../x".
std::string absolute(const std::string& p, const std::string& base) {
    if (p.empty() || p[0] == '/') return p;
    return base + "/" + p;
}

// This machine's name as the daemons give it.
string localHost() {
    string own = zv::ownMachineName();
    if (own.length()) return own;
    // gethostname may leave a cut name without a terminator; the zeroed array and the size less
    // one guarantee it.
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) return string("localhost");
    return string(host);
}

std::string cwd() {
    std::vector<char> b(4096);
    // ERANGE means the path is longer than the buffer, which then doubles, from 4096 to 8192 and
    // on. Other failures give "." instead of ending the submit.
    while (!::getcwd(b.data(), b.size())) {
        if (errno != ERANGE) return ".";
        b.resize(b.size() * 2);
    }
    return b.data();
}

}  // namespace

// Expects a spec that parse accepted and does not check it again. With host "hosta" and number 12
// the job is "hosta.12" and its steps "hosta.12.0", "hosta.12.1" in file order. An empty base
// means the current directory.
Job* buildJob(const JobSpec& spec, const std::string& hostText, int number, const std::string& jcfPath,
              const std::string& base) {
    Job* job = Job::createNew();
    std::string here = base.empty() ? cwd() : base;
    auto* c = new Credential();
    // The real ids are used, not the effective ones, so a program with a set-uid bit still makes
    // the job of the user who started it.
    c->uid = static_cast<int>(::getuid());
    c->gid = static_cast<int>(::getgid());
    ZvPasswd pw;
    // If the user is not found, the name and home directory keep their initial values and the ids
    // above still identify the user.
    if (getpwuid_zv(::getuid(), pw) == 0) {
        c->user_name = pw.name;
        c->home_dir = pw.dir;
    }
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    // The first call gave the count, this one the list. Should the two counts differ, the
    // credential gets no groups rather than a doubtful list.
    if (n > 0 && ::getgroups(n, groups.data()) == n)
        for (gid_t g : groups) c->groups.push_back(static_cast<int>(g));
    job->credential(*c);
    std::string id = hostText + "." + std::to_string(number);
    job->id_ = id.c_str();
    job->number_ = number;
    job->queue_key_ = number;
    job->name_ = (spec.name.empty() ? id : spec.name).c_str();
    job->submit_host_ = localHost();
    job->schedd_host_ = hostText.c_str();
    job->scheduler_id_ = kSchedulerId;
    job->queue_date_ = static_cast<long long>(::time(nullptr));
    job->num_executables_ = static_cast<int>(spec.steps.size());
    job->cmd_file_ = absolute(jcfPath, here).c_str();
    // Made only on request: Job::encode writes no routing record for a job without one.
    if (!spec.clusters.empty() || spec.clusterMetric) {
        auto* info = new ClusterInfo();
        info->metric_request = spec.clusterMetric ? 1 : 0;
        for (const std::string& c : spec.clusters) info->requested_clusters.push_back(string(c.c_str()));
        if (!job->credential()->user_name.empty()) info->submitting_user = job->credential()->user_name;
        job->clusterInfo(info);
    }
    for (const std::string& f : spec.clusterInputFiles)
        job->cluster_input_files_.push_back(string(f.c_str()));
    for (const std::string& f : spec.clusterOutputFiles)
        job->cluster_output_files_.push_back(string(f.c_str()));
    int place = 0;
    for (const StepSpec& st : spec.steps) {
        Step* s = Step::allocate();
        s->id(string((id + "." + std::to_string(place)).c_str()));
        s->name_ = st.name.c_str();
        s->setRareText(&StepRare::tracker, st.tracker.c_str());
        // place moves on here, so from this point the step's own index is place - 1, as the
        // checkpoint file name uses it.
        s->number_ = place++;
        StepVars* v = s->stepVars();
        v->class_name = st.jobClass.c_str();
        v->account = st.account.c_str();
        // The step's directory is relative to the base, its input, output and error files to that
        // directory. With base /u/ann, directory "run" and output "o.txt" the file is
        // /u/ann/run/o.txt.
        std::string iwd = st.iwd.empty() ? here : absolute(st.iwd, here);
        v->iwd = iwd.c_str();
        v->input = absolute(st.input, iwd).c_str();
        v->output = absolute(st.output, iwd).c_str();
        v->error = absolute(st.error, iwd).c_str();
        v->shell = (st.shell.empty() ? pw.shell : string(st.shell.c_str()));
        for (const std::string& e : environmentOf(st)) v->environment.push_back(string(e.c_str()));
        v->notification = spec.notification;
        v->notify_user = spec.notifyUser.c_str();
        v->setLimits().wall_hard = st.wallHard;
        v->setLimits().wall_soft = st.wallSoft;
        v->setLimits().cpu_hard = st.cpuHard;
        v->setLimits().cpu_soft = st.cpuSoft;
        v->checkpoint = st.checkpoint;
        // Checkpoint settings of a step that takes none are dropped here, its limits included.
        if (st.checkpoint == 1 || st.checkpoint == 5) {
            std::string dir = st.ckptDir.empty() ? iwd : absolute(st.ckptDir, iwd);
            v->setRareText(&StepVarsRare::ckpt_dir, dir.c_str());
            // Index and job id keep default names apart: step 0 of "hosta.12" writes
            // "hosta.12.0.ckpt".
            std::string file =
                st.ckptFile.empty() ? id + "." + std::to_string(place - 1) + ".ckpt" : st.ckptFile;
            v->setRareText(&StepVarsRare::ckpt_file, file.c_str());
            v->setLimits().ckpt_hard = st.ckptHard;
            v->setLimits().ckpt_soft = st.ckptSoft;
            if (st.restart) v->flags |= StepVars::SV_RESTART_FROM_CKPT;
        }
        s->job_type_ = st.jobType;
        if (st.mpich) v->flags |= StepVars::SV_MPICH;
        s->setRareText(&StepRare::network_usages, st.network.c_str());
        auto* node = new Node();
        // Equal bounds ask for exactly this number of machines.
        node->min = node->max = st.nodes;
        auto* task = new Task();
        // A serial step's one task is the master task, which the starter runs. A
        // parallel step's master task (the launcher, once, on the step's first
        // machine) starts the parallel tasks, "tasks per node" on every machine.
        task->task_type = 1;
        task->instances_per_node = st.jobType == 1 ? 1 : st.tasksPerNode;
        // Unlike the data files, the program is relative to the base and not to the step's
        // directory: "a.out" under /u/ann is /u/ann/a.out even if the step runs in "run".
        task->taskVars()->executable = absolute(st.executable, here).c_str();
        task->taskVars()->arguments = st.arguments.c_str();
        // The master task goes in first, and zvparseV depends on that order, as it looks at the
        // front task alone.
        node->addTask(task);
        if (st.jobType == 1) {
            auto* parallel = new Task();
            parallel->task_type = 2;
            // With 4 nodes and 8 tasks per node this makes 32 parallel tasks beside the one
            // launcher, both from the same program and arguments.
            parallel->instances_per_node = st.tasksPerNode;
            parallel->taskVars()->executable = task->taskVars()->executable;
            parallel->taskVars()->arguments = task->taskVars()->arguments;
            node->addTask(parallel);
        }
        s->addNode(node);
        job->addStep(s);
    }
    return job;
}

}  // namespace zvsubmit

// Returns 0 with a job in *job, or -1 with *job null and, if the caller gave a place for it, a new
// ZvError.
int zvparseM(const char* file, Job** job, const char*, const char*, int, const char*, int jobid,
             const char* schedd_host, ZvConfig*, ZvError** error, int, const char* submit_cwd,
             const char* executable_name, int) {
    if (job) *job = nullptr;
    zvsubmit::JobSpec spec;
    std::string why;
    // A null file or job ends the test before parseFile runs, so why stays empty and the fixed
    // text below is used.
    if (!file || !job || !zvsubmit::parseFile(file, spec, why)) {
        if (error)
            *error = new ZvError(0x83, 1, nullptr, "%s", why.empty() ? "no job command file" : why.c_str());
        return -1;
    }
    (void)executable_name;
    Job* j =
        zvsubmit::buildJob(spec, schedd_host ? schedd_host : "", jobid, file, submit_cwd ? submit_cwd : "");
    // The routing record and the cluster files are the scheduler's (the job keeps
    // the ones it arrived with): a re-parse carries none.
    j->clusterInfo(nullptr);
    j->cluster_input_files_.clear();
    j->cluster_output_files_.clear();
    // This reference is the caller's, who releases it when done with the job.
    j->get_ref("zvparseM");
    *job = j;
    return 0;
}

// Checks what a job needs before it can be run, and reports the first lack with -1. The class is
// tested here because parse accepts a step without one.
int zvparseV(Job* job, ZvConfig*, ZvError** error, int) {
    auto fail = [&](const char* why) {
        if (error) *error = new ZvError(0x83, 1, nullptr, "%s", why);
        return -1;
    };
    if (!job || job->stepCount() < 1) return fail("the job has no step");
    for (Step* s = job->steps().getFirstJobStep(); s; s = job->steps().getNextJobStep(s)) {
        // Looks at the first task of the first node, where buildJob puts the master task. The
        // earlier tests guard each front() against an empty list.
        const Node* n = s->nodes().empty() ? nullptr : s->nodes().front();
        if (!n || n->tasks().empty() || n->tasks().front()->taskVars()->executable.empty())
            return fail("a step has no executable");
        if (s->stepVars()->class_name.empty()) return fail("a step has no class");
    }
    return 0;
}
