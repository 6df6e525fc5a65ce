// zvrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ] [ -j joblist | joblist ] [ -u userlist ]
//      [ -h hostlist ] [ -f category_list ] [ -r category_list ]
// The job queue listing: asks the resource manager for the cluster's jobs through the
// command API and prints the standard, long, custom or raw listing, or with -w the
// workload statistics of running steps from their node daemons. docs/commands.md.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JobRecords.h"
#include "base/UserDb.h"
#include "base/version.h"
#include "base/zverror.h"
#include "command/CommandLine.h"
#include "command/QueriedObjects.h"
#include "command/QueryApi.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Job.h"
#include "model/Step.h"
#include "route/Element.h"

namespace {

// The API handle, null until main opens the API. finish reads it to decide whether there is a
// connection to release, so the -?, -H and -v exits can run before the API is opened.
ZvrHandle* rm_handle = nullptr;
// Host name used in the error messages about the resource manager; main fills it from the
// configuration before the first query.
string activeResd;

// ZV_QUERY_TIMES=1: the phase times (CLOCK_MONOTONIC ns) on standard error at the end,
// for the benchmarks' budget split: entry, API open, answer decoded, listing written,
// and the time the listing took while the answer streamed in.
long long g_times[4] = {};
// Summed over the addJob calls only; the time finish takes to print kept rows is not in it.
long long g_listingNs = 0;  // spent in the listing while the answer streamed in
// Seconds are widened to long long before the multiplication, so 2 s and 5 ns give 2000000005
// without overflowing a narrower type.
long long monoNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The common way out once options are being read. It ends in std::exit, which does not run the
// destructors of main's local objects, so anything that must be released has to be released here
// or before the call.
[[noreturn]] void finish(int rc) {
    // Flushed before the last time stamp, so the "listed" time includes writing the buffered
    // output.
    outFlush();
    // Setting the variable to any value, even an empty one, turns the times on. Phases that were
    // not reached print as 0: an answer time is taken only by the streamed listing, not by -w.
    if (g_times[0] && std::getenv("ZV_QUERY_TIMES")) {
        g_times[3] = monoNs();
        std::fprintf(stderr, "times main=%lld init=%lld answer=%lld listed=%lld inlisting=%lld\n", g_times[0],
                     g_times[1], g_times[2], g_times[3], g_listingNs);
    }
    if (rm_handle) zvr_free_resmgr(rm_handle, nullptr);
    std::exit(rc);
}

// Builds the one-line synopsis from catalog pieces, each option wrapped in its own brackets; with
// the default texts it starts "Usage: zvrq [ -? ] [ -H ]". The first part is formatted into 64
// bytes, so a longer translation is cut there.
void printUsage(bool toErr) {
    std::string u = catalogText(1, 41, "Usage: %1$s");
    char b[64];
    std::snprintf(b, sizeof b, u.c_str(), "zvrq");
    std::string line = b;
    // Catalog message number in set 1 with its default text; the order here is the order printed.
    static const std::pair<int, const char*> opts[] = {{48, " -?"},
                                                       {46, " -H"},
                                                       {49, " -v"},
                                                       {67, " -W"},
                                                       {54, " -l"},
                                                       {53, " -w"},
                                                       {55, " -j joblist | joblist"},
                                                       {56, " -u userlist"},
                                                       {57, " -h hostlist"},
                                                       {59, " -f category_list"},
                                                       {60, " -r category_list"}};
    for (const auto& o : opts) {
        line += catalogText(1, 42, " [");
        line += catalogText(1, o.first, o.second);
        line += catalogText(1, 43, " ]");
    }
    line += "\n";
    // The finished line is passed as an argument to "%s" and not as the format, so a percent sign
    // in a translated text is printed as it is.
    if (toErr)
        errPrintf(0, 0, "%s", line.c_str());
    else
        outAppend(line);
}

// A flag of 0 is a request for help: standard output and exit code 0. Any other value follows a
// wrong command line: standard error and exit code 1.
[[noreturn]] void usage(int flag) {
    printUsage(flag != 0);
    finish(flag ? 1 : 0);
}

// Prints the synopsis and then a paragraph for each option. Options that take a list get their
// heading with a single line break, so that the description printed by item follows directly below
// it.
[[noreturn]] void extended_usage() {
    printUsage(false);
    outAppend("\n", 1);
    outPrintf(1, 61, "Options:");
    outAppend("\n", 1);
    // Prints a paragraph and a blank line after it. The text itself is the format string, so a
    // literal percent sign in it would have to be doubled.
    auto item = [](int set, int n, const char* t) {
        outPrintf(set, n, t);
        outAppend("\n\n", 2);
    };
    item(1, 63, " -?  Provides a short usage message.");
    item(1, 62, " -H  Provides extended help information.");
    item(1, 119,
         " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
         "operating "
         "system used to build the command.");
    item(1, 68,
         " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest "
         "entry.");
    item(14, 435,
         " -l  Specifies that a long listing be generated for each job for\n     which status is requested.");
    item(14, 809,
         " -w  Provides VORN QOM CPU and memory statistics (real, virtual and large page)\n     for running "
         "jobs only. "
         "This option only accepts a single hostname\n     and a single step id when used in conjunction "
         "with the -h "
         "flag.");
    outPrintf(1, 55, " -j joblist | joblist");
    outAppend("\n", 1);
    item(14, 436,
         "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     "
         "host   - name "
         "of the machine to which the job was submitted\n              (delimited by dot). Defaults to the "
         "local "
         "machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using the "
         "zvsubmit "
         "command.\n     stepid - step ID assigned to the job step when it was submitted\n              "
         "using the "
         "zvsubmit command. Default is to include all\n              steps of the job.");
    outPrintf(1, 56, " -u userlist");
    outAppend("\n", 1);
    item(14, 437,
         "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs "
         "monitored on the "
         "machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     "
         "on the "
         "schedd host are queried.");
    outPrintf(1, 57, " -h hostlist");
    outAppend("\n", 1);
    item(14, 438,
         "     Is a blank-delimited list of machines.\n     When used with -u option, the userlist is used "
         "to further "
         "select\n     jobs for querying.");
    outPrintf(1, 59, " -f category_list");
    outAppend("\n", 1);
    // The category names are written with a doubled percent sign because this text is a format:
    // "%%jn" is printed as "%jn".
    outPrintf(
        0, 0,
        "     Specifies that a listing consisting of fields specified in\n     category_list be generated "
        "for each "
        "job for which status is\n     requested. The category_list is a blank delimited list and can be\n   "
        "  "
        "any combinations and permutations of the following categories:\n\n"
        "     %%jn    Job Name\n     %%sn    Step Name\n     %%id    Step ID\n     %%o     Owner\n     %%st  "
        "  "
        "Status\n     %%dq    Queue Date\n     %%dd    Dispatch Date\n     %%dc    Completion Date\n     "
        "%%dh    "
        "Hold Date\n     %%cc    Completion Code\n     %%is    Virtual Image Size\n     %%jt    Job Type "
        "(serial/parallel/pvm)\n     %%nh    Number of hosts allocated to job\n     %%gl    Zorvane Group\n  "
        "   "
        "%%gu    Unix Group\n     %%a     Account Number\n     %%h     Host (First hostname if more than one "
        "host "
        "allocated to job)");
    outAppend("\n\n", 2);
    outPrintf(1, 60, " -r category_list");
    outAppend("\n", 1);
    outPrintf(14, 441,
              "     Specifies that a raw listing consisting of fields\n     specified in category_list be "
              "generated for "
              "each machine for which\n     status is requested. The supported categories of -r option are "
              "the\n     "
              "same as those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually "
              "exclusive.");
    outAppend("\n", 1);
    outAppend("\n\n", 2);
    finish(0);
}

// The option being parsed is named first and the one already seen second, so "-l" followed by "-f"
// reports -f and then -l. It does not return, which lets the option cases below test without an
// else.
[[noreturn]] void conflict(const char* handled, const char* earlier) {
    errPrintf(1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName,
              handled, earlier);
    usage(1);
}

// Ends the command when an API call returns 1, the code treated here as a failed exchange with a
// daemon. Other non-zero codes come with a ZvError that explains itself.
[[noreturn]] void receiveError(const char* daemon, const char* host) {
    errPrintf(15, 112,
              "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
              MyName, daemon, host);
    finish(1);
}

// The conversions in the messages must fit the field types: message 446 (%d) serves the CPU, real
// and large page snapshots, while the virtual memory snapshot is 64 bits wide and has its own
// message 803 (%lld). Widening a field means changing its message too.
void displayQomStat(const char* host, const QomStat& q) {
    outPrintf(14, 408, "%1$s", host);
    outAppend(":\n", 2);
    outPrintf(14, 445, "\tResource: CPU\n");
    outPrintf(14, 446, "\t\tsnapshot: %1$d\n", q.cpu_snapshot);
    outPrintf(14, 447, "\t\ttotal: %1$lld\n", q.cpu_total);
    outPrintf(14, 448, "\tResource: Real Memory\n");
    outPrintf(14, 446, "\t\tsnapshot: %1$d\n", q.real_snapshot);
    outPrintf(14, 449, "\t\thigh water: %1$lld\n", q.real_high_water);
    outPrintf(14, 802, "\tResource: Virtual Memory\n");
    outPrintf(14, 803, "\t\tsnapshot: %1$lld\n", q.virtual_snapshot);
    outPrintf(14, 449, "\t\thigh water: %1$lld\n", q.virtual_high_water);
    outPrintf(14, 805, "\tResource: Large Page Memory\n");
    outPrintf(14, 446, "\t\tsnapshot: %1$d\n", q.large_page_snapshot);
}

// An empty result is normal output, not an error: it goes to standard output and leaves the return
// code alone.
void noJobStatus() { outPrintf(14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

// The statistics of one step on one host; failures are printed and recorded.
void qomStatOf(const char* host, const char* stepId, const char* label) {
    // The filter takes a null-terminated list, so the single step id is wrapped in a two-entry
    // array. The array lives on the stack and therefore has to outlast the query calls below.
    char* list[2] = {const_cast<char*>(stepId), nullptr};
    ZVR_QUERY_FILTER f;
    f.type = ZVR_FILTER_STEPS;
    f.list = list;
    ZvrQuery* q = nullptr;
    ZvError* err = nullptr;
    int rc = zvr_query_set(rm_handle, &q, ZVR_QUERY_QOMSTAT, 1, &f, &err);
    void** data = nullptr;
    // Data is fetched only when the filter was accepted; rc then holds the first failure of the
    // two calls, and the branches below serve both.
    if (rc == 0) rc = zvr_query_get_data(rm_handle, q, 1, host, &data, &err);
    if (rc == 1) {
        errPrintf(
            15, 112,
            "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
            MyName, "Zorv_startd", host);
        // A failure is recorded and not fatal, so the loop over a step's machines goes on to the
        // next host and the command still exits with the recorded code.
        set_rc(1);
    } else if (rc != 0) {
        // Statistics already buffered for earlier hosts are written out first, so that they come
        // before the explanation.
        outFlush();
        ZvError::explain(err, 1);
        set_rc(1);
    } else if (data && data[0]) {
        // A null label means that the heading was already asked for with an earlier machine of the
        // same step.
        if (label) outPrintf(14, 444, "=============== Job Step %1$s ===============\n", label);
        displayQomStat(host, *static_cast<QomStat*>(data[0]));
    } else {
        if (label) outPrintf(14, 444, "=============== Job Step %1$s ===============\n", label);
        noJobStatus();
    }
    // Both are released on every path, and only now, because the statistics are read straight from
    // the query's data above.
    delete err;
    zvr_query_free_data(rm_handle, &q, nullptr);
}

}  // namespace

// Runs in fixed stages: help and version options, API and configuration, full option parsing,
// checks across options, then one of two routes. A listing (purpose 1) streams jobs into a
// ZvqListing; -w (purpose 2) looks up running steps and asks each of their machines for
// statistics, or goes straight to one host when -h and -j name it. Errors in the command line end
// the program before any job query is sent.
int main(int argc, char** argv) {
    // Must stay the first statement: the other times are read against it, and finish prints the
    // times only when it is not 0.
    g_times[0] = monoNs();
    MyName = "zvrq";
    setCommandName(MyName);
    // Checked before any argument is interpreted. Nothing has been opened yet, so a plain return
    // is enough.
    if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(MyName))) {
        errPrintf(15, 89,
                  "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII "
                  "character set. Exiting.\n",
                  MyName);
        return 1;
    }
    {
        // A first pass that looks only for -?, -H and -v and acts on the first one it meets. It
        // runs before the API is opened, so help and version are available without a configuration
        // or a resource manager.
        ZvGetOpt pre(argc, argv, "?Hv");
        for (int c; (c = pre.next()) != -1;) {
            if (c == 'H') extended_usage();
            if (c == 'v') {
                outAppend(zv_version_text(MyName).c_str(), zv_version_text(MyName).length());
                finish(0);
            }
            if (c == '?') usage(0);
        }
    }
    ZvError* error = nullptr;
    if (zvr_init_resmgr(410, &rm_handle, &error) != 0) {
        ZvError::explain(error, 1);
        delete error;
        return 1;
    }
    g_times[1] = monoNs();
    ApiProcess* api_process = rm_handle->process;
    ZvConfig* cfg = api_process->config();
    // From here on the handle exists, so failures leave through finish, which releases it.
    if (!cfg) {
        errPrintf(1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        finish(1);
    }
    std::vector<string> rms = api_process->resourceManagerList();
    if (rms.empty() || rms.front().empty()) {
        errPrintf(0, 0, "%1$s: The resource manager is not defined in the Zorvane configuration file.\n",
                  MyName);
        finish(1);
    }
    activeResd = rms.front();
    // The first configured manager is only the default; when the API reports an active one, error
    // messages name that one instead.
    if (api_process->activeResourceManager().length()) activeResd = api_process->activeResourceManager();

    // One flag for each option that can conflict. The pairs among -l, -f, -r and -w are tested in
    // the case of either option, so the order on the command line does not matter.
    bool seenL = false, seenF = false, seenR = false, seenW = false, seenH = false, seenU = false,
         seenJ = false;
    // mode collects the ZVQ_ listing bits; purpose is 1 for a listing and 2 for the -w statistics.
    // Both stay 0 while no option chooses, and get their defaults after the loop.
    int mode = 0, purpose = 0;
    std::vector<int> categories;
    char** users = nullptr;
    char** hosts = nullptr;
    int nusers = 0, nhosts = 0;
    char** steps = nullptr;
    char** jobs = nullptr;
    int nsteps = 0, njobs = 0;
    ZvGetOpt opt(argc, argv, "DX^j^h^u^c^xdsblr!%f!%wR^W");
    if (opt.check_valid_optlist() != 0) usage(1);
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'l':
                if (seenR) conflict("-l", "-r");
                if (seenF) conflict("-l", "-f");
                if (seenW) conflict("-l", "-w");
                seenL = true;
                mode |= ZVQ_LONG;
                break;
            // Both options share the parsing of the category list and differ only in the mode bit.
            // The tests on c let an option be repeated without conflicting with itself: "-f" after
            // "-f" passes, "-r" after "-f" does not.
            case 'f':
            case 'r': {
                const char* me = c == 'f' ? "-f" : "-r";
                if (seenL) conflict(me, "-l");
                if (c == 'f' && seenR) conflict(me, "-r");
                if (c == 'r' && seenF) conflict(me, "-f");
                if (seenW) conflict(me, "-w");
                if (c == 'f')
                    seenF = true;
                else
                    seenR = true;
                mode |= c == 'f' ? ZVQ_CUSTOM : ZVQ_RAW;
                char** l = opt.list();
                // The parser advances cur, so l keeps the start of the list for freelist. The
                // host, user and job lists below follow the same pattern.
                char** cur = l;
                int count = 0;
                // CheckUserFormat judges each category name. A missing list is turned into -1, so
                // it ends in the same error as an unknown category.
                int rc = l ? GetUserFormatList(&cur, categories, &count, CheckUserFormat) : -1;
                ZvGetOpt::freelist(l);
                if (rc == -1 || count == 0) {
                    errPrintf(14, 331,
                              "%1$s: 2512-271 An error was detected while processing the parameters of the "
                              "-r or -f option.\n",
                              MyName);
                    finish(1);
                }
                break;
            }
            case 'w':
                if (seenL) conflict("-w", "-l");
                if (seenF) conflict("-w", "-f");
                if (seenR) conflict("-w", "-r");
                seenW = true;
                purpose = 2;
                break;
            case 'h': {
                char** l = opt.list();
                if (!l) {
                    errPrintf(14, 317,
                              "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h "
                              "option.\n",
                              MyName);
                    usage(1);
                }
                char** cur = l;
                // A repeated -h replaces the earlier host list instead of adding to it, so the old
                // one is released first; on the first -h the pointer is still null.
                freeStrings(hosts);
                hosts = GetHosts2(&cur, &nhosts);
                ZvGetOpt::freelist(l);
                if (!hosts || nhosts == 0) {
                    errPrintf(14, 322,
                              "%1$s: 2512-262 Encountered one or more errors while processing the list of "
                              "host names.\n",
                              MyName);
                    finish(1);
                }
                seenH = true;
                break;
            }
            case 'u': {
                if (seenW) conflict("-u", "-w");
                // The counterpart of the test in the job list case: a user list and a job list
                // exclude each other whichever comes first.
                if (seenJ) {
                    errPrintf(14, 321,
                              "%1$s: 2512-261 The -u option can not be used when a job list has already been "
                              "specified.\n",
                              MyName);
                    usage(1);
                }
                char** l = opt.list();
                if (!l) {
                    errPrintf(14, 318,
                              "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u "
                              "option.\n",
                              MyName);
                    usage(1);
                }
                char** cur = l;
                // As with -h, the last -u given is the one that counts.
                freeStrings(users);
                users = GetStrings2(&cur, &nusers);
                ZvGetOpt::freelist(l);
                if (!users || nusers == 0) {
                    errPrintf(14, 323,
                              "%1$s: 2512-263 Encountered one or more errors while processing the list of "
                              "user names.\n",
                              MyName);
                    finish(1);
                }
                seenU = true;
                break;
            }
            case 'j':
            // Both ways of giving a job list end here and share seenJ, so using the two together
            // is refused as a second list.
            case '@': {
                if (seenJ) {
                    errPrintf(14, 333, "%1$s: 2512-273 A job list can be specified only once.\n", MyName);
                    usage(1);
                }
                if (seenU) {
                    errPrintf(14, 334,
                              "%1$s: 2512-274 A job list can not be specified when a user list has also been "
                              "specified.\n",
                              MyName);
                    finish(1);
                }
                char** l = opt.list();
                char** cur = l;
                PROC_ID* procs = nullptr;
                int nprocs = 0;
                int ok = l ? GetProcs2(&cur, &procs, &nprocs) : 0;
                ZvGetOpt::freelist(l);
                // The parsed ids are split into two lists, one of steps and one of whole jobs.
                // Either may be empty but not both, so seenJ guarantees at least one entry between
                // them; the -w checks below rely on that. The split runs only if parsing gave at
                // least one id.
                if (!ok || nprocs == 0 || !CreateSteplistJoblist2(&steps, &jobs, procs, &nsteps, &njobs) ||
                    (nsteps == 0 && njobs == 0)) {
                    freeProcs(procs);
                    errPrintf(
                        14, 335,
                        "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                        MyName);
                    finish(1);
                }
                freeProcs(procs);
                seenJ = true;
                break;
            }
            default:
                usage(1);
        }
    }
    ZvqListingOptions o;
    // Any selection by user, job or host means that the listing no longer covers all jobs.
    if (seenU || seenJ || seenH) o.query_all_jobs = 0;
    if (!mode) mode = ZVQ_STANDARD;
    if (!purpose) purpose = 1;
    // The conflict tests leave at most one listing bit set, so a combination such as ZVQ_LONG |
    // ZVQ_RAW (9) here would be an internal error and not a user's mistake.
    if (mode != ZVQ_LONG && mode != ZVQ_STANDARD && mode != ZVQ_CUSTOM && mode != ZVQ_RAW) InternalErrors();
    o.mode = mode;
    o.categories = categories;
    // The job list branch of the filters below does not look at hosts, so the pair is refused
    // instead of quietly ignoring the host list.
    if (seenJ && seenH && !seenW) {
        errPrintf(
            0, 0,
            "%1$s: The -h option is compatible with a job list only when the -w option is also specified.\n",
            MyName);
        usage(1);
    }
    // With -w, a host is accepted only together with exactly one step: a job list must be present,
    // with one host, no whole jobs and no second step. As a job list is never empty, steps[0] and
    // hosts[0] are then sure to exist.
    if (seenW) {
        if (seenH && !seenJ) {
            errPrintf(
                14, 451,
                "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
                MyName);
            usage(1);
        }
        if (seenH && nhosts > 1) {
            errPrintf(14, 452, "%1$s: 2512-279 The -w option only supports a single hostname.\n", MyName);
            usage(1);
        }
        if (seenH && seenJ && njobs > 0) {
            errPrintf(
                14, 451,
                "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
                MyName);
            usage(1);
        }
        if (seenH && seenJ && nsteps > 1) {
            errPrintf(14, 453,
                      "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n",
                      MyName);
            usage(1);
        }
    }
    init_default_disp_recs();
    // The long listing stops here, before any query, when the calling user has no passwd entry.
    if (mode == ZVQ_LONG) {
        ZvPasswd pw;
        if (getpwuid_zv(::getuid(), pw) != 0) {
            errPrintf(2, 78, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                      static_cast<int>(::getuid()));
            finish(1);
        }
    }

