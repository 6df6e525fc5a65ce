// Small job, step and reservation objects for the spool store tests: a job with
// its key, name and steps; a step with its state. Registered under the job, step
// and reservation sub-types, with the SpoolModel the stores use.
#pragma once

#include <vector>

#include "route/Context.h"
#include "store/JobQueue.h"
#include "stream/ZvStream.h"

namespace fake {

// Gives the queues concrete objects to write and rebuild: install() registers one allocator per
// sub-type and hands JobQueue the function table from model(), and has to run before records are
// decoded. Each route() serves both directions, writing the fields or filling them depending on
// the stream. A Job owns its steps and keeps each step's number equal to its index and its job
// pointer set to itself; add() and the table's replace function both maintain this.
struct Job;

struct Step : Context {
    int sub_type() const override { return ZV_STEP; }
    int route(ZvStream& s) override { return s.route(number) && s.route(state) && s.route(history); }
    int number = 0;
    string state = "Idle";
    int history = 0;
    // Not routed: a decoded step has no job until add() sets it.
    Job* job = nullptr;
};

struct Job : Context {
    ~Job() override {
        for (Step* s : steps) s->deallocate();
    }
    int sub_type() const override { return ZV_JOB; }
    int route(ZvStream& s) override {
        int n = static_cast<int>(steps.size());
        if (!s.route(key) || !s.route(name) || !s.route(n)) return 0;
        if (s.decoding()) {
            // The count comes from the record, so a damaged one must not drive the loop; 0 to
            // 10000 pass.
            if (n < 0 || n > 10000) return 0;
            for (int i = 0; i < n; ++i) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e) || !e || e->sub_type() != ZV_STEP) return 0;
                // Numbers the step by its position, whatever number the record held.
                add(static_cast<Step*>(e));
            }
            return 1;
        }
        for (Step* st : steps)
            if (!Element::route_encode(s, st)) return 0;
        return 1;
    }
    Step* add(Step* st) {
        st->job = this;
        // Taken before the push, so the first step gets 0.
        st->number = static_cast<int>(steps.size());
        steps.push_back(st);
        return st;
    }
    int key = 0;
    string name;
    std::vector<Step*> steps;
};

struct Reservation : Context {
    int sub_type() const override { return ZV_RESERVATION; }
    int route(ZvStream& s) override { return s.route(id) && s.route(owner); }
    string id;
    string owner;
};

inline Job* makeJob(int key, int nsteps, const char* name = "job") {
    Job* j = new Job();
    j->key = key;
    j->name = name;
    for (int i = 0; i < nsteps; ++i) j->add(new Step());
    return j;
}

inline const SpoolModel* model() {
    // Static, so the pointer handed out stays valid after the call.
    static const SpoolModel m = {
        [](Context* j) { return static_cast<Job*>(j)->key; },
        [](Context* j) { return static_cast<int>(static_cast<Job*>(j)->steps.size()); },
        [](Context* j, int i) -> Context* {
            Job* job = static_cast<Job*>(j);
            return i >= 0 && i < static_cast<int>(job->steps.size()) ? job->steps[i] : nullptr;
        },
        [](Context* s) -> Context* { return static_cast<Step*>(s)->job; },
        [](Context* s) { return static_cast<Step*>(s)->number; },
        [](Context* j, int i, Context* s) {
            Job* job = static_cast<Job*>(j);
            if (i < 0 || i >= static_cast<int>(job->steps.size())) return -1;
            // The old step is released before its slot is overwritten, and from here the job owns
            // s. With an index out of range, s is left untouched.
            job->steps[i]->deallocate();
            Step* st = static_cast<Step*>(s);
            st->job = job;
            st->number = i;
            job->steps[i] = st;
            return 0;
        },
        [](Context* r) { return static_cast<Reservation*>(r)->id; },
    };
    return &m;
}

// Installs the fakes' allocators and model.
inline void install() {
    ContextFactory::add_context_allocator(ZV_JOB, []() -> Context* { return new Job(); });
    ContextFactory::add_context_allocator(ZV_STEP, []() -> Context* { return new Step(); });
    ContextFactory::add_context_allocator(ZV_RESERVATION, []() -> Context* { return new Reservation(); });
    JobQueue::setModel(model());
}

}  // namespace fake
