// The scheduler's inbound command table, one row per command: number, name, class.
// Rows are added as the classes of the later subsystems arrive.
#include "CommandDriver.h"
#include "ControlAccounting.h"
#include "ZmDaemon.h"
#include "net/Hierarchical.h"

void ZmDaemon::registerCommands() {
    struct Row {
        int number;
        const char* name;
        CommandRunFcn run;
    };
    static const Row rows[] = {
        {102, "HierarchicalFailureCmd", &CommandDriver<HierarchicalFailureIn>::run},
        {113, "ControlAccounting", &CommandDriver<ControlAccountingCommand>::run},
        {145, "ControlReservationAccounting", &CommandDriver<ControlReservationAccountingCommand>::run},
    };
    for (const Row& r : rows) registerCommand(r.number, r.name, r.run);
}
