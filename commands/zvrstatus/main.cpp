// zvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list]
//           [-r category_list] [-h hostlist | hostlist]
// The machine status listing: asks the resource manager for the cluster's machines
// (and regions) through the command API and prints the standard listing with its
// summary, the long, custom, raw, adapter, consumable resource, MCM or region
// listing. docs/commands.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MachineStatus.h"
#include "base/version.h"
#include "base/zverror.h"
#include "command/CommandLine.h"
#include "command/QueriedObjects.h"
#include "command/QueryApi.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "net/Region.h"

namespace {

// Shared by ask() and finish(). It stays null until zvr_init_resmgr succeeds in main, so the help
// and version exits, which happen earlier, must not depend on it.
ZvrHandle* rm_handle = nullptr;

// Common exit once option handling has begun. Buffered output is flushed first, then the resource
// manager handle is freed if there is one. std::exit does not unwind main, so destructors of
// main's locals do not run; whatever must be released has to be released before this call.
[[noreturn]] void finish(int rc) {
    outFlush();
    if (rm_handle) zvr_free_resmgr(rm_handle, nullptr);
    std::exit(rc);
}

// The format takes the program name as its first positional argument, which lets usage() pass the
// same text to either output function.
const char* kUsage =
    "%1$s: Usage: zvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r "
    "category_list] [-h "
    "hostlist | hostlist]\n";

// A nonzero flag means wrong usage: the text goes through errPrintf and the exit status is 1. Zero
// means the user asked for help: the text goes through outPrintf and the status is 0.
[[noreturn]] void usage(int flag) {
    if (flag)
        errPrintf(0, 0, kUsage, MyName);
    else
        outPrintf(0, 0, kUsage, MyName);
    finish(flag ? 1 : 0);
}

[[noreturn]] void extended_usage() {
    // The whole help text is one printf format, so a literal percent sign must be doubled: the
    // category written here as %%sca is shown as %sca. A single percent sign would be taken as a
    // conversion without an argument.
    outPrintf(0, 0,
              "%1$s: Usage: zvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r "
              "category_list] [-h hostlist | hostlist]\n"
              "\n"
              "                Options:\n"
              "\n"
              "                -?  Provides a short usage message.\n"
              "\n"
              "                -H  Provides extended help information.\n"
              "\n"
              "                -v  Outputs the name of the command, release number, service level,\n"
              "                service level date, and operating system used to build the command.\n"
              "\n"
              "                -W  Specifies that the width of columns in tabular output will be\n"
              "                increased to fit widest entry.\n"
              "\n"
              "                -d  Displays the current list of regions and its region managers for\n"
              "                the cluster.\n"
              "\n"
              "                -R  Displays status of consumable resources associated with\n"
              "                selected machines.\n"
              "\n"
              "                -M  Displays status of MCMs associated with the selected machines.\n"
              "                -l  Specifies that a long listing be generated for each machine for\n"
              "                which status is requested.\n"
              "\n"
              "                -a  Displays status of the the actual physical adapters on each machine.\n"
              "\n"
              "                -f category_list\n"
              "\n"
              "                Specifies that a short listing consisting of fields specified in\n"
              "                category list be generated for each machine for which status is\n"
              "                requested. Each category that you specify must be preceded by\n"
              "                a percent sign. This flag allows you to create a customized\n"
              "                version of the standard zvrstatus listing. The category list is a\n"
              "                blank delimited list and can be any combinations and permutations\n"
              "                of the following categories:\n"
              "\n"
              "                %%n     Machine Name\n"
              "                %%sca   Schedd Availability\n"
              "                %%sta   Startd Availability\n"
              "                %%scs   State of the schedd daemon\n"
              "                %%sts   State of the startd daemon\n"
              "                %%inq   Number of jobs in the queue that are\n"
              "                scheduled from this machine\n"
              "                %%act   Number of jobs that the schedd has dispatched\n"
              "                %%l     Berkeley one-minute load average\n"
              "                %%i     Number of seconds since keyboard or mouse\n"
              "                activity was detected\n"
              "                %%o     OpSys. Operating System\n"
              "                %%a     Arch. Hardware Architecture\n"
              "                %%v     Free virtual memory. Available swap space\n"
              "                %%d     Available disk space in Zorvane execute directory\n"
              "                %%m     Physical memory\n"
              "                %%cpu   Number of CPUs on this machine\n"
              "                %%cm    CustomMetric\n"
              "\n"
              "                -r category_list\n"
              "\n"
              "                Specifies that a short raw listing consisting of fields\n"
              "                specified in category list be generated for each machine for which\n"
              "                status is requested. The supported categories of -r option are the\n"
              "                same as those associated with the -f option.\n"
              "\n"
              "                hostlist\n"
              "\n"
              "                Is a blank-delimited list of machine names.\n"
              "\n"
              "                NOTE: -l, -f, -r, -R, -M options are mutually exclusive.\n"
              "\n",
              MyName);
    finish(0);
}

// Names the option just read and the options it cannot be combined with, then prints the usage
// text as well. It does not return, so callers in the option switch need no break after it.
[[noreturn]] void conflict(const char* option, const char* list) {
    errPrintf(1, 31,
              "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
              MyName, option, list);
    usage(1);
}

// Used by ask() when fetching the data returns 1; the host named is the one ask() was given in
// resd. Other failures carry their own error object and are explained from that instead.
[[noreturn]] void receiveError(const std::string& host) {
    errPrintf(15, 112,
              "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
              MyName, "Zorv_resource_mgr", host.c_str());
    finish(1);
}

// Sets up and runs one query; the answer (null-terminated) or null.
void** ask(int kind, char** hosts, ZvrQuery** q, const std::string& resd) {
    ZvError* err = nullptr;
    // The filter only borrows the host list, which stays with the caller. Without a host list the
    // filter count passed below is 0, so f is handed over but does not narrow the query.
    ZVR_QUERY_FILTER f;
    f.type = ZVR_FILTER_HOSTS;
    f.list = hosts;
    if (zvr_query_set(rm_handle, q, kind, hosts ? 1 : 0, &f, &err) != 0) {
        outFlush();
        ZvError::explain(err, 1);
        finish(1);
    }
    void** data = nullptr;
    // Result 1 is reported as a receive error naming the host, and any other nonzero result is
    // explained from err. Neither path returns, so the caller sees only the answer of a successful
    // call. The query object stays with the caller through q, because zvr_query_free_data needs it
    // later to release the data.
    int rc = zvr_query_get_data(rm_handle, *q, 0, nullptr, &data, &err);
    if (rc == 1) receiveError(resd);
    if (rc != 0) {
        outFlush();
        ZvError::explain(err, 1);
        finish(1);
    }
    // The call may leave an error object even on success; deleting a null pointer is harmless when
    // it did not.
    delete err;
    return data;
}

}  // namespace

