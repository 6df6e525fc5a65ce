// The step inside a status report (JobStatus 63): what the starter buffers is what
// the node daemon decodes, with this machine's state, messages and exit status.
#include <gtest/gtest.h>

#include "StarterOutbound.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

TEST(StatusReport, StepBufferCarriesThisMachinesStatus) {
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    Job* j = Job::createNew();
    j->get_ref("test");
    Step* s = Step::allocate();
    s->id(string("a.1.0"));
    j->addStep(s);
    auto* m = dynamic_cast<ZvMachine*>(Machine::get_machine("statushost"));
    ASSERT_NE(m, nullptr);
    Status* st = s->addMachine(m);
    st->state_ = 12;
    st->exitStatus(768);
    st->setMessage(string("refused"), Status::MSG_ERROR);

    MemoryRecordStream e;
    e.encode();
    e.setRouteFlag(kRouteStarterToStartdStatus);
    ASSERT_TRUE(Element::route_encode(e, s) && e.endofrecord(TRUE));
    Step* back = decodeStatusStep(e.bytes());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->id().c_str(), "a.1.0");
    Status* got = back->getStatus(m);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->state(), 12);
    EXPECT_EQ(got->exitStatus(), 768);
    ASSERT_EQ(got->messages().size(), 1u);
    EXPECT_STREQ(got->messages()[0].c_str(), "refused");
    back->rel_ref("decodeStatusStep");
    j->rel_ref("test");
}

}  // namespace
