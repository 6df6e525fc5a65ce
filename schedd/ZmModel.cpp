// The scheduler's model classes: routing of its job and step fields, the job tree
// entries with their reference counts and lock traces, and the machine queues.
#include "ZmModel.h"

#include <cstdlib>
#include <ctime>

#include "RouteWord.h"
#include "base/dprintf.h"
#include "cmds/ManagerCmds.h"
#include "cmds/QueryCmds.h"

namespace {
// Extends the job, step and machine model with what the scheduler needs: extra routed fields,
// per-step cluster lists, locked and counted tree entries, and the step queue of each machine. A
// ScheddStep entry holds a reference to its ScheddJob, which holds one to the job; a machine's
// queue and a step's transaction list hold references of their own, released on removal. Which
// extra fields are sent depends on the stream's route word, so encode and decode must agree on it.
// The factories installed at the end make the frame create these classes, and have to be in place
// before records are read.
constexpr uint32_t ROUTE_SPOOL = ZV_ROUTE_SPOOL_RECORD;
constexpr uint32_t ROUTE_CM_SENDALLJOBS = zv_route_word(ZV_ROUTE_SCHEDD, ZV_ROUTE_CM, CMD_SendAllJobs);
constexpr uint32_t ROUTE_QUERY = zv_route_word(ZV_ROUTE_SCHEDD, ZV_ROUTE_QUERY_ASKER, CMD_Query);
// Pins the two computed words, so that a changed command number or word layout stops the build
// instead of silently changing which streams carry the extra step fields.
static_assert(ROUTE_CM_SENDALLJOBS == 0x23000019u && ROUTE_QUERY == 0x2100001fu);

// The count is read without taking the semaphore, so a value in a trace line is a snapshot that
// another thread may already have changed.
int lockValue(Semaphore& s) { return s.internal()->value(); }

// A field number as an XDR integer, traced under the field trace.
int routeSpecNumber(ZvStream& s, int specNumber) {
    dprintfx(D_ROUTE, "SDO encode var: %s(%d)\n", specification_name(specNumber), specNumber);
    return s.route(specNumber);
}
}  // namespace

// ---- ZmClusterAttribute

ZmClusterAttribute::~ZmClusterAttribute() {
    machines.dropAll();  // before the cluster, as the traces show
    if (cluster_) cluster_->rel_ref("void ZmClusterAttribute::mCluster(ZvMCluster*)");
}

// The new cluster is referenced before the old one is released, so setting the same cluster again
// cannot drop its last reference in between. The destructor releases under this method's tag,
// which pairs the two in the reference traces.
void ZmClusterAttribute::mCluster(ZvMCluster* c) {
    static const char* const tag = "void ZmClusterAttribute::mCluster(ZvMCluster*)";
    if (c) c->get_ref(tag);
    if (cluster_) cluster_->rel_ref(tag);
    cluster_ = c;
}

// Moves the association itself, so the machine's Status travels with it: A, B, C becomes C, A, B
// for C. Gives 0 for a null or unlisted machine and 1 otherwise, even when the machine was first
// already; moveMasterMachineToFront uses this to find the cluster that has the machine.
int ZmClusterAttribute::moveMachineToFront(ZvMachine* m) {
    MachineStatusList::cursor_t c = nullptr;
    if (!m || !machines.find(m, c)) return 0;
    auto* a = static_cast<MachineStatusList::AttributedAssociation*>(c->item);
    MachineStatusList::cursor_t d = nullptr;
    machines.associations.delete_elem(a, d);
    // The cursor is cleared between the two calls because delete_elem may have left it at the old
    // position.
    d = nullptr;
    machines.associations.insert_first(a, d);
    return 1;
}

// ---- ZmJobStructure

int ZmJobStructure::encode(ZvStream& s) {
    static const char* const where = "virtual int ZmJobStructure::encode(ZvStream&)";
    if (!Job::encode(s)) return 0;
    // The two fields below belong to the spool record alone; on other routes the base class's
    // encoding is the whole job.
    if (s.routeFlag() != ROUTE_SPOOL) return 1;
    int a = route_variable(s, SPEC_JOB_CLUSTER_FILE_FLAGS, where);
    int b = route_variable(s, SPEC_JOB_MOVESPOOL_STEP_COUNT, where);
    // Both fields are routed before either result is looked at, so a failure of the first does not
    // skip the second; the job counts as encoded when both succeeded.
    return a && b;
}

Element* ZmJobStructure::fetch(int specNumber) {
    Element* e = nullptr;
    switch (specNumber) {
        case SPEC_JOB_CLUSTER_FILE_FLAGS:
            e = Element::allocate_int64(clusterFileFlags);
            break;
        case SPEC_JOB_MOVESPOOL_STEP_COUNT:
            e = Element::allocate_int(movespool_step_count);
            break;
        default:
            e = Job::fetch(specNumber);
            break;
    }
    if (!e) traceNullFetch(specNumber, "virtual Element* ZmJobStructure::fetch(ZV_Specification)");
    return e;
}

// For its own two fields the method uses up the element: it takes the value, then deallocates it.
// A null element leaves the field as it was and still gives 1. Other numbers return straight from
// Job::insert, which then has charge of the element, so it must not be deallocated here as well.
int ZmJobStructure::insert(int specNumber, Element* e) {
    switch (specNumber) {
        case SPEC_JOB_CLUSTER_FILE_FLAGS:
            if (e) clusterFileFlags = e->to_int64();
            break;
        case SPEC_JOB_MOVESPOOL_STEP_COUNT:
            if (e) movespool_step_count = e->to_int();
            break;
        default:
            return Job::insert(specNumber, e);
    }
    if (e) e->deallocate();
    return 1;
}

void ZmJobStructure::incrementMoveSpoolStepCount() {
    ++movespool_step_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", __PRETTY_FUNCTION__, movespool_step_count);
}

void ZmJobStructure::decrementMoveSpoolStepCount() {
    --movespool_step_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", __PRETTY_FUNCTION__, movespool_step_count);
}

