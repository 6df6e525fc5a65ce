// JobModify (35) from the central manager: one ZvModifyParms record of keyword codes,
// values and step ids; each named step is changed keyword by keyword under its lock
// and stored. No answer. Wall-clock changes also go to the step's primary node
// daemon (ExtendWallClockLimits 35) when the central manager runs an outside
// scheduler (marker 0x1000).
#pragma once

#include "TransAction.h"

class Element;
class ScheddStep;
class ZmDaemon;

class JobModifyInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

private:
    // One change of one step (code without its markers); the markers hold for the
    // rest of the command once seen.
    void applyChange(ZmDaemon& d, ScheddStep* e, int code, Element* value, bool hard, bool soft,
                     bool outside);
};
