// Processor topology of the machine record: online CPUs, cores and SMT, NUMA nodes.
#include "Startd.h"

void Startd::evaluateTopology() {}
