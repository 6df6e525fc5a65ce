// Query (31): the jobs of the job tree, all of them, by job or step id, or by owner,
// each routed under its read lock (step-id queries carry only the asked steps; a
// request whose number list names fields gets only those), ending with the integer
// element 9. A long answer lets a waiting transaction take
// the global thread control between its jobs, every half millisecond, so that
// arrivals and orders go on beside queries of many jobs.
#pragma once

#include <vector>

#include "CmdParms.h"
#include "TransAction.h"
#include "base/zvstring.h"
#include "model/ModelRoute.h"

class ScheddJob;
class ZvStream;

class QueryInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int enableRoute(Element* e) override;
    void do_command() override;
    int validateFailure() override;
    // The request's field numbers: the answer's jobs carry only those (all when none).
    GenericVector* specificationVector() override { return &fields_; }

    QueryParms parms{0};
    std::vector<string> stepIds;

private:
    void queryAll(ZvStream& s);
    void queryId(ZvStream& s);
    void queryOwners(ZvStream& s);
    void routeJobs(ZvStream& s, std::vector<ScheddJob*>& jobs);

    zv::FieldList fields_;
};

// The integer element 9 and the end of the record; 1 when both went out.
int sendEndingInteger(ZvStream& s);
