// Zorv_negotiator: the central manager stand-in (see Negotiator.h).
#include "Negotiator.h"

int main(int argc, char** argv) {
    Negotiator* n = new Negotiator();
    int rc = n->main(argc, argv);
    delete n;
    return rc;
}
