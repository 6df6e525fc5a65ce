// zv_fakecm: the central manager stand-in (see FakePeer.h).
#include "FakePeer.h"

int main(int argc, char** argv) { return fakePeerMain("zv_fakecm", false, argc, argv); }
