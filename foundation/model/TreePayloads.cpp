// Start orders, job commands and master ports of the node tree: their tagged forms.
#include "model/TreePayloads.h"

#include <mutex>

#include "model/Job.h"
#include "model/ModelRoute.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

// The initial targets of the _allocFcn pointers below; each makes the plain class itself.
JobStartOrder* defaultOrder(int value) { return new JobStartOrder(value); }
HierJobCmd* defaultJobCmd() { return new HierJobCmd(); }
HierMasterPort* defaultMasterPort() { return new HierMasterPort(); }

// Routes one numbered field of c; 0 means failure, and where passes on the name of the calling
// method.
int field(Context& c, ZvStream& s, int specNumber, const char* where) {
    return c.route_variable(s, specNumber, where);
}

// While the order's job is routed, its other steps stay behind: a node is told
// only of the step it starts.
class OneStepFilter : public TransAction {
public:
    // Holds a reference to the id, not a copy, so the string must outlive the filter.
    explicit OneStepFilter(const string& id) : id_(id) {}
    // Anything that is not a Step passes. With the id "a.0", the step "a.0" gives 1 and its
    // sibling "a.1" gives 0.
    int enableRoute(Element* e) override {
        Step* st = dynamic_cast<Step*>(e);
        return !st || st->id() == id_ ? 1 : 0;
    }
    // The transaction serves only as a routing filter here, so there is no command to run.
    void do_command() override {}

private:
    const string& id_;
};

}  // namespace

JobStartOrder* (*JobStartOrder::_allocFcn)(int) = defaultOrder;
HierJobCmd* (*HierJobCmd::_allocFcn)() = defaultJobCmd;
HierMasterPort* (*HierMasterPort::_allocFcn)() = defaultMasterPort;

// ---- JobStartOrder

JobStartOrder::JobStartOrder(int v) : value(v) {}

// Gives back the reference that setJob took.
JobStartOrder::~JobStartOrder() {
    if (job_) job_->rel_ref("virtual JobStartOrder::~JobStartOrder()");
}

// The order holds one reference to its job. The new job is referenced before the old one is
// released, so a release that tears down the old job cannot take the new one with it. Setting the
// same job again changes no count, and null just drops the present one.
void JobStartOrder::setJob(Job* j) {
    if (j == job_) return;
    if (j) j->get_ref("void JobStartOrder::setJob(Job*)");
    if (job_) job_->rel_ref("void JobStartOrder::setJob(Job*)");
    job_ = j;
}

// Writes the number ahead of the bytes. On the way in, decode is handed the number already read,
// which is why it calls routeBytes alone.
int JobStartOrder::routeDataBlock(ZvStream& s, int specNumber, std::vector<char>& block) {
    int number = specNumber;
    return s.route(number) && s.routeBytes(block);
}

int JobStartOrder::encode(ZvStream& s) {
    static const char* const where = "virtual int JobStartOrder::encode(ZvStream&)";
    if (!field(*this, s, SPEC_JSO_VALUE, where)) return 0;
    // An order without a job routes nothing for it, not even the number.
    if (job_) {
        Thread* self = Thread::current();
        OneStepFilter filter(stepId);
        // The filter is installed as the current thread's transaction, and the earlier one is put
        // back before the result is looked at. Returning on failure first would leave the thread
        // pointing at a filter that died with this block.
        TransAction* saved = self->transaction;
        self->transaction = &filter;
        int ok = zv::routeChild(s, SPEC_JSO_JOB, job_);
        self->transaction = saved;
        if (!traceRouted(ok, SPEC_JSO_JOB, where)) return 0;
    }
    if (!field(*this, s, SPEC_JSO_STEP_ID, where) || !field(*this, s, SPEC_JSO_CLUSTER, where)) return 0;
    // The presence flag decides, not the size, so a block that is present but empty still travels.
    for (int i = 0; i < 2; ++i)
        if (scaleAcrossDataPresent[i] &&
            !routeDataBlock(s, i == 0 ? SPEC_JSO_SCALE_ACROSS_DATA_1 : SPEC_JSO_SCALE_ACROSS_DATA_2,
                            scaleAcrossData[i]))
            return 0;
    return 1;
}

