// zv_testdaemon: the frame's test daemon (see TestDaemon.h).
#include "TestDaemon.h"

int main(int argc, char** argv) {
    TestDaemon* d = new TestDaemon();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