// ---- ZmStep

const ZmStepRare ZmStep::kNoRare;

// Makes the record of seldom used fields at the first write. Since insert goes through here,
// inserting a default value also allocates the record, but modifiedFields compares values and
// still reports nothing for it.
ZmStepRare& ZmStep::setRare() {
    if (!rare_) rare_ = std::make_unique<ZmStepRare>();
    return *rare_;
}

// Asked clusters are released one reference each, and the two lists made for this step are deleted
// with it. Cancelling the timer wakes a thread still waiting on it.
ZmStep::~ZmStep() {
    clearAskedClusters();
    delete stepClusters;
    delete saAux;
    if (saTimer) saTimer->cancel();
}

// Appends to out without clearing it, and takes clusters whose attribute has a non-empty job_map.
// The pointers are borrowed from the step's list, so they hold good only while that list is
// unchanged.
void ZmStep::queryClusters(std::vector<std::pair<ZvMCluster*, ZmClusterAttribute*>>& out) {
    if (!stepClusters) return;
    StepClusterList::cursor_t c = nullptr;
    while (StepClusterList::AttributedAssociation* a = stepClusters->associations.next(c))
        if (a->attribute && !a->attribute->job_map.empty()) out.emplace_back(a->object, a->attribute);
}

// The JobModify fields that differ from a new step's, in field order.
std::vector<int> ZmStep::modifiedFields() const {
    std::vector<int> out;
    if (rare().wallHardOriginal != NO_ORIGINAL) out.push_back(SPEC_STEP_WALL_HARD_ORIGINAL);
    if (rare().wallSoftOriginal != NO_ORIGINAL) out.push_back(SPEC_STEP_WALL_SOFT_ORIGINAL);
    if (rare().cmValue != 0) out.push_back(SPEC_STEP_CM_VALUE);
    if (rare().cmValuePrevious != 0) out.push_back(SPEC_STEP_CM_VALUE_PREVIOUS);
    if (rare().quillwardSize != 0) out.push_back(SPEC_STEP_QUILLWARD_SIZE);
    // One non-zero dimension is enough to send the whole shape: {0, 2, 0} is reported, {0, 0, 0}
    // is not. A field back at its default is left out, so the receiver gets no word of it.
    if (rare().quillwardShape[0] || rare().quillwardShape[1] || rare().quillwardShape[2])
        out.push_back(SPEC_STEP_QUILLWARD_SHAPE);
    if (rare().quillwardConnection != 0) out.push_back(SPEC_STEP_QUILLWARD_CONNECTION);
    if (rare().quillwardPartition.length() > 0) out.push_back(SPEC_STEP_QUILLWARD_PARTITION);
    return out;
}

// Falls back to the step's current hard limit while no original was recorded, and to -1 without
// step variables. With a limit of 3600 and no original, fetch gives 3600, yet modifiedFields does
// not list the field, so encode does not send it.
long long ZmStep::originalWallHard() const {
    return rare().wallHardOriginal != NO_ORIGINAL ? rare().wallHardOriginal
                                                  : (stepVars() ? stepVars()->limits().wall_hard : -1);
}

long long ZmStep::originalWallSoft() const {
    return rare().wallSoftOriginal != NO_ORIGINAL ? rare().wallSoftOriginal
                                                  : (stepVars() ? stepVars()->limits().wall_soft : -1);
}

Element* ZmStep::fetch(int specNumber) {
    switch (specNumber) {
        case SPEC_STEP_WALL_HARD_ORIGINAL:
            return Element::allocate_int64(originalWallHard());
        case SPEC_STEP_WALL_SOFT_ORIGINAL:
            return Element::allocate_int64(originalWallSoft());
        case SPEC_STEP_CM_VALUE:
            return Element::allocate_int(rare().cmValue);
        case SPEC_STEP_CM_VALUE_PREVIOUS:
            return Element::allocate_int(rare().cmValuePrevious);
        case SPEC_STEP_QUILLWARD_SIZE:
            return Element::allocate_int(rare().quillwardSize);
        case SPEC_STEP_QUILLWARD_SHAPE:
            // The array has three elements whatever is set, zeros included, which matches what
            // insert reads back.
            return zv::intArray(
                {rare().quillwardShape[0], rare().quillwardShape[1], rare().quillwardShape[2]});
        case SPEC_STEP_QUILLWARD_CONNECTION:
            return Element::allocate_int(rare().quillwardConnection);
        case SPEC_STEP_QUILLWARD_PARTITION:
            return Element::allocate_string(rare().quillwardPartition);
        default:
            return Step::fetch(specNumber);
    }
}

int ZmStep::insert(int specNumber, Element* e) {
    // A null element goes to the base class at once, so the cases below may use e without testing
    // it.
    if (!e) return Step::insert(specNumber, e);
    switch (specNumber) {
        case SPEC_STEP_WALL_HARD_ORIGINAL:
            setRare().wallHardOriginal = e->to_int64();
            break;
        case SPEC_STEP_WALL_SOFT_ORIGINAL:
            setRare().wallSoftOriginal = e->to_int64();
            break;
        case SPEC_STEP_CM_VALUE:
            setRare().cmValue = e->to_int();
            break;
        case SPEC_STEP_CM_VALUE_PREVIOUS:
            setRare().cmValuePrevious = e->to_int();
            break;
        case SPEC_STEP_QUILLWARD_SIZE:
            setRare().quillwardSize = e->to_int();
            break;
        case SPEC_STEP_QUILLWARD_SHAPE: {
            std::vector<int> v = zv::toInts(e);
            // A short array is filled up with zeros and a long one cut: {4, 2} is stored as 4, 2,
            // 0. Old dimensions therefore never survive a new shape.
            for (size_t i = 0; i < 3; ++i) setRare().quillwardShape[i] = i < v.size() ? v[i] : 0;
            break;
        }
        case SPEC_STEP_QUILLWARD_CONNECTION:
            setRare().quillwardConnection = e->to_int();
            break;
        case SPEC_STEP_QUILLWARD_PARTITION:
            setRare().quillwardPartition = e->to_string();
            break;
        default:
            // Returns before the deallocation below, since the base class has been handed the
            // element.
            return Step::insert(specNumber, e);
    }
    e->deallocate();
    return 1;
}

