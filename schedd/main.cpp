// Zorv_schedd: the scheduler daemon.
#include "ZmDaemon.h"

int main(int argc, char** argv) {
    ZmDaemon* d = new ZmDaemon(1);
    d->main(argc, argv);
    delete d;
    return 0;
}
