// zvrclusterauth { -? | -H | -v | -k }
// The cluster key command: creates the cluster's key, certificate and authorized
// keys directory through zvr_cluster_auth (docs/admin.md).
#include <unistd.h>

#include <cstdlib>

#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "command/CommandLine.h"
#include "command/ZvrApi.h"

namespace {

// Accepts exactly one action, -k, and passes it to the cluster key call, which does the actual
// work. Help and version requests return before that call. While it runs, the default printer is
// the one for standard error, and standard output is restored afterwards.
const char* cmdName = "zvrclusterauth";
constexpr uint64_t kMsg = 0x83;

// The line is printed in pieces and the last one closes the brace, so a new option belongs before
// it.
void usage() {
    printUsageHead(cmdName);
    dprintfx(kMsg, 1, 129, "-k");
    dprintfx(kMsg, 1, 45, " }");
    dprintfx(kMsg, "\n");
}

void extendedUsage() {
    usage();
    printStandardOptions();
    dprintfx(kMsg, 1, 129, " -k");
    dprintfx(kMsg, 54, 5,
             "  Creates a public and private key, a security certificate,\n     and a directory for "
             "authorized keys.\n");
}

}  // namespace

int main(int argc, char** argv) {
    static Printer* out = new Printer(new PrinterToStdout, D_DEFAULT_FLAGS);
    out->catalog("zorv.cat");
    static Printer* err = new Printer(new PrinterToStderr, D_DEFAULT_FLAGS);
    err->catalog("zorv.cat");
    Printer::setDefPrinter(out);
    setCommandName(cmdName);

    if (!argumentsAreAscii(argc, argv, cmdName)) return 1;
    // Handled ahead of getopt, which returns the same '?' for an unknown option; only this path
    // exits 0.
    for (int i = 0; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] == '?') {
            usage();
            return 0;
        }

    // count records how often -k was given, and action stays -1 until then.
    int count = 0, action = -1;
    int c;
    while ((c = getopt(argc, argv, "v?Hk")) != -1) {
        switch (c) {
            case 'v':
                zv_version_line(cmdName);
                return 0;
            case 'H':
                extendedUsage();
                return 0;
            case 'k':
                ++count;
                action = 0;
                break;
            default:
                usage();
                return 1;
        }
    }
    // Neither no -k nor a repeated one is accepted: "-k -k" gives a count of 2 and ends in the
    // usage text.
    if (count != 1 || optind < argc) {
        usage();
        return 1;
    }

    ZvClusterAuthRequest request;
    // The request holds a pointer to the local variable, so action must stay alive until the call
    // returns.
    request.action = &action;
    ZvError* error = nullptr;
    Printer::setDefPrinter(err);
    int rc = zvr_cluster_auth(ZVR_API_VERSION, &request, &error);
    Printer::setDefPrinter(out);
    // The returned text is not printed here, only released.
    std::free(zvr_error(&error, 0));
    delete error;
    return rc == 0 ? 0 : 1;
}
