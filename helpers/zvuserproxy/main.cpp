// zvuserproxy: the scheduler's helper working as a job's owner.
#include "UserProxy.h"

int main(int argc, char** argv) {
    ZvUserProxy* p = new ZvUserProxy();
    int rc = p->main(argc, argv);
    delete p;
    return rc;
}
