// Zorv_resource_mgr: the resource manager daemon (see ResMgrDaemon.h, docs/resmgr.md).
#include "ResMgrDaemon.h"

int main(int argc, char** argv) {
    ResMgrDaemon* d = new ResMgrDaemon();
    d->main(argc, argv);
    delete d;
    return 0;
}
