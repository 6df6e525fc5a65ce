// Zorv_starter: started as root by the node daemon, one per job step.
#include "Starter.h"

int main(int argc, char** argv) {
    Starter* s = new Starter(2);
    // The process normally ends inside the starter (exit or the job manager).
    s->main(argc, argv);
    delete s;
    return 0;
}
