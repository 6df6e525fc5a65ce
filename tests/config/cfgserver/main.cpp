// zv_cfgserver: the test-only configuration server (see CfgServer.h).
#include "CfgServer.h"

int main(int argc, char** argv) {
    CfgServer* d = new CfgServer();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