// Control runs in stages: help and version, connection to the API, options, the region query where
// a mode needs it, the machine query, and the listing. Stages after the API is up leave through
// finish(), so that output is flushed and the handle is freed.
int main(int argc, char** argv) {
    MyName = "zvrstatus";
    setCommandName(MyName);
    if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(MyName))) {
        errPrintf(15, 89,
                  "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII "
                  "character set. Exiting.\n",
                  MyName);
        return 1;
    }
    {
        // A first pass looks only for -?, -H and -v, so these work without a configuration or a
        // running resource manager. They act in command line order, and the first one found ends
        // the program. Everything else is left to the second pass below.
        ZvGetOpt pre(argc, argv, "?Hv");
        for (int c; (c = pre.next()) != -1;) {
            if (c == '?') usage(0);
            if (c == 'H') extended_usage();
            if (c == 'v') {
                string v = zv_version_text(MyName);
                outAppend(v.c_str(), v.length());
                finish(0);
            }
        }
    }
    ZvError* error = nullptr;
    // On failure main returns directly instead of calling finish(), since no usable handle has
    // been set up to be freed.
    if (zvr_init_resmgr(410, &rm_handle, &error) != 0) {
        ZvError::explain(error, 1);
        delete error;
        return 1;
    }
    ApiProcess* api = rm_handle->process;
    ZvConfig* cfg = api->config();
    if (!cfg) {
        errPrintf(1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        finish(1);
    }
    // Only the first entry of the list is used. An empty list and an empty first name are treated
    // alike, because neither gives a host to name in messages or in the summary.
    std::vector<string> rms = api->resourceManagerList();
    if (rms.empty() || rms.front().empty()) {
        errPrintf(0, 0, "%1$s: The resource manager is not defined in the Zorvane configuration file.\n",
                  MyName);
        finish(1);
    }
    std::string ResourceManager = rms.front().c_str();
    // The first entry serves both as the configured and as the active resource manager: the
    // summary gets both values, and ask() names the active one in receive errors.
    std::string activeResd = ResourceManager;

    // One flag for each listing option seen so far, plus sh for -h. An option tests the flags of
    // the others before it sets its own. With "-l -f %n", sl is already true when -f is read, so
    // -f reports the conflict. Repeating the same option is no conflict.
    bool sl = false, sa = false, sf = false, sr = false, sd = false, sR = false, sM = false, sh = false;
    int mode = ZVS_STANDARD;
    std::vector<int> cats;
    char** hosts = nullptr;
    ZvGetOpt opt(argc, argv, "DdlaRMr!%f!%h^W");
    if (opt.check_valid_optlist() != 0) usage(1);
    for (int c; (c = opt.next()) != -1;) {
        switch (c) {
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'M':
                if (sa || sl || sf || sr || sd) conflict("-M", "-f, -r, -l, -a, -d");
                sM = true;
                mode = ZVS_MCMS;
                break;
            case 'R':
                if (sa || sl || sf || sr || sd || sM) conflict("-R", "-f, -r, -l, -a, -M, -d");
                sR = true;
                mode = ZVS_RESOURCES;
                break;
            case 'a':
                if (sl || sf || sr || sd || sR || sM) conflict("-a", "-l, -f, -r, -R, -M, -d");
                sa = true;
                mode = ZVS_ADAPTERS;
                break;
            case 'd':
                // -d lists regions, not machines, so a host list has no meaning for it. The test
                // is needed here and again under -h because either option may come first.
                if (sa || sl || sf || sr || sR || sM || sh) conflict("-d", "-l, -a, -f, -r, -M, -R, -h");
                sd = true;
                mode = ZVS_REGIONS;
                break;
            case 'l':
                if (sa || sf || sr || sd || sR || sM) conflict("-l", "-f, -r, -R, -M, -d, -a");
                sl = true;
                mode = ZVS_LONG;
                break;
            case 'f':
            // Both options take a category list and differ only in the mode and in the flags they
            // test. Any new listing option has to be added to both conflict tests below.
            case 'r': {
                if (c == 'f' && (sa || sl || sr || sd || sR || sM)) conflict("-f", "-r, -l, -a, -R, -M, -d");
                if (c == 'r' && (sa || sl || sf || sd || sR || sM)) conflict("-r", "-f, -l, -R, -M, -d, -a");
                if (c == 'f')
                    sf = true;
                else
                    sr = true;
                mode = c == 'f' ? ZVS_CUSTOM : ZVS_RAW;
                char** l = opt.list();
                // cur is a separate cursor for the parser to move, so l still points to the start
                // of the list when it is freed.
                char** cur = l;
                int count = 0;
                int rc = l ? GetUserFormatList(&cur, cats, &count, CheckStatusFormat) : 0;
                ZvGetOpt::freelist(l);
                if (rc == -1) usage(1);
                // Reached with no list at all as well as with a list that gave no category: when l
                // is null, rc and count both stay 0. A result of -1 has already ended in the plain
                // usage text, without this message.
                if (count == 0) {
                    errPrintf(15, 88,
                              "%1$s: 2512-296 An invalid category associated with -f or -r option has been "
                              "specified.\n",
                              MyName);
                    usage(1);
                }
                break;
            }
            case 'h': {
                if (sd) conflict("-h", "-d");
                sh = true;
                char** l = opt.list();
                char** cur = l;
                // The last -h wins: a list from an earlier -h, or from host names given without an
                // option, is released before it is replaced.
                freeStrings(hosts);
                hosts = l ? GetHosts(&cur, 1) : nullptr;
                ZvGetOpt::freelist(l);
                break;
            }
            case '@': {
                // These are host names given without an option. Once -h has been seen its list
                // stands and they are skipped; without -h, a second group of names is a usage
                // error because hosts is already set.
                if (sh) break;
                if (hosts) usage(1);
                char** l = opt.list();
                char** cur = l;
                hosts = GetHosts(&cur, 1);
                ZvGetOpt::freelist(l);
                break;
            }
            default:
                usage(1);
        }
    }
    // The totals cover the whole cluster, so they are left out when a host list selects only some
    // machines. Raw output has no summary either.
    bool summaryWanted = (mode == ZVS_STANDARD || mode == ZVS_CUSTOM) && !hosts;
    ZvsSummary summary;
    summary.configuredResd = ResourceManager;
    summary.activeResd = activeResd;
    if (summaryWanted) {
        std::vector<MACH_STATUS_SUMMARY> configured;
        // The summary starts from the configuration rather than from the answer, so that it also
        // knows configured machines which the resource manager does not return. The default stanza
        // only supplies values for the others and is not a machine. begin() must run before the
        // first add() below.
        for (ZvStanza* s : cfg->stanzas(ZV_MachineType)) {
            if (s->isDefault()) continue;
            MACH_STATUS_SUMMARY e;
            e.name = s->name().c_str();
            e.submit_only = cfg->boolValue(s, "SUBMIT_ONLY") ? 1 : 0;
            configured.push_back(e);
        }
        summary.begin(configured);
    }
    std::vector<REGION_STATUS> regions;
    ZvrQuery* regionQuery = nullptr;
    // The long listing needs the regions as well, to show a region with the machine that manages
    // it; the other machine listings skip this query.
    if (mode == ZVS_LONG || mode == ZVS_REGIONS) {
        void** data = ask(ZVR_QUERY_REGIONS, nullptr, &regionQuery, activeResd);
        for (void** p = data; p && *p; ++p) {
            // A void pointer must first be cast back to the type it was made from, here Element,
            // and only then down to ZvRegion. Casting straight to ZvRegion could give a wrong
            // address if the Element part is not at the start of the object.
            ZvRegion* r = static_cast<ZvRegion*>(static_cast<Element*>(*p));
            REGION_STATUS rs;
            string n, a;
            r->get_name(n);
            r->get_activeRegMgr(a);
            rs.name = n.c_str();
            rs.active = a.c_str();
            rs.interval = r->get_adapterHeartbeatInterval();
            rs.retries = r->get_adapterHeartbeatRetries();
            regions.push_back(rs);
        }
        // The region listing ends here, without asking for machines. An empty answer prints a
        // notice and still leaves with the status from get_rc().
        if (mode == ZVS_REGIONS) {
            if (regions.empty())
                outPrintf(15, 252, "%1$s: There is currently no region status to report.\n", MyName);
            for (const REGION_STATUS& r : regions) DisplayRegionFormat(&r);
            zvr_query_free_data(rm_handle, &regionQuery, nullptr);
            freeStrings(hosts);
            finish(get_rc());
        }
    }
    ZvrQuery* machineQuery = nullptr;
    // hosts is null when no names were given, which asks for machines without a filter. The answer
    // ends at a null entry, and a null answer counts as empty.
    void** data = ask(ZVR_QUERY_MACHINES, hosts, &machineQuery, activeResd);
    std::vector<ZvrMachine*> machines;
    for (void** p = data; p && *p; ++p) machines.push_back(static_cast<ZvrMachine*>(*p));
    if (machines.empty()) {
        outPrintf(15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
    } else if (mode == ZVS_LONG) {
        for (ZvrMachine* m : machines) {
            // A region is attached only to the machine that is its active manager, compared by
            // sameHostname and not by plain string comparison. Regions without an active manager
            // are skipped, the first match wins, and a machine that manages no region is passed
            // with null.
            const REGION_STATUS* region = nullptr;
            for (const REGION_STATUS& r : regions)
                if (!r.active.empty() && sameHostname(r.active.c_str(), m->name.c_str())) {
                    region = &r;
                    break;
                }
            DisplayLongFormat(nullptr, nullptr);
            DisplayLongFormat(m, region);
        }
    } else if (mode == ZVS_ADAPTERS) {
        for (ZvrMachine* m : machines) {
            DisplayAdapterLongFormat(nullptr);
            DisplayAdapterLongFormat(m);
        }
    } else {
        std::vector<MACH_STATUS_SHORT> rows(machines.size());
        for (size_t i = 0; i < machines.size(); ++i) {
            // The resource and MCM texts are built only for the listing that prints them: -R asks
            // for the first, -M for the second, and the standard, custom and raw listings for
            // neither.
            CreateMachStatusShort(*machines[i], rows[i], mode == ZVS_RESOURCES, mode == ZVS_MCMS);
            // Rows are counted here, before DisplayRows, which receives them by non-const
            // reference and may therefore change them.
            if (summaryWanted) summary.add(rows[i]);
        }
        DisplayRows(mode, rows, cats);
        if (summaryWanted) {
            outPrintf(15, 6, "%1$s\n", "");
            summary.display();
        }
    }
    // When this is false the answers are simply left for the end of the process. regionQuery is
    // still null here except for the long listing, since the region listing has already left.
    if (freeBeforeExit()) {
        // A thousand machines are some 100,000 elements: freeing them one by one took
        // a fifth of the listing's time.
        zvr_query_free_data(rm_handle, &machineQuery, nullptr);
        zvr_query_free_data(rm_handle, &regionQuery, nullptr);
    }
    freeStrings(hosts);
    delete error;
    // Leaves through finish() rather than by return, so the buffered listing is written out and
    // the handle freed before the status from get_rc() is given.
    finish(get_rc());
}
