// The daemon's small services to dispatch and manager liaison: the node daemons'
// port, the hold of the frame's central manager queue, the ending integer of job
// lists; the dispatch's job keys of outside schedulers' parallel steps and switch
// table indexes.
#include "TreeDispatch.h"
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

int ScheddDispatch::createJobKey() { return job_keys_.createJobKey(); }

void ScheddDispatch::returnJobKey(int key) { job_keys_.releaseJobKey(key); }

void ScheddDispatch::recordJobKey(int key, const string& stepId) { job_keys_.useJobKey(key, stepId); }

void ScheddDispatch::setJobKeyBase(unsigned base) { job_keys_.setJobKeyBase(static_cast<int>(base)); }

unsigned ScheddDispatch::jobKeyBase() { return static_cast<unsigned>(job_keys_.jobKeyBase()); }

bool ScheddDispatch::jobKeyRangeKnown() { return job_keys_.rangeKnown(); }

int ScheddDispatch::switchTableIndex() {
    static const char* const kName = "virtual int ZmDaemon::switchTableIndex()";
    zv::lock_write(switch_table_index_lock_, kName, kName);
    int v = switch_table_index_++;
    zv::unlock(switch_table_index_lock_, kName, kName);
    return v;
}