// The base fields go first, then the changed fields on the three routes that want them, then
// cluster data that differs by route: the spool gets the full cluster list, the central manager
// the chosen clusters with machine totals, a query the chosen clusters with their attributes. Any
// other route ends after the base fields. A failed route gives 0 and the rest of the record is not
// sent.
int ZmStep::encode(ZvStream& s) {
    static const char* const where = "virtual int ZmStep::encode(ZvStream&)";
    if (!Step::encode(s)) return 0;
    const uint32_t word = s.routeFlag();
    if (word == ROUTE_SPOOL || word == ROUTE_CM_SENDALLJOBS || word == ROUTE_QUERY)
        for (int specNumber : modifiedFields())
            if (!route_variable(s, specNumber, where)) return 0;
    if (word == ROUTE_SPOOL) {
        // Having no cluster list to store is a success, not an error; the reader simply meets no
        // such field.
        if (!stepVars()->isScaleAcross() || !stepClusters) return 1;
        return routeSpecNumber(s, SPEC_STEP_CLUSTER_LIST) && Element::route_encode(s, stepClusters);
    }
    if (word != ROUTE_CM_SENDALLJOBS && word != ROUTE_QUERY) return 1;

    std::vector<std::pair<ZvMCluster*, ZmClusterAttribute*>> chosen;
    queryClusters(chosen);
    // With no cluster chosen, neither the cluster list nor the totals that follow it are sent, and
    // the step still counts as encoded.
    if (chosen.empty()) return 1;
    // Lists kept only for the call: they neither own nor delete their objects.
    ContextList<ZvMCluster> clusters;
    clusters.deleteOnRemove = 0;
    // The chosen pairs are walked in the same order here and for the attribute list further down,
    // so element i of one list belongs to element i of the other.
    for (auto& [c, a] : chosen) clusters.insert_last(c);
    int ok = routeSpecNumber(s, SPEC_STEP_CLUSTER_QUERY_LIST) && Element::route_encode(s, &clusters);
    if (word == ROUTE_CM_SENDALLJOBS) {
        int usages = 0, initiators = 0;
        for (Node* n : nodes())
            for (MachineUsage* u : n->machineUsages()) {
                ++usages;
                // Each usage counts its node's initiators once per instance: a node with
                // initiator_count 4 and usages of count 2 and 1 adds 2 to usages and 8 + 4 = 12 to
                // initiators.
                initiators += n->initiator_count * u->count;
            }
        // A zero total is left out rather than sent as 0, and ok keeps a later field from
        // following one that failed.
        if (ok && usages > 0)
            ok = routeSpecNumber(s, SPEC_STEP_MACHINE_USAGE_COUNT) && zv::routeIntElement(s, usages);
        if (ok && initiators > 0)
            ok = routeSpecNumber(s, SPEC_STEP_TOTAL_INITIATORS) && zv::routeIntElement(s, initiators);
        return ok;
    }
    ContextList<ZmClusterAttribute> attributes;
    attributes.deleteOnRemove = 0;
    for (auto& [c, a] : chosen) attributes.insert_last(a);
    return ok && routeSpecNumber(s, SPEC_STEP_CLUSTER_ATTRIBUTE_LIST) &&
           Element::route_encode(s, &attributes);
}

// The cluster list is decoded into the step's own list, which getStepClusters makes first if need
// be. After a spool read, clusters without machine data are dropped again; on other routes they
// stay.
int ZmStep::decode(int specNumber, ZvStream& s) {
    if (specNumber != SPEC_STEP_CLUSTER_LIST) return Step::decode(specNumber, s);
    Element* t = getStepClusters();
    if (!Element::route_decode(s, t)) return 0;
    if (s.routeFlag() == ROUTE_SPOOL) prepareStepClusters();
    return 1;
}

// Clears what a dispatch left in each cluster attribute but keeps the clusters themselves, so the
// step can be dispatched to them again. The job_map and state of an attribute are not touched. The
// base class then clears its own part.
void ZmStep::removeDispatchData() {
    if (stepClusters) {
        StepClusterList::cursor_t c = nullptr;
        while (StepClusterList::AttributedAssociation* a = stepClusters->associations.next(c)) {
            if (!a->attribute) continue;
            a->attribute->machines.dropAll();
            a->attribute->dispatch_time = 0;
            a->attribute->resources_received = 0;
        }
    }
    Step::removeDispatchData();
}

// Makes the list on first use; the step owns it. Methods that merely look at the clusters test
// stepClusters instead, so that asking does not leave an empty list behind.
StepClusterList* ZmStep::getStepClusters() {
    if (!stepClusters) {
        stepClusters = new StepClusterList();
        stepClusters->locateExisting = 1;
    }
    return stepClusters;
}

void ZmStep::addStepCluster(ZvMCluster* c) {
    if (!c) return;
    StepClusterList* l = getStepClusters();
    StepClusterList::cursor_t cur = nullptr;
    // A cluster already listed keeps its association and attribute; adding it twice changes
    // nothing.
    if (l->find(c, cur)) return;
    l->append(c);
}

// Does nothing when this cluster has no multicluster entry or the name is unknown to it. The
// references that came with both look-ups are released here, the remote cluster's only after it
// has been put in the list.
void ZmStep::addStepCluster(const string& name) {
    ZvCluster* here = ZvCluster::thisCluster();
    ZvMCluster* local = here ? here->getMCluster() : nullptr;
    if (!local) return;
    if (ZvMCluster* c = local->getRemoteCluster(name)) {
        addStepCluster(c);
        c->rel_ref(nullptr);
    }
    local->rel_ref(nullptr);
}

