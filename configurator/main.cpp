// Zorv_configurator: loads the configuration into shared memory, removes it, or
// signals the running master. Installed set-user-id root.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "Configurator.h"

int main(int argc, char** argv) {
    if (geteuid() != 0 && seteuid(0) != 0) {
        std::printf("The %s binary must be owned by root and have its set-user-id bit set.\n", Configurator_cmdName);
        openlog(Configurator_cmdName, LOG_PID, LOG_DAEMON);
        syslog(LOG_ERR, "%s owner must be root, and set-user-id bit set. Exiting. (2117244977 %s:%d)",
               argv[0] ? argv[0] : Configurator_cmdName, __FILE__, __LINE__);
        closelog();
        return 1;
    }
    int status = 0;
    auto* c = new Configurator;
    try {
        c->initialize(argc, argv);
        c->config();
        c->set_sigs();
        if (c->flagWord() & ZvConfigToShm::OPT_D) status = c->deleteShm();
        else if (c->flagWord() & ZvConfigToShm::OPT_U) status = c->updateShm();
        else status = c->refreshShm();
    } catch (const Configurator::Exit& e) {
        status = e.status;
    }
    delete c;
    std::fflush(stdout);
    return status;
}