// The job and the two data blocks have their own form in the stream and are read here; every other
// number goes to Context::decode.
int JobStartOrder::decode(int specNumber, ZvStream& s) {
    switch (specNumber) {
        case SPEC_JSO_JOB: {
            Job* j = nullptr;
            if (!zv::decodeChild(s, j)) return 0;
            // A null job that decodes without error is accepted and leaves the order's job as it
            // was.
            if (j) {
                setJob(j);
                // decodeChild made it unreferenced; the order's reference is the only one.
            }
            return 1;
        }
        case SPEC_JSO_SCALE_ACROSS_DATA_1:
        case SPEC_JSO_SCALE_ACROSS_DATA_2: {
            int i = specNumber == SPEC_JSO_SCALE_ACROSS_DATA_1 ? 0 : 1;
            if (!s.routeBytes(scaleAcrossData[i])) return 0;
            // Set only after the bytes have been read, so a failed read does not mark the block
            // present; encode later sends it on by this flag.
            scaleAcrossDataPresent[i] = 1;
            return 1;
        }
        default:
            return Context::decode(specNumber, s);
    }
}

// Returns a new element for each simple field. The job and the data blocks give null, because
// encode routes them without going through fetch.
Element* JobStartOrder::fetch(int specNumber) {
    switch (specNumber) {
        case SPEC_JSO_VALUE:
            return Element::allocate_int(value);
        case SPEC_JSO_STEP_ID:
            return Element::allocate_string(stepId);
        case SPEC_JSO_CLUSTER:
            return Element::allocate_string(clusterName);
        default:
            return nullptr;
    }
}

// Takes over e and releases it in every case, even for a number it does not know; that also
// returns 1, so an unknown field is no error. A null e leaves the fields unchanged.
int JobStartOrder::insert(int specNumber, Element* e) {
    if (e) {
        switch (specNumber) {
            case SPEC_JSO_VALUE:
                value = e->to_int();
                break;
            case SPEC_JSO_STEP_ID:
                stepId = e->to_string();
                break;
            case SPEC_JSO_CLUSTER:
                clusterName = e->to_string();
                break;
            default:
                break;
        }
        e->deallocate();
    }
    return 1;
}

// ---- HierJobCmd

int HierJobCmd::encode(ZvStream& s) {
    static const char* const where = "virtual int HierJobCmd::encode(ZvStream&)";
    // These five always travel; what follows depends on the command's contents. Code 260 with no
    // failed nodes routes 5 + 2 = 7 fields, and code 95 with failed nodes routes 5 + 1 + 1 = 7.
    for (int f :
         {SPEC_HJC_CODE, SPEC_HJC_STEP_ID, SPEC_HJC_DISPATCH_TIME, SPEC_HJC_SIGNAL, SPEC_HJC_HAS_SIGNAL})
        if (!field(*this, s, f, where)) return 0;
    // An empty list is left out, so a receiver must take the field's absence to mean no failed
    // nodes.
    if (!failedNodes.empty() && !field(*this, s, SPEC_HJC_FAILED_NODES, where)) return 0;
    if (code == 95 && !field(*this, s, SPEC_HJC_PREEMPTABLE, where)) return 0;
    if (code == 260 &&
        (!field(*this, s, SPEC_HJC_QOM_CLASS, where) || !field(*this, s, SPEC_HJC_QOM_VALUE, where)))
        return 0;
    return 1;
}

