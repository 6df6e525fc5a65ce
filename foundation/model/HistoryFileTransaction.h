// HistoryFileTransaction: the context of one job history record. While it is the
// calling thread's current transaction, a job's step list routes only the step
// whose id it carries; every other element goes through.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class HistoryFileTransaction : public TransAction {
public:
    explicit HistoryFileTransaction(const string& stepId) : step_name(stepId) { result = 0; }
    ~HistoryFileTransaction() override = default;

    // 0 for a null element and for a step (sub-type 50) of another id; 1 otherwise.
    int enableRoute(Element* e) override;
    int remoteVersion() override { return 212; }
    void do_command() override {}

    string step_name;
};
