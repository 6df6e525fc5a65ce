// The job command file (syntax in docs/submit.md), read by zvsubmit and, as the job's
// owner, by the user proxy (zvparseM): a [job] section and
// one [step NAME] section per step, "key = value" lines, "#" comments. parse reads
// it whole and answers false with a message naming the file and line at the first
// fault; nothing is half-read.
#pragma once

#include <string>
#include <vector>

class Job;
class ZvConfig;
class ZvError;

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
    // Checkpointing: 2 no, 1 yes (on order), 5 at intervals, 0 not given; the directory and file
    // of the checkpoint (relative: under the directory, itself relative to the
    // initial directory), its time limits, and a restart from an existing checkpoint.
    int checkpoint = 0;
    std::string ckptDir, ckptFile;
    long long ckptHard = -1, ckptSoft = -1;
    bool restart = false;
    int checkpointLine = 0;
    // "job type": 0 serial, 1 parallel; mpich: job type mpich (parallel, flag 0x40).
    int jobType = 0;
    bool mpich = false;
    // "network": the step's network statements (protocol,network id,mode,instances
    // joined by ";").
    std::string network;
};

struct JobSpec {
    std::string name;
    // 0 always, 1 error, 2 start, 3 never, 4 complete.
    int notification = 4;
    std::string notifyUser;
    // The clusters the job is sent to (the first one runs it); empty: this cluster.
    std::vector<std::string> clusters;
    // The cluster metric exit chooses the cluster (among clusters, when named).
    bool clusterMetric = false;
    // Cluster files: "local" or "local, remote" entries.
    std::vector<std::string> clusterInputFiles, clusterOutputFiles;
    std::vector<StepSpec> steps;
};

// Parses text read from the file named path (path only names it in messages).
bool parse(const std::string& path, const std::string& text, JobSpec& out, std::string& error);
bool parseFile(const std::string& path, JobSpec& out, std::string& error);
// A time limit: seconds, [[H:]M:]S, or "unlimited" (-1). False when malformed.
bool parseLimit(const std::string& text, long long& out);

// Builds the job from the description: the caller's credential, this host, now, the
// scheduler id, the job id from host text and number, one executable per step.
// Relative paths are taken from base (empty: the current directory).
Job* buildJob(const JobSpec& spec, const std::string& hostText, int number, const std::string& jcfPath,
              const std::string& base = std::string());

}  // namespace zvsubmit

// Parses the job command file as a job of the calling user (the user proxy runs it as
// the job's owner): jobid and schedd_host name the job, submit_cwd is the directory
// relative paths are taken from; executable_name and the other arguments are kept for
// the callers' sake. 0 with *job (one
// reference the caller's) or -1 with *error.
int zvparseM(const char* file, Job** job, const char* a, const char* b, int version, const char* c, int jobid,
             const char* schedd_host, ZvConfig* cfg, ZvError** error, int d, const char* submit_cwd,
             const char* executable_name, int remote);
// Checks a parsed job: at least one step, each with an executable and a class. 0 or
// -1 with *error.
int zvparseV(Job* job, ZvConfig* cfg, ZvError** error, int flags);
