// Zorv_configurator: loads the configuration into shared memory, removes it, or
// signals the running master. Installed set-user-id root.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "Configurator.h"

int main(int argc, char** argv) {
    if (geteuid() != 0 && seteuid(0) != 0) {
        std::printf("The %s binary must be owned by root and have its set-user-id bit set.\n",
                    Configurator_cmdName);
        openlog(Configurator_cmdName, LOG_PID, LOG_DAEMON);
        syslog(LOG_ERR, "%s owner must be root, and set-user-id bit set. Exiting. (2117244977 %s:%d)",
               argv[0] ? argv[0] : Configurator_cmdName, __FILE__, __LINE__);
        closelog();
        return 1;
    }
    auto* c = new Configurator;
    // The frame runs initialize, config, set_sigs and its other start-up steps
    // (this program opens no listeners, so serving ends at once).
    c->main(argc, argv);
    int status = c->runAction();
    delete c;
    std::fflush(stdout);
    return status;
}
