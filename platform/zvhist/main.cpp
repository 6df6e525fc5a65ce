// zvhist <history file>
// Prints each record of a job history file: a line per step,
//   <step id> <owner> <state> completion_code=<n> start=<t> end=<t>
// then a line per machine of the step,
//   machine <name> exit_status=<n> user_us=<n> system_us=<n> maxrss=<n>
// Reading stops at the first record that does not decode. Exit status 0, 1 when the
// file cannot be read or holds a record that is not a job, 2 on bad usage.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "RouteWord.h"
#include "base/version.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

int main(int argc, char** argv) {
    // Machines of the decoded steps' machine lists are the model's machines.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    if (argc == 2 && std::string(argv[1]) == "-v") {
        std::fputs(zv_version_text(argv[0]).c_str(), stdout);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "Usage: zvhist <history file>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zvhist: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream all;
    all << in.rdbuf();
    std::string bytes = all.str();
    MemoryRecordStream s(bytes.data(), bytes.size());
    s.setRouteFlag(ZV_ROUTE_HISTORY_RECORD);
    s.decode();
    size_t records = 0;
    while (s.skiprecord()) {
        Element* e = nullptr;
        // The stream cannot tell the end of the file from a record cut short: the
        // records read so far are the file.
        if (!Element::route_decode(s, e) || !e) break;
        Job* j = dynamic_cast<Job*>(e);
        if (!j) {
            e->deallocate();
            std::fprintf(stderr, "zvhist: record %zu of %s is not a job\n", records + 1, argv[1]);
            return 1;
        }
        ++records;
        j->get_ref("zvhist");
        std::string owner = j->credential() ? j->credential()->user_name.c_str() : "?";
        for (Step* st = j->getFirstStep(); st; st = j->getNextStep(st)) {
            std::printf("%s %s %s completion_code=%d start=%lld end=%lld\n", st->id().c_str(), owner.c_str(),
                        st->stateName(), st->completion_code_, st->start_time_, st->completion_date_);
            for (ZvMachine* m : st->machines()) {
                Status* status = st->getStatus(m);
                DispatchUsage* u = status ? status->dispatchUsage() : nullptr;
                std::printf("  machine %s exit_status=%d user_us=%lld system_us=%lld maxrss=%lld\n",
                            m->name().c_str(), status ? status->exitStatus() : 0, u ? u->step_utime : 0LL,
                            u ? u->step_stime : 0LL, u ? u->maxrss : 0LL);
            }
        }
        j->rel_ref("zvhist");
    }
    return 0;
}
