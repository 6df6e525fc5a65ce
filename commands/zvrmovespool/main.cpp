// zvrmovespool { -? | -H | -v | [ -d directory ] -h hostname }
// The spool move command: hands the jobs of a spool that no scheduler holds any more
// to the scheduler of another machine (zvr_move_spool, docs/admin.md).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "command/CommandLine.h"
#include "command/MoveSpool.h"
#include "command/QueryApi.h"
#include "command/ZvrApi.h"

namespace {

// Runs one move as a straight sequence in main: set up the two printers, parse the options, settle
// the directory, open a resource manager handle, call zvr_move_spool and turn its result into the
// exit status. Which printer is the default at a given moment is shared state: main selects the
// severe one before the API calls and the standard one afterwards, and the per-job callback
// switches between them while the move runs.
const char* cmdName = "zvrmovespool";
constexpr uint64_t kMsg = 0x83;
Printer* outPrinter = nullptr;
Printer* severePrinter = nullptr;

void usage() {
    printUsageHead(cmdName);
    dprintfx(kMsg, 1, 42, " [");
    dprintfx(kMsg, 1, 82, " -d");
    dprintfx(kMsg, 1, 155, " directory");
    dprintfx(kMsg, 1, 43, " ]");
    dprintfx(kMsg, 1, 86, " -h");
    dprintfx(kMsg, 1, 154, " hostname");
    dprintfx(kMsg, 1, 45, " }");
    dprintfx(kMsg, "\n");
}

void extendedUsage() {
    usage();
    printStandardOptions();
    dprintfx(kMsg, 1, 82, " -d");
    dprintfx(kMsg, 1, 155, " directory");
    dprintfx(kMsg, 1, 156, "\n\n     Specifies a directory name.\n");
    dprintfx(kMsg, 1, 86, " -h");
    dprintfx(kMsg, 1, 154, " hostname");
    dprintfx(kMsg, 1, 157, "\n\n     Specifies a single hostname.\n");
}

void zv_print_job_status(const char* jobId, int failed, ZvError** error) {
    // A failed job sends the zvr_error text to the severe printer, but the line naming the job to
    // the standard one. The string zvr_error returns is owned here and is freed unread.
    if (failed) {
        Printer::setDefPrinter(severePrinter);
        std::free(zvr_error(error, 1));
        Printer::setDefPrinter(outPrinter);
        dprintfx(kMsg, 58, 4, "The records for job %1$s were not transferred.\n", jobId);
    } else {
        Printer::setDefPrinter(outPrinter);
        std::free(zvr_error(error, 0));
    }
    // Puts back the severe printer that main selected before the move, so whatever the library
    // prints between two callbacks still goes there.
    Printer::setDefPrinter(severePrinter);
}

}  // namespace

int main(int argc, char** argv) {
    outPrinter = new Printer(new PrinterToStdout, D_DEFAULT_FLAGS);
    outPrinter->catalog("zorv.cat");
    severePrinter = new Printer(new PrinterToStderr, D_DEFAULT_FLAGS);
    severePrinter->catalog("zorv.cat");
    Printer::setDefPrinter(outPrinter);
    setCommandName(cmdName);

    if (!argumentsAreAscii(argc, argv, cmdName)) return 1;
    const char* host = nullptr;
    const char* dirArg = nullptr;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "?Hqvh:d:")) != -1) {
        switch (c) {
            case '?':
                usage();
                // getopt returns '?' both for a real -? and for a bad option or a missing
                // argument. Only the error cases store the offending letter in optopt, so -? exits
                // 0 while a -h without its value leaves 'h' there and exits 1.
                return optopt == 0 || optopt == '?' ? 0 : 1;
            case 'H':
                extendedUsage();
                return 0;
            case 'v':
                zv_version_line(cmdName);
                return 0;
            case 'q':
                break;
            case 'h':
                host = optarg;
                break;
            case 'd':
                dirArg = optarg;
                break;
            default:
                usage();
                return 1;
        }
    }
    // The host is mandatory, and words left over after the options are refused rather than
    // ignored.
    if (!host || optind != argc) {
        usage();
        return 1;
    }
    // Declared at function level because dirArg may point into it until the move has ended.
    char cwd[4096];
    if (!dirArg) {
        if (!::getcwd(cwd, sizeof cwd)) {
            dprintfx(kMsg, 2, 57, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", cmdName,
                     std::strerror(errno));
            return 1;
        }
        dirArg = cwd;
    }
    dprintfx(kMsg, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n", dirArg, host);

    Printer::setDefPrinter(severePrinter);
    ZvrHandle* handle = nullptr;
    ZvError* error = nullptr;
    int rc = zvr_init_resmgr(ZVR_API_VERSION, &handle, &error);
    if (rc == 0) {
        // The host list ends with a null pointer, hence two elements for one host.
        char* hosts[2] = {const_cast<char*>(host), nullptr};
        ZvMoveSpoolRequest request;
        request.hosts = hosts;
        request.directory = const_cast<char*>(dirArg);
        rc = zvr_move_spool(handle, &request, zv_print_job_status, &error);
    }
    Printer::setDefPrinter(outPrinter);
    // The move ran (jobs that failed were each named): the transfer is complete;
    // a move that could not start says why.
    if (error) {
        error->explain(1);
        delete error;
    } else {
        dprintfx(kMsg, 58, 3, "The transfer is complete.\n");
    }
    if (handle) zvr_free_resmgr(handle, nullptr);
    // The exit status follows rc alone, whereas the closing message above depends on whether an
    // error object was set.
    return rc == 0 ? 0 : 1;
}