void ZmStep::addStepClusters(const std::vector<ZvMCluster*>& clusters) {
    for (ZvMCluster* c : clusters) addStepCluster(c);
}

void ZmStep::addStepClusters(const std::vector<string>& names) {
    for (const string& n : names) addStepCluster(n);
}

// Starts a walk that nextStepCluster carries on with the same cursor. Between the two calls,
// clusterAttribute with that cursor gives the attribute of the cluster just returned. The list
// must not lose that cluster during the walk, as removal frees the association the cursor stands
// on.
ZvMCluster* ZmStep::firstStepCluster(cursor_t& c) {
    if (!stepClusters) return nullptr;
    c = nullptr;
    StepClusterList::AttributedAssociation* a = stepClusters->associations.next(c);
    return a ? a->object : nullptr;
}

ZvMCluster* ZmStep::nextStepCluster(cursor_t& c) {
    if (!stepClusters) return nullptr;
    StepClusterList::AttributedAssociation* a = stepClusters->associations.next(c);
    return a ? a->object : nullptr;
}

// On a match the cursor is left on the cluster, so the caller can pass it to clusterAttribute.
// Without a list the cursor is not written at all.
ZvMCluster* ZmStep::stepCluster(const string& name, cursor_t& c) {
    if (!stepClusters) return nullptr;
    c = nullptr;
    while (StepClusterList::AttributedAssociation* a = stepClusters->associations.next(c)) {
        if (!a->object) return nullptr;
        if (strcmpx(a->object->name.c_str(), name.c_str()) == 0) return a->object;
    }
    return nullptr;
}

ZmClusterAttribute* ZmStep::clusterAttribute(cursor_t& c) {
    if (!stepClusters || !c || !c->item) return nullptr;
    return static_cast<StepClusterList::AttributedAssociation*>(c->item)->attribute;
}

void ZmStep::removeStepCluster(ZvMCluster* c) {
    if (!stepClusters) return;
    StepClusterList::cursor_t cur = nullptr;
    if (!stepClusters->find(c, cur)) return;
    auto* a = static_cast<StepClusterList::AttributedAssociation*>(cur->item);
    StepClusterList::cursor_t d = nullptr;
    // This takes the association out of the list without freeing it, hence the delete that
    // follows. Any cursor still standing on it is invalid from then on.
    stepClusters->associations.delete_elem(a, d);
    delete a;
}

void ZmStep::removeStepCluster(const string& name) {
    if (!stepClusters) return;
    StepClusterList::cursor_t c = nullptr;
    while (StepClusterList::AttributedAssociation* a = stepClusters->associations.next(c)) {
        if (!a->object) return;
        if (strcmpx(a->object->name.c_str(), name.c_str()) == 0) {
            // The call frees the association that c stands on, so the loop has to end here and
            // cannot step on to the next one.
            removeStepCluster(a->object);
            return;
        }
    }
}

void ZmStep::removeStepClusters(const std::vector<ZvMCluster*>& clusters) {
    if (!stepClusters) return;
    for (ZvMCluster* c : clusters) removeStepCluster(c);
}

void ZmStep::removeStepClusters(const std::vector<string>& names) {
    if (!stepClusters) return;
    for (const string& n : names) removeStepCluster(n);
}

// Sets the same state in the attributes that exist; clusters without an attribute are passed over.
void ZmStep::markClusterStates(int state) {
    if (!stepClusters) return;
    StepClusterList::cursor_t c = nullptr;
    while (StepClusterList::AttributedAssociation* a = stepClusters->associations.next(c))
        if (a->attribute) a->attribute->state = state;
}

void ZmStep::removeAllStepClusters() {
    if (stepClusters) stepClusters->dropAll();
}

// Drops the clusters that have no attribute or no machine data. They are collected first and
// removed after the walk, because removeStepCluster frees the association under the walking
// cursor.
void ZmStep::prepareStepClusters() {
    if (!stepClusters) return;
    std::vector<ZvMCluster*> drop;
    StepClusterList::cursor_t c = nullptr;
    while (StepClusterList::AttributedAssociation* a = stepClusters->associations.next(c))
        if (!a->attribute || !a->attribute->hasMachineData()) drop.push_back(a->object);
    for (ZvMCluster* m : drop) removeStepCluster(m);
}

// Takes one reference per entry and does not look for duplicates. A cluster asked twice is held
// twice, and clearAskedClusters releases it twice, so the count stays even.
void ZmStep::addAskedCluster(ZvMCluster* c) {
    if (!c) return;
    c->get_ref("void ZmStep::addAskedCluster(ZvMCluster*)");
    askedClusters.push_back(c);
}

void ZmStep::clearAskedClusters() {
    for (ZvMCluster* c : askedClusters) c->rel_ref("void ZmStep::clearAskedClusters()");
    askedClusters.clear();
}

void ZmStep::cancelSATimer() {
    if (saTimer) saTimer->cancel();
}

// Gives 0 at the first cluster whose machine list is empty and names it through empty, which may
// be null. A step with no clusters gives 1, and empty is not written then.
int ZmStep::allClustersHaveMachines(ZvMCluster** empty) {
    cursor_t c = nullptr;
    for (ZvMCluster* cl = firstStepCluster(c); cl; cl = nextStepCluster(c)) {
        ZmClusterAttribute* a = clusterAttribute(c);
        if (!a) break;
        if (a->machines.number() == 0) {
            if (empty) *empty = cl;
            return 0;
        }
    }
    return 1;
}