// Can supply each field whatever the code is; the choice of which ones travel is made in encode
// alone. A field added there needs a case here and in insert.
Element* HierJobCmd::fetch(int specNumber) {
    switch (specNumber) {
        case SPEC_HJC_CODE:
            return Element::allocate_int(code);
        case SPEC_HJC_STEP_ID:
            return Element::allocate_string(stepId);
        case SPEC_HJC_DISPATCH_TIME:
            return Element::allocate_int64(dispatchTime);
        case SPEC_HJC_SIGNAL:
            return Element::allocate_int(signal);
        case SPEC_HJC_HAS_SIGNAL:
            return Element::allocate_int(hasSignal);
        case SPEC_HJC_FAILED_NODES:
            return zv::stringArray(failedNodes);
        case SPEC_HJC_PREEMPTABLE:
            return Element::allocate_int(preemptable);
        case SPEC_HJC_QOM_CLASS:
            return Element::allocate_int(qomClass);
        case SPEC_HJC_QOM_VALUE:
            return Element::allocate_int64(qomValue);
        default:
            return nullptr;
    }
}

// The conversions mirror fetch: dispatchTime and qomValue use the 64-bit calls on both sides, so
// large values are not cut. The element is released after the switch, once its value has been
// copied out.
int HierJobCmd::insert(int specNumber, Element* e) {
    if (!e) return 1;
    switch (specNumber) {
        case SPEC_HJC_CODE:
            code = e->to_int();
            break;
        case SPEC_HJC_STEP_ID:
            stepId = e->to_string();
            break;
        case SPEC_HJC_DISPATCH_TIME:
            dispatchTime = e->to_int64();
            break;
        case SPEC_HJC_SIGNAL:
            signal = e->to_int();
            break;
        case SPEC_HJC_HAS_SIGNAL:
            hasSignal = e->to_int();
            break;
        case SPEC_HJC_FAILED_NODES:
            failedNodes = zv::toStrings(e);
            break;
        case SPEC_HJC_PREEMPTABLE:
            preemptable = e->to_int();
            break;
        case SPEC_HJC_QOM_CLASS:
            qomClass = e->to_int();
            break;
        case SPEC_HJC_QOM_VALUE:
            qomValue = e->to_int64();
            break;
        default:
            break;
    }
    e->deallocate();
    return 1;
}

// ---- HierMasterPort

int HierMasterPort::encode(ZvStream& s) {
    static const char* const where = "virtual int HierMasterPort::encode(ZvStream&)";
    // The chain stops at the first field that fails, and the later ones are then not routed.
    return field(*this, s, SPEC_HMP_STEP_ID, where) && field(*this, s, SPEC_HMP_PORT, where) &&
           field(*this, s, SPEC_HMP_HOST, where);
}

Element* HierMasterPort::fetch(int specNumber) {
    switch (specNumber) {
        case SPEC_HMP_STEP_ID:
            return Element::allocate_string(stepId);
        case SPEC_HMP_PORT:
            return Element::allocate_int(masterPort);
        case SPEC_HMP_HOST:
            return Element::allocate_string(masterHost);
        default:
            return nullptr;
    }
}

// A null element is accepted and changes nothing; otherwise e is used up here, known number or
// not.
int HierMasterPort::insert(int specNumber, Element* e) {
    if (!e) return 1;
    switch (specNumber) {
        case SPEC_HMP_STEP_ID:
            stepId = e->to_string();
            break;
        case SPEC_HMP_PORT:
            masterPort = e->to_int();
            break;
        case SPEC_HMP_HOST:
            masterHost = e->to_string();
            break;
        default:
            break;
    }
    e->deallocate();
    return 1;
}

namespace zv {
// May be called repeatedly and from several threads: call_once registers the allocators a single
// time, and a caller that arrives meanwhile waits until they are in place.
void registerTreePayloads() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The order's constructor needs a value, so 0 stands in until the routed SPEC_JSO_VALUE is
        // inserted.
        ContextFactory::add_context_allocator(
            ZV_JOB_START_ORDER, [] { return static_cast<Context*>(JobStartOrder::allocate(0)); });
        ContextFactory::add_context_allocator(ZV_HIER_JOB_CMD,
                                              [] { return static_cast<Context*>(HierJobCmd::allocate()); });
        ContextFactory::add_context_allocator(
            ZV_HIER_MASTER_PORT, [] { return static_cast<Context*>(HierMasterPort::allocate()); });
    });
}
}  // namespace zv
