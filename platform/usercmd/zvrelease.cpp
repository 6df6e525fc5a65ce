// zvrelease [-v] [-h <host>] [-p <port>] <job or step id>...
// Releases the hold of the owner's job steps (every step of a job id); docs/submit.md.
#include "UserCommand.h"

int main(int argc, char** argv) { return zvcmd::ownerMain("zvrelease", zvcmd::OWNER_RELEASE, argc, argv); }
