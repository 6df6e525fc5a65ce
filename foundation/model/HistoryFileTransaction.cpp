/*
 * Judges an element by sub-type first, then compares a step's id with step_name.
 */
#include "model/HistoryFileTransaction.h"

#include "model/Step.h"

int HistoryFileTransaction::enableRoute(Element* e) {
    if (!e) return 0;
    if (e->sub_type() != ZV_STEP) return 1;
    Step* s = dynamic_cast<Step*>(e);
    return s && s->id() == step_name ? 1 : 0;
}
