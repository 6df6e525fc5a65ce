// The daemon's small services to dispatch and manager liaison: the node daemons'
// port, the hold of the frame's central manager queue, the ending integer of job
// lists and the job keys of outside schedulers' parallel steps.
#include "ZmDaemon.h"
#include "net/MachineQueue.h"
#include "stream/ZvStream.h"

int ZmDaemon::startdPort() { return configInt("STARTD_STREAM_PORT"); }

void ZmDaemon::holdNegotiatorQueue(bool hold) {
    std::lock_guard<std::mutex> g(managers_lock_);
    if (MachineQueue* q = negotiator_queue_[0]) {
        if (hold)
            q->hold();
        else
            q->release();
    }
}

int ZmDaemon::sendEndingInteger(ZvStream& s) {
    IntElement nine(9);
    if (!Element::route_encode(s, &nine)) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
        return 0;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
        return 0;
    }
    return 1;
}

int ZmDaemon::createJobKey() { return job_keys.createJobKey(); }

void ZmDaemon::returnJobKey(int key) { job_keys.releaseJobKey(key); }

void ZmDaemon::recordJobKey(int key, const string& stepId) { job_keys.useJobKey(key, stepId); }
