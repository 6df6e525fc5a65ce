/*
 * Lets code that knows only Context pointers ask about jobs, steps and reservations. Each function
 * narrows its argument with dynamic_cast, so null or an object of another type gives a neutral
 * answer: 0, null, -1 or an empty text. Positions come from walking the job's steps from the
 * first.
 */
#include "model/SpoolHooks.h"

#include "model/Job.h"
#include "model/Reservation.h"

namespace zv {

int spoolJobKey(Context* job) {
    Job* j = dynamic_cast<Job*>(job);
    return j ? j->queue_key_ : 0;
}

int spoolStepCount(Context* job) {
    Job* j = dynamic_cast<Job*>(job);
    return j ? j->stepCount() : 0;
}

Context* spoolStepAt(Context* job, int i) {
    Job* j = dynamic_cast<Job*>(job);
    if (!j || i < 0) return nullptr;
    Step* s = j->getFirstStep();
    // A position past the end runs s to null: with two steps, i = 2 advances twice and answers
    // null.
    for (int k = 0; s && k < i; ++k) s = j->getNextStep(s);
    return s;
}

Context* spoolStepJob(Context* step) {
    Step* s = dynamic_cast<Step*>(step);
    return s ? s->job() : nullptr;
}

int spoolStepIndex(Context* step) {
    Step* s = dynamic_cast<Step*>(step);
    Job* j = s ? s->job() : nullptr;
    if (!j) return -1;
    int k = 0;
    for (Step* x = j->getFirstStep(); x; x = j->getNextStep(x), ++k)
        if (x == s) return k;
    return -1;
}

int spoolReplaceStep(Context* job, int i, Context* step) {
    Job* j = dynamic_cast<Job*>(job);
    Step* s = dynamic_cast<Step*>(step);
    if (!j || !s) return -1;
    return j->steps().replaceStep(i, s) ? 0 : -1;
}

string spoolReservationId(Context* reservation) {
    Reservation* r = dynamic_cast<Reservation*>(reservation);
    return r ? r->id : string();
}

}  // namespace zv
