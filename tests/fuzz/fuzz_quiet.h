// The fuzz targets print nothing: decoders log what they refuse, and formatting
// those lines would cost the fuzzer most of its time.
#pragma once

#include "base/printer.h"

inline void zv_fuzz_quiet() {
    static const bool done = [] {
        Printer* p = new Printer(new PrinterToFile(nullptr, nullptr, 0), 0);
        p->disablePrint();
        Printer::setDefPrinter(p);
        return true;
    }();
    (void)done;
}
