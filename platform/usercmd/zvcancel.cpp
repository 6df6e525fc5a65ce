// zvcancel [-v] [-h <host>] [-p <port>] <job or step id>...
// Cancels the owner's job steps (every step of a job id); docs/submit.md.
#include "UserCommand.h"

int main(int argc, char** argv) { return zvcmd::ownerMain("zvcancel", zvcmd::OWNER_CANCEL, argc, argv); }
