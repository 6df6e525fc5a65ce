// Zorv_startd: the node daemon.
#include "Startd.h"

int main(int argc, char** argv) {
    Startd* d = new Startd(1);
    d->main(argc, argv);
    delete d;
    return 0;
}
