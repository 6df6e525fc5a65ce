// Zorv_region_mgr: the region manager daemon.
#include "RegMgrDaemon.h"

int main(int argc, char** argv) {
    RegMgrDaemon* d = new RegMgrDaemon();
    d->main(argc, argv);
    delete d;
    return 0;
}
