// zvmodify [-v] [-h <host>] [-p <port>] -k <keyword>=<value> <job or step id>...
// Changes the priority or the hard wall clock limit of the owner's job steps;
// docs/submit.md.
#include "UserCommand.h"

int main(int argc, char** argv) { return zvcmd::ownerMain("zvmodify", zvcmd::OWNER_MODIFY, argc, argv); }