// Merges the machines of the step's clusters into the step's own machine list. A step that is not
// scale-across gives 0; otherwise the result is 1, even if nothing was added.
int ZmStep::generateMachineList() {
    if (!stepVars()->isScaleAcross()) return 0;
    forEachClusterAttribute([&](ZmClusterAttribute& a) {
        MachineStatusList::cursor_t mc = nullptr;
        while (MachineStatusList::AttributedAssociation* as = a.machines.associations.next(mc)) {
            MachineStatusList::cursor_t f = nullptr;
            // Machines without a Status are skipped, and so are those already listed, which makes
            // a repeated call harmless and lets the first cluster naming a machine supply its
            // Status.
            if (!as->attribute || machineList().find(as->object, f)) continue;
            // The same Status object in both lists (each holds a reference).
            MachineStatusList::AttributedAssociation* mine = machineList().append(as->object);
            // The shared Status gains its reference before the one append gave the new association
            // is released and replaced, so each association ends up holding exactly one reference.
            as->attribute->get_ref("int ZmStep::generateMachineList()");
            mine->attribute->rel_ref("int ZmStep::generateMachineList()");
            mine->attribute = as->attribute;
        }
    });
    return 1;
}

// Brings the machine of the master task's first instance to the head of the step's machine list,
// and its cluster to the head of the cluster list. With clusters X (m1, m2) and Y (m3, m4) and the
// master on m4, the result is Y (m4, m3), then X.
void ZmStep::moveMasterMachineToFront() {
    Task* master = masterTask();
    if (!master || master->taskInstances().empty()) return;
    ZvMachine* m =
        dynamic_cast<ZvMachine*>(Machine::find_machine(master->taskInstances()[0]->machine_name.c_str()));
    MachineStatusList::cursor_t f = nullptr;
    if (!m || !machineList().find(m, f)) return;
    auto* a = static_cast<MachineStatusList::AttributedAssociation*>(f->item);
    MachineStatusList::cursor_t head = nullptr;
    // Skips the move when the machine is already first; the cluster lists below are still put in
    // order.
    if (machineList().associations.next(head) != a) {
        MachineStatusList::cursor_t d = nullptr;
        machineList().associations.delete_elem(a, d);
        d = nullptr;
        machineList().associations.insert_first(a, d);
    }
    if (!stepClusters) return;
    StepClusterList::cursor_t c = nullptr;
    while (StepClusterList::AttributedAssociation* ca = stepClusters->associations.next(c)) {
        // moveMachineToFront reorders the machines inside the cluster and tells by its result
        // whether this cluster has the machine at all.
        if (!ca->attribute || !ca->attribute->moveMachineToFront(m)) continue;
        StepClusterList::cursor_t d = nullptr;
        stepClusters->associations.delete_elem(ca, d);
        d = nullptr;
        stepClusters->associations.insert_first(ca, d);
        // The first cluster with the machine settles it. Walking on would also use a cursor whose
        // element has just been moved.
        break;
    }
}

// ---- ScaleAcrossTimer

void ScaleAcrossTimer::arm(int ms) {
    // The due time is taken from the steady clock, so setting the system clock neither shortens
    // nor stretches the wait. State and due time change together under the lock.
    std::lock_guard<std::mutex> g(m_);
    state_ = ARMED;
    due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

void ScaleAcrossTimer::cancel() {
    {
        std::lock_guard<std::mutex> g(m_);
        // A timer that ran out, or was cancelled before, keeps its state, so a late cancel cannot
        // hide that the time was used up.
        if (state_ != ARMED) return;
        state_ = CANCELLED;
    }
    // Notified after the lock is given up, so that a woken waiter can take it at once.
    cv_.notify_all();
}

// Blocks until the timer is cancelled or its time is up and returns at once if it is not armed.
// The caller reads state() afterwards to learn which of the two happened.
void ScaleAcrossTimer::wait() {
    std::unique_lock<std::mutex> g(m_);
    while (state_ == ARMED) {
        // The state is tested again because a cancel may get the lock just as the time runs out;
        // CANCELLED then stands. A wake-up without either cause goes round the loop and waits for
        // the same due time.
        if (cv_.wait_until(g, due_) == std::cv_status::timeout && state_ == ARMED) state_ = RAN_OUT;
    }
}

int ScaleAcrossTimer::state() {
    std::lock_guard<std::mutex> g(m_);
    return state_;
}

void ZmStep::incrementMoveSpoolMachineCount() {
    ++movespool_machine_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, movespool_machine_count);
}

void ZmStep::decrementMoveSpoolMachineCount() {
    --movespool_machine_count;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, movespool_machine_count);
}

// ---- ScheddJob

void (*ScheddJob::deleteFrontEndQueue)(ZmJob*) = nullptr;

// Takes a reference to the job and notes its number of steps, from which incrementCompletedCount
// works out what is left. Interactive jobs also get a heartbeat timer, started by setting its
// first interval. With a null job the entry stays empty: no steps, no timer.
ScheddJob::ScheddJob(ZmJob* j) : job(j), stepCount(0) {
    if (!job) return;
    job->get_ref("ScheddJob::ScheddJob(ZmJob*)");
    stepCount = job->stepCount();
    if (job->isInteractive()) {
        heartbeatTimer = new HeartbeatTimer(this);
        heartbeatTimer->update_interval(HeartbeatTimer::firstInterval());
    }
}

ScheddJob::~ScheddJob() {
    if (heartbeatTimer) {
        // The timer was made with this entry, so it is switched off and a running tick waited for
        // before it is deleted; otherwise the tick could use an entry already going away.
        heartbeatTimer->update_interval(0);
        heartbeatTimer->wait_till_inactive();
        delete heartbeatTimer;
    }
    if (job) {
        // The hook gets the job pointer and so has to run before the reference is released.
        if (job->isInteractive() && deleteFrontEndQueue) deleteFrontEndQueue(job);
        job->rel_ref("ScheddJob::~ScheddJob()");
    }
}

// Takes the job's lock exclusively; ShareLock takes the same lock for reading and UnLock releases
// either kind. All three just log when there is no job, so a Lock and UnLock pair on an empty
// entry is a no-op. Where a step's lock is needed too, the job's comes first.
void ScheddJob::Lock(const char* tag) {
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Job exclusive at line %d\n", tag, 88);
        return;
    }
    Semaphore& l = job->jobLock();
    dprintfx(D_LOCK, "%s: Attempting to lock Job %s for write, value = %d\n", tag, job->id().c_str(),
             lockValue(l));
    l.p();
    dprintfx(D_LOCK, "%s: Got Job write lock, value = %d\n", tag, lockValue(l));
}

