// zvcheckpriv directory input output error: see CheckPriv.h.
#include <unistd.h>

#include "CheckPriv.h"

int main(int argc, char** argv) {
    return checkpriv::run(argc, argv, [] { ::sleep(1); });
}
