// The status datum a starter sends with JobStatus: its step routed into one record;
// the node daemon finds the machine's Status in what it decodes.
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Model.h"
#include "model/StepDatum.h"
#include "model/Usage.h"
#include "net/Machine.h"

namespace {

TEST(StepDatum, RoundTripCarriesTheMachineStatus) {
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    zv::registerModelTypes();
    ZvMachine* m = dynamic_cast<ZvMachine*>(Machine::get_machine("datum-node-1"));
    ASSERT_NE(m, nullptr);
    Step* s = Step::allocate();
    s->get_ref("test");
    s->id(string("h.3.0"));
    Status* st = s->addMachine(m);
    st->state(Status::RUNNING);
    st->setMessage(string("all well"));
    auto* u = new DispatchUsage();
    u->step_utime = 1234567;
    st->dispatchUsage(u);
    std::vector<char> datum;
    ASSERT_EQ(zv::encodeStatusDatum(s, datum), 1);

    Step* back = zv::decodeStatusDatum(datum);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->id(), "h.3.0");
    Status* got = back->getStatus(m);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->state(), Status::RUNNING);
    ASSERT_EQ(got->messages().size(), 1u);
    ASSERT_NE(got->dispatchUsage(), nullptr);
    EXPECT_EQ(got->dispatchUsage()->step_utime, 1234567);
    back->deallocate();

    // Truncated or foreign bytes give no step.
    for (size_t cut : {size_t(0), size_t(4), datum.size() / 2}) {
        std::vector<char> part(datum.begin(), datum.begin() + static_cast<long>(cut));
        EXPECT_EQ(zv::decodeStatusDatum(part), nullptr) << cut;
    }
    EXPECT_EQ(zv::decodeStatusDatum(std::vector<char>(40, '\x7f')), nullptr);
    s->rel_ref("test");
}

}  // namespace