void ScheddJob::ShareLock(const char* tag) {
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Job shared at line %d\n", tag, 96);
        return;
    }
    Semaphore& l = job->jobLock();
    dprintfx(D_LOCK, "%s: Attempting to lock Job %s for read, value = %d\n", tag, job->id().c_str(),
             lockValue(l));
    l.pr();
    dprintfx(D_LOCK, "%s: Got Job read lock, value = %d\n", tag, lockValue(l));
}

void ScheddJob::UnLock(const char* tag) {
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Attempt to release lock on null Job at line %d\n", tag, 92);
        return;
    }
    Semaphore& l = job->jobLock();
    dprintfx(D_LOCK, "%s: Releasing lock on Job %s , value = %d\n", tag, job->id().c_str(), lockValue(l));
    l.v();
}

int ScheddJob::incrementCompletedCount() {
    static const char* const fn = "int ScheddJob::incrementCompletedCount()";
    dprintfx(D_LOCK, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", fn,
             lockValue(completedStepCount_lock));
    completedStepCount_lock.p();
    dprintfx(D_LOCK, "%s: Got completedStepCount_lock, value = %d\n", fn, lockValue(completedStepCount_lock));
    // Gives the number of steps still to complete, worked out under the lock so that two steps
    // ending together cannot see the same number. For a job of 3 steps the calls give 2, 1 and 0,
    // and the caller that gets 0 had the last step.
    int left = stepCount - ++completedStepCount;
    dprintfx(D_LOCK, "%s: Releasing lock on completedStepCount_lock, value = %d\n", fn,
             lockValue(completedStepCount_lock));
    completedStepCount_lock.v();
    return left;
}

void ScheddJob::restoreJobToIdle() {
    static const char* const fn = "void ScheddJob::restoreJobToIdle()";
    dprintfx(D_LOCK, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n", fn,
             lockValue(completedStepCount_lock));
    completedStepCount_lock.p();
    dprintfx(D_LOCK, "%s: Got completedStepCount_lock, value = %d\n", fn, lockValue(completedStepCount_lock));
    // Reset under the same lock that incrementCompletedCount uses, so the count starts over from
    // the full number of steps; the job's dates are set to match a newly queued job.
    completedStepCount = 0;
    if (job) {
        job->completion_date_ = 0;
        job->queue_date_ = time(nullptr);
    }
    dprintfx(D_LOCK, "%s: Releasing lock on completedStepCount_lock, value = %d\n", fn,
             lockValue(completedStepCount_lock));
    completedStepCount_lock.v();
}

int ScheddJob::resolvePathNames() {
    if (job) job->resolveRemoteClusterFiles();
    return 0;
}

// ---- ScheddStep

ScheddStep::ScheddStep(ZmStep* s, ScheddJob* j) : step(s), job(j) {
    if (job) job->get_ref("ScheddStep::ScheddStep(ZmStep*, ScheddJob*)");
    if (!step) return;
    stepId = step->id();
    rebuildMachines();
    // Puts the step back on its machines according to the statuses it already has: a status in
    // state 4 queues it on that machine again, one in state 11 only keeps its state. See the table
    // at the machine-level enqueueStep.
    for (size_t i = 0; i < statuses.size(); ++i)
        if (statuses[i]) enqueueStep(static_cast<int>(i), statuses[i]->state());
}

// An index outside the array or an unchanged Status is ignored. The new Status is referenced
// before the old one is released, and a null one empties the slot.
void ScheddStep::setStatus(int index, Status* st) {
    if (index < 0 || index >= static_cast<int>(statuses.size()) || statuses[index] == st) return;
    if (st) st->get_ref("void ScheddStep::setStatus(int, Status*)");
    if (statuses[index]) statuses[index]->rel_ref("void ScheddStep::setStatus(int, Status*)");
    statuses[index] = st;
}

// Rebuilds the three parallel arrays from the step's machine list; slot i stands for the same
// machine in each. An index obtained earlier may mean another machine afterwards, and the
// machines' own queues are not changed here.
void ScheddStep::rebuildMachines() {
    for (Status* st : statuses)
        if (st) st->rel_ref("void ScheddStep::rebuildMachines()");
    statuses.clear();
    machines.clear();
    machineDispatch.clear();
    if (!step) return;
    std::vector<ZvMachine*> ms = step->machines();
    machines.assign(ms.size(), nullptr);
    statuses.assign(ms.size(), nullptr);
    machineDispatch.assign(ms.size(), 0);
    for (size_t i = 0; i < ms.size(); ++i) {
        // A machine of another class leaves a null slot instead of being left out, which keeps the
        // positions equal to those in the step's list. The index forms of enqueueStep and
        // dequeueStep log such a slot.
        machines[i] = dynamic_cast<ScheddMachine*>(ms[i]);
        setStatus(static_cast<int>(i), step->getStatus(ms[i]));
    }
}

ScheddStep::~ScheddStep() {
    if (job) {
        // The id is copied first because the release may delete the job entry, and the message
        // below still needs the name.
        string jobId = job->job ? job->job->id() : string();
        int n = job->rel_ref("ScheddStep::~ScheddStep()");
        if (n > 0)
            dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", __PRETTY_FUNCTION__,
                     jobId.c_str(), n);
        else
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                     __PRETTY_FUNCTION__, jobId.c_str(), n);
    }
    for (Status* st : statuses)
        if (st) st->rel_ref("ScheddStep::~ScheddStep()");
    endProxy();
    delete aux;
}

void ScheddStep::proxy(GetDceProcess* p) {
    static const char* const tag = "void ScheddStep::proxy(GetDceProcess*)";
    if (p) p->get_ref(tag);
    if (proxy_) proxy_->rel_ref(tag);
    proxy_ = p;
}

