// zv_fakeresmgr: the resource manager stand-in (see FakePeer.h).
#include "FakePeer.h"

int main(int argc, char** argv) { return fakePeerMain("zv_fakeresmgr", true, argc, argv); }
