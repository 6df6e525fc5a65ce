// zvhold [-v] [-h <host>] [-p <port>] <job or step id>...
// Puts a user hold on the owner's job steps (every step of a job id); docs/submit.md.
#include "UserCommand.h"

int main(int argc, char** argv) { return zvcmd::ownerMain("zvhold", zvcmd::OWNER_HOLD, argc, argv); }