// Hands out a further reference, which the caller must release; the result is null when there is
// no proxy.
GetDceProcess* ScheddStep::proxy() {
    if (proxy_) proxy_->get_ref("GetDceProcess* ScheddStep::proxy()");
    return proxy_;
}

// Signals the process, detaches from it and then drops this entry's reference. Calling it again
// does nothing.
void ScheddStep::endProxy() {
    if (!proxy_) return;
    proxy_->kill(15);
    proxy_->detach();
    proxy(nullptr);
}

// Gives 1 when a proxy is running or could be started and -1 when there is no credential or the
// start fails. The step's write lock covers both the look and the start, so two callers cannot
// each start one.
int ScheddStep::startProxy() {
    static const char* const tag = "int ScheddStep::startProxy()";
    Lock(tag);
    GetDceProcess* p = proxy();
    if (!p) {
        Job* j = step ? step->job() : nullptr;
        Credential* c = j ? j->credential() : nullptr;
        p = c ? c->startProxy(step) : nullptr;
        if (!p) {
            dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n",
                     stepId.c_str());
            UnLock(tag);
            return -1;
        }
        proxy(p);
    }
    // Drops the local reference, which came from proxy() or from the start. The entry keeps the
    // one it took for itself.
    p->rel_ref(tag);
    UnLock(tag);
    return 1;
}

int ScheddStep::get_stepRef(const char* tag) {
    int n = get_ref(tag);
    dprintfx(D_LOCK, "%s: Step %s stepRef count incremented to %d.\n", tag ? tag : "NULL", stepId.c_str(), n);
    return n;
}

namespace {
// The stepRef lines come before what the entry's destructor logs.
void printStepRef(const zv::RefTrace& t, bool, int count, const char* label) {
    const char* tag = zv::RefTrace::labelText(label);
    dprintfx(D_LOCK, "%s: Step %s stepRef count decremented to %d.\n", tag, t.name.c_str(), count);
    if (count == 0)
        dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", tag,
                 t.name.c_str());
}
}  // namespace

// After this call the caller may not use the entry any more unless it holds another reference.
int ScheddStep::rel_stepRef(const char* tag) {
    // Once the count is down another thread may delete the entry: the trace holds a copy of the id.
    zv::RefTrace t;
    t.print = printStepRef;
    t.name = stepId;
    t.printFirst = true;
    return refRelease(tag, t);
}

// The same scheme as for jobs: exclusive here, shared in ShareLock, and one UnLock for both. An
// entry without a step logs the attempt and locks nothing.
void ScheddStep::Lock(const char* tag) {
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Step exclusive at line %d\n", tag, 291);
        return;
    }
    Semaphore& l = step->stepLock();
    dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for write, value = %d\n", tag, 291, stepId.c_str(),
             lockValue(l));
    l.p();
    dprintfx(D_LOCK, "%s: Got Step write lock, value = %d\n", tag, lockValue(l));
}

void ScheddStep::ShareLock(const char* tag) {
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Step shared at line %d\n", tag, 300);
        return;
    }
    Semaphore& l = step->stepLock();
    dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for read, value = %d\n", tag, 300, stepId.c_str(),
             lockValue(l));
    l.pr();
    dprintfx(D_LOCK, "%s: Got Step read lock, value = %d\n", tag, lockValue(l));
}

void ScheddStep::UnLock(const char* tag) {
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Attempt to release lock on null Step at line %d\n", tag, 295);
        return;
    }
    Semaphore& l = step->stepLock();
    dprintfx(D_LOCK, "%s-%d: Releasing lock on Step %s , value = %d\n", tag, 295, stepId.c_str(),
             lockValue(l));
    l.v();
}

// Machine-level queueing:
//   1, 2, 4, 6, 7, 8, 10, 14, 18, 19, 20  the status takes the code, the step is queued on the machine
//   0, 11, 13                             the status takes the code
//   3, 5, 9, 12, 15, 16, 17, above 20     nothing changes
int ScheddStep::enqueueStep(ScheddMachine* m, Status* st, int code) {
    if (!st) return Status::NONE;
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 10:
        case 14:
        case 18:
        case 19:
        case 20:
            st->state(code);
            // The machine takes its own reference to this entry. With a null machine the status
            // still takes the code, but the step is queued nowhere.
            if (m) m->enqueueStep(this);
            break;
        case 0:
        case 11:
        case 13:
            st->state(code);
            break;
        default:
            break;
    }
    return st->state();
}

// Takes the step off the machine's queue and sets the status to 0. Without a machine the status is
// left alone too.
void ScheddStep::dequeueStep(ScheddMachine* m, Status* st) {
    if (!m) return;
    m->dequeueStep(this);
    if (st) st->state(0);
}

// Leaving the queue first keeps the step from being listed twice and moves it to the end. With
// code 4 the status goes to 0 and then 4; with code 3 it stays at 0 and the step is off the queue,
// as that code changes nothing.
int ScheddStep::requeueStep(ScheddMachine* m, Status* st, int code) {
    dequeueStep(m, st);
    return enqueueStep(m, st, code);
}

// Resolves the slot to its machine and Status and gives Status::NONE, with a log line, if either
// is missing. The two arrays have the same length, so the check on machines covers statuses as
// well.
int ScheddStep::enqueueStep(int index, int code) {
    ScheddMachine* m = (index >= 0 && index < static_cast<int>(machines.size())) ? machines[index] : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n",
                 index, stepId.c_str());
        return Status::NONE;
    }
    Status* st = statuses[index];
    if (!st) {
        dprintfx(D_ALWAYS,
                 "enqueueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 m->name().c_str(), index, stepId.c_str());
        return Status::NONE;
    }
    return enqueueStep(m, st, code);
}

void ScheddStep::dequeueStep(int index) {
    ScheddMachine* m = (index >= 0 && index < static_cast<int>(machines.size())) ? machines[index] : nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, "dequeueStep: Unable to find machine object, index(%d) for step %s.\n", index,
                 stepId.c_str());
        return;
    }
    Status* st = statuses[index];
    if (!st) {
        dprintfx(D_ALWAYS,
                 "dequeueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n",
                 m->name().c_str(), index, stepId.c_str());
        return;
    }
    dequeueStep(m, st);
}

