// Zorv_kbdd: the keyboard and mouse idle watcher.
#include "Kbdd.h"

int main(int argc, char** argv) {
    Kbdd* k = new Kbdd(1);
    return k->main(argc, argv);
}
