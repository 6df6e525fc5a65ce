// The periodic configuration evaluation of the machine record and the START
// expression.
#include "Startd.h"
#include "base/dprintf.h"

void Startd::evaluateConfig() {
    static const char* const kFn = "void StartdMachine::evaluateConfig()";
    machine_->writeLock(kFn);
    string state;
    machine_->getStateInfo(state);
    starter_table.getGlobalStateInfo(state);
    machine_->set_startd_state(state);
    if (ZvRunpolicy* p = machine_->runpolicy()) machine_->set_startd_running(p->starters_in_use);
    machine_->unlock(kFn);
}

void Startd::evaluateStart() {}