    // Two slots are enough because each branch below adds at most two filters. The entries only
    // point to the lists, so those must stay allocated until the query is done.
    ZVR_QUERY_FILTER filters[2];
    int nfilters = 0;
    ZvrQuery* query = nullptr;
    if (purpose == 2) {
        // Without enforcement the command says so and ends with code 0, as this is a state of the
        // cluster and not a failure.
        if (!cfg->boolValue(cfg->cluster(), "ENFORCE_RESOURCE_USAGE")) {
            outPrintf(0, 0, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
            finish(0);
        }
        // One step on one host needs no job query: the node's daemon is asked directly, and the
        // step is not first checked to be running. The label reads "step@host".
        if (seenJ && seenH) {
            string label = string(steps[0]) + "@" + hosts[0];
            qomStatOf(hosts[0], steps[0], label.c_str());
            finish(get_rc());
        }
        // With no job list both counts are 0 and the query goes out without filters; the steps
        // that are not running are dropped later.
        if (nsteps) filters[nfilters++] = {ZVR_FILTER_STEPS, steps};
        if (njobs) filters[nfilters++] = {ZVR_FILTER_JOBS, jobs};
    } else if (seenJ) {
        if (njobs) filters[nfilters++] = {ZVR_FILTER_JOBS, jobs};
        if (nsteps) filters[nfilters++] = {ZVR_FILTER_STEPS, steps};
    } else {
        if (seenH) filters[nfilters++] = {ZVR_FILTER_HOSTS, hosts};
        if (seenU) filters[nfilters++] = {ZVR_FILTER_USERS, users};
    }
    int rc = zvr_query_set(rm_handle, &query, ZVR_QUERY_JOBS, nfilters, filters, &error);
    if (rc == 1) receiveError("Zorv_resource_mgr", activeResd.c_str());
    if (rc != 0) {
        ZvError::explain(error, 1);
        finish(1);
    }
    // Limits the answer to what the chosen mode and categories print. A listing that starts to
    // read another job field needs it added in ListingFields as well.
    zvr_query_fields(query, purpose == 2 ? std::vector<int>() : ListingFields(mode, categories));
    if (purpose == 1) {
        // The listing takes each job as it is decoded; nothing of an answer that does
        // not end well is printed.
        ZvqListing listing(o);
        int count = 0;
        // Raw and long rows are printed inside addJob, while the answer is still arriving, so
        // output is held back until it is known that the answer ended well.
        outHold(1);
        rc = zvr_query_each(
            rm_handle, query, nullptr,
            [&](void* e) {
                // A void pointer carries no type, so it is first taken back to Element and then
                // tested. Elements that are not jobs are skipped and not counted.
                if (Job* j = dynamic_cast<Job*>(static_cast<Element*>(e))) {
                    long long t = monoNs();
                    listing.addJob(j);
                    g_listingNs += monoNs() - t;
                    ++count;
                }
            },
            &error);
        g_times[2] = monoNs();
        // The discard has to come before the hold is lifted; the other way round, the rows of a
        // broken answer could be written out.
        if (rc != 0) outDiscard();
        outHold(0);
        // Reported only after the hold has ended, since this call leaves the program.
        if (rc == 1) receiveError("Zorv_resource_mgr", activeResd.c_str());
        if (rc != 0) {
            ZvError::explain(error, 1);
            finish(1);
        }
        // With no jobs the message replaces the whole listing, so neither a header nor a counts
        // line is printed.
        if (count == 0)
            noJobStatus();
        else
            listing.finish();
    } else {
        // The statistics route takes the whole answer at once instead of streaming it, and starts
        // its own queries for each step while walking the result.
        void** data = nullptr;
        rc = zvr_query_get_data(rm_handle, query, 0, nullptr, &data, &error);
        if (rc == 1) receiveError("Zorv_resource_mgr", activeResd.c_str());
        if (rc != 0) {
            ZvError::explain(error, 1);
            finish(1);
        }
        // The array ends with a null entry, and a null array counts as no jobs.
        Job** jobArray = reinterpret_cast<Job**>(data);
        int count = 0;
        while (jobArray && jobArray[count]) ++count;
        bool anyRunning = false;
        for (int i = 0; i < count; ++i) {
            Job* j = jobArray[i];
            for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s)) {
                // Only running steps have statistics to ask for; steps in other states are passed
                // over without a message.
                if (s->state() != Step::RUNNING) continue;
                anyRunning = true;
                // The resource manager's own id is preferred for the heading when the step has
                // one; the query below still uses the step's regular id.
                string label = s->stepRare().resmgr_id.length() ? s->stepRare().resmgr_id : s->id();
                bool first = true;
                // One query for each machine, with the label passed only for the first. A step on
                // two machines thus gives one heading followed by two blocks, each starting with
                // its host name.
                for (ZvMachine* m : s->machines()) {
                    qomStatOf(m->name().c_str(), s->id().c_str(), first ? label.c_str() : nullptr);
                    first = false;
                }
                // first is still true when the step has no machines; its heading is then printed
                // alone, so the step does not vanish from the output.
                if (first)
                    outPrintf(14, 444, "=============== Job Step %1$s ===============\n", label.c_str());
            }
        }
        // This also covers an answer that has jobs but none with a running step.
        if (!anyRunning) noJobStatus();
    }
    // Released before finish, which frees the handle this call needs.
    zvr_query_free_data(rm_handle, &query, nullptr);
    // The filters pointed into these lists, so they are freed only after the query is gone.
    freeStrings(users);
    freeStrings(hosts);
    freeStrings(steps);
    freeStrings(jobs);
    delete error;
    // The exit code is the recorded one, so a host that failed during -w shows in it even though
    // the other hosts were printed.
    finish(get_rc());
}