int ScheddStep::requeueStep(int index, int code) {
    dequeueStep(index);
    return enqueueStep(index, code);
}

// Compares object addresses, not names, and gives -1 for a machine not in the list; the index
// forms of the queue methods log that value and do nothing.
int ScheddStep::machineIndexOf(Machine* m) const {
    for (size_t i = 0; i < machines.size(); ++i)
        if (machines[i] && static_cast<Machine*>(machines[i]) == m) return static_cast<int>(i);
    return -1;
}

void ScheddStep::addTransaction(OutboundTransAction* t) {
    if (!t) return;
    // The reference is taken before the transaction is in the list, where another thread may purge
    // and release it at once.
    t->get_ref("void ScheddStep::addTransaction(OutboundTransAction*)");
    activeTransactions_lock.p();
    activeTransactions.insert_last(t);
    activeTransactions_lock.v();
}

void ScheddStep::dequeued(OutboundTransAction* t) {
    static const char* const fn = "void ScheddStep::dequeued(OutboundTransAction*)";
    dprintfx(D_LOCK, "%s: Attempting to get activeTransactions lock, value = %d\n", fn,
             lockValue(activeTransactions_lock));
    activeTransactions_lock.p();
    dprintfx(D_LOCK, "%s: Got activeTransactions lock, value = %d\n", fn, lockValue(activeTransactions_lock));
    UiList<OutboundTransAction>::cursor_t c = nullptr;
    OutboundTransAction* found = t ? activeTransactions.delete_elem(t, c) : nullptr;
    dprintfx(D_LOCK, "%s: Releasing activeTransactions lock, value = %d\n", fn,
             lockValue(activeTransactions_lock));
    activeTransactions_lock.v();
    // Not being in the list means purgeTransActions has taken the transaction and will release the
    // list's reference itself; releasing here too would drop it twice.
    if (!found) return;
    int n = t->rel_ref(fn);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, static_cast<void*>(t),
             n);
}

// Moves the transactions to a local list under the lock and purges them after it is released. A
// purge that comes back to dequeued can thus take the lock, finds nothing there and leaves the
// reference to this loop.
void ScheddStep::purgeTransActions() {
    static const char* const fn = "void ScheddStep::purgeTransActions()";
    UiList<OutboundTransAction> mine;
    dprintfx(D_LOCK, "%s: Attempting to get activeTransactions lock, value = %d\n", fn,
             lockValue(activeTransactions_lock));
    activeTransactions_lock.p();
    dprintfx(D_LOCK, "%s: Got activeTransactions lock, value = %d\n", fn, lockValue(activeTransactions_lock));
    while (OutboundTransAction* t = activeTransactions.delete_first()) mine.insert_last(t);
    dprintfx(D_LOCK, "%s: Releasing activeTransactions lock, value = %d\n", fn,
             lockValue(activeTransactions_lock));
    activeTransactions_lock.v();
    while (OutboundTransAction* t = mine.delete_first()) {
        t->purge();
        int n = t->rel_ref(fn);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn,
                 static_cast<void*>(t), n);
    }
}

int ScheddStep::activeTransactionCount() {
    activeTransactions_lock.p();
    int n = activeTransactions.number();
    activeTransactions_lock.v();
    return n;
}

// ---- ScheddMachine

ScheddMachine::~ScheddMachine() {
    while (ScheddStep* s = queuedSteps.delete_first()) s->rel_stepRef("ScheddMachine::~ScheddMachine()");
}

void ScheddMachine::enqueueStep(ScheddStep* step) {
    if (!step) return;
    // The queue's reference is taken before the step becomes visible in it, so a dequeue by
    // another thread cannot release one that is not there yet.
    step->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
    object_lock_.p();
    queuedSteps.insert_last(step);
    object_lock_.v();
}

void ScheddMachine::dequeueStep(ScheddStep* step) {
    object_lock_.p();
    UiList<ScheddStep>::cursor_t c = nullptr;
    ScheddStep* found = step ? queuedSteps.delete_elem(step, c) : nullptr;
    object_lock_.v();
    // Released outside the lock, since this may be the last reference and run the entry's
    // destructor. A step that was not queued has no reference here to give back.
    if (found) step->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}

// Calls fn with the queue locked, which keeps the steps from leaving during the walk. For that
// reason fn must not queue, dequeue or count steps on this machine, as those take the same lock.
void ScheddMachine::scanQueuedSteps(const std::function<void(ScheddStep*)>& fn) {
    object_lock_.p();
    UiList<ScheddStep>::cursor_t c = nullptr;
    while (ScheddStep* s = queuedSteps.next(c)) fn(s);
    object_lock_.v();
}

int ScheddMachine::queuedStepCount() {
    object_lock_.p();
    int n = queuedSteps.number();
    object_lock_.v();
    return n;
}

void ZmStep::setVacateAndHold() {
    dprintfx(D_ALWAYS, "Setting step %s to vacate and hold\n", id().c_str());
    vacateAndHold = 1;
}

// Makes a ScheddMachine for each new machine. rebuildMachines casts to that class and would leave
// a null slot for a plain machine, on which no step can be queued.
Machine* allocateMachine(const char* name) { return new ScheddMachine(name); }

// Points the allocation hooks of the base classes at the scheduler's own types. The daemon's
// constructor calls this before it makes the spool, so that jobs, steps and machines created from
// then on have the fields and queues used above.
void installZmFactories() {
    zv::registerModelTypes();
    Job::_allocFcn = ZmJob::createZmJob;
    Step::_allocFcn = ZmStep::createZmStep;
    Machine::_allocFcn = allocateMachine;
    ContextFactory::add_context_allocator(ZV_CLUSTER_ATTRIBUTE, ZmClusterAttribute::createNew);
}
