// Jobs: identity, credentials, steps, reference traces, routing; and the
// registration of the model's context types.
#include "model/Job.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/dprintf.h"
#include "model/ClusterAttribute.h"
#include "model/Model.h"
#include "model/TreePayloads.h"

#define ZV_TABLE(T) std::span<const zv::ModelField<T>>(T::fields, T::field_count)

namespace {
Job* defaultJobAlloc() { return new Job(); }

int traced(int ok, int specNumber, const char* where) { return Context::traceRouted(ok, specNumber, where); }

// The address tells two jobs of the same name apart in the trace.
string refName(const Job* j) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(j));
    return j->name() + "(" + addr + ")";
}

// Holds a new child: reference on the new one, release of the old.
template <class C>
void hold(C*& slot, C* c, const char* tag) {
    // The same child again must not gain a second reference, since the slot will release just one.
    if (c == slot) return;
    // The new child gains its reference before the old one loses its own, in case releasing the
    // old would free the new. A null c just empties the slot.
    if (c) c->get_ref(tag);
    if (slot) slot->rel_ref(tag);
    slot = c;
}

// A child held by reference: a new one that the slot holds. A job decoded over one
// that holds the child already (a job read back into the scheduler's) takes the
// decoded child in its place; a null child leaves the held one.
template <class C>
int decodeHeld(ZvStream& s, C*& slot, const char* tag) {
    // Decoding goes into a null pointer, not the slot, so a failure leaves the held child and its
    // reference as they were.
    C* c = nullptr;
    if (!zv::decodeChild(s, c)) return 0;
    if (c) hold(slot, c, tag);
    return 1;
}

// Registration at load time for programs that never call registerModelTypes.
struct AutoRegister {
    AutoRegister() { zv::registerModelTypes(); }
} auto_register;
}  // namespace

// A program may point this at a factory of its own. The constant initial value is in place before
// load-time constructors such as AutoRegister run.
Job* (*Job::_allocFcn)() = defaultJobAlloc;

// Ties each plain or list field to its specification number. encode, fetch and insert share this
// one table, so an entry added here reaches all three; the credentials, routing record and steps
// are child objects, which encode and decode handle one by one.
const zv::ModelField<Job> Job::fields[] = {
    {SPEC_JOB_NUMBER, &Job::number_},
    {SPEC_JOB_ID, &Job::id_},
    {SPEC_JOB_NAME, &Job::name_},
    {SPEC_JOB_SUBMIT_HOST, &Job::submit_host_},
    {SPEC_JOB_SCHEDD_HOST, &Job::schedd_host_},
    {SPEC_JOB_QUEUE_KEY, &Job::queue_key_},
    {SPEC_JOB_TYPE, &Job::job_type_},
    {SPEC_JOB_NUM_EXECUTABLES, &Job::num_executables_},
    {SPEC_JOB_SCHEDULER_ID, &Job::scheduler_id_},
    {SPEC_JOB_MANAGER_NAME, &Job::job_manager_name_},
    {SPEC_JOB_QUEUE_DATE, &Job::queue_date_},
    {SPEC_JOB_COMPLETION_DATE, &Job::completion_date_},
    {SPEC_JOB_START_DATE, &Job::start_date_},
    {SPEC_JOB_FRONTEND_PORT, &Job::frontend_port_},
    {SPEC_JOB_FLAGS, &Job::flags_},
    {SPEC_JOB_CLUSTER_INPUT_FILES, &Job::cluster_input_files_},
    {SPEC_JOB_CLUSTER_OUTPUT_FILES, &Job::cluster_output_files_},
    {SPEC_JOB_CMD_FILE, &Job::cmd_file_},
};
// The header declares fields without a size, so the count is taken here, where the array is
// complete.
const size_t Job::field_count = std::size(Job::fields);

Job::Job() : steps_(new StepList()) { steps_->setJob(this); }

Job::~Job() {
    // The list belongs to this job alone and is deleted outright, while the credentials and
    // routing record may have other holders and just lose this job's reference.
    delete steps_;
    if (credential_) credential_->rel_ref("Job::~Job()");
    if (submit_credential_) submit_credential_->rel_ref("Job::~Job()");
    if (cluster_info_) cluster_info_->rel_ref("Job::~Job()");
}

zv::RefTrace Job::refTrace() const {
    // Leaving early spares building the name text on each reference change when the trace is off.
    if (!dprintf_flag_is_set(D_REFCOUNT)) return zv::RefTrace();
    return zv::RefTrace::named(D_REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n",
                               "-REF(JOB): %s: count decremented to %d, label %s.\n", refName(this));
}

void Job::credential(Credential& c) { hold(credential_, &c, "void Job::credential(Credential&)"); }

void Job::submittingCredential(Credential& c) {
    hold(submit_credential_, &c, "void Job::submittingCredential(Credential&)");
}

// Null is allowed and drops the record, after which encode leaves it out; zvparseM relies on this.
void Job::clusterInfo(ClusterInfo* c) { hold(cluster_info_, c, "void Job::clusterInfo(ClusterInfo*)"); }

Step* Job::findStep(const string& id) {
    for (Step* s = getFirstStep(); s; s = getNextStep(s))
        if (s->id() == id) return s;
    return nullptr;
}

// Without a first step, its variables or its directory, the entries stay as they are, still with
// 0. With directory /u/ann the entry "in.dat, /tmp/in" becomes "/u/ann/in.dat, /tmp/in", and a
// second run changes nothing.
int Job::resolveRemoteClusterFiles() {
    Step* first = getFirstStep();
    if (!first || !first->stepVars()) return 0;
    const string& iwd = first->stepVars()->iwd;
    if (iwd.length() == 0) return 0;
    // An entry is "name" or "local, remote": each name relative to the directory.
    auto absolute = [&iwd](std::string n) {
        size_t b = n.find_first_not_of(" \t"), e = n.find_last_not_of(" \t");
        // A name of nothing but blanks becomes empty and stays so, instead of turning into the
        // directory itself.
        n = b == std::string::npos ? std::string() : n.substr(b, e - b + 1);
        return n.empty() || n[0] == '/' ? n : std::string(iwd.c_str()) + "/" + n;
    };
    auto resolve = [&absolute](std::vector<string>& v) {
        for (string& f : v) {
            std::string entry = f.c_str();
            size_t comma = entry.find(',');
            if (comma == std::string::npos)
                f = absolute(entry).c_str();
            else
                f = (absolute(entry.substr(0, comma)) + ", " + absolute(entry.substr(comma + 1))).c_str();
        }
    };
    resolve(cluster_input_files_);
    resolve(cluster_output_files_);
    return 0;
}

// Writes the table fields, then the children, steps last, and stops with 0 at the first part that
// fails, so a 0 can leave a partly written stream.
int Job::encode(ZvStream& s) {
    static const char* const where = "virtual int Job::encode(ZvStream&)";
    if (!zv::encodeFields(*this, ZV_TABLE(Job), s, where)) return 0;
    if (!traced(zv::routeChild(s, SPEC_JOB_CREDENTIAL, credential_), SPEC_JOB_CREDENTIAL, where)) return 0;
    if (!traced(zv::routeChild(s, SPEC_JOB_SUBMIT_CREDENTIAL, submit_credential_), SPEC_JOB_SUBMIT_CREDENTIAL,
                where))
        return 0;
    // Only a job with a routing record carries one: other jobs keep their encoding.
    if (cluster_info_ &&
        !traced(zv::routeChild(s, SPEC_JOB_CLUSTER_INFO, cluster_info_), SPEC_JOB_CLUSTER_INFO, where))
        return 0;
    return traced(zv::routeChild(s, SPEC_JOB_STEPS, steps_), SPEC_JOB_STEPS, where);
}

// Takes the child objects that encode routed; other numbers, the table fields among them, go to
// Context::decode.
int Job::decode(int specNumber, ZvStream& s) {
    switch (specNumber) {
        case SPEC_JOB_CREDENTIAL:
            return decodeHeld(s, credential_, "virtual int Job::decode(ZV_Specification, ZvStream&)");
        case SPEC_JOB_SUBMIT_CREDENTIAL:
            return decodeHeld(s, submit_credential_, "virtual int Job::decode(ZV_Specification, ZvStream&)");
        case SPEC_JOB_CLUSTER_INFO:
            return decodeHeld(s, cluster_info_, "virtual int Job::decode(ZV_Specification, ZvStream&)");
        case SPEC_JOB_STEPS: {
            // Works on the job's own list, which exists from construction. t is a separate
            // variable because route_decode takes an Element pointer, so steps_ itself keeps
            // pointing at that list.
            Element* t = steps_;
            return Element::route_decode(s, t);
        }
        default:
            return Context::decode(specNumber, s);
    }
}

Element* Job::fetch(int specNumber) { return zv::fetchField(*this, ZV_TABLE(Job), specNumber); }

// The element is released once its value has been copied, so the caller must not use it after the
// call. A null element is still passed to insertField.
int Job::insert(int specNumber, Element* e) {
    zv::insertField(*this, ZV_TABLE(Job), specNumber, e);
    if (e) e->deallocate();
    return 1;
}

namespace zv {

void registerModelTypes() {
    // Makes repeated and concurrent calls harmless: later callers wait for the first to finish,
    // then find the types registered.
    static std::once_flag once;
    std::call_once(once, [] {
        // _allocFcn is read when a job is made, not now, so a factory installed after registration
        // still takes effect. Steps work the same way.
        ContextFactory::add_context_allocator(ZV_JOB, [] { return static_cast<Context*>(Job::_allocFcn()); });
        ContextFactory::add_context_allocator(ZV_STEP,
                                              [] { return static_cast<Context*>(Step::_allocFcn()); });
        ContextFactory::add_context_allocator(ZV_STEP_LIST,
                                              [] { return static_cast<Context*>(new StepList()); });
        ContextFactory::add_context_allocator(ZV_MACHINE,
                                              [] { return static_cast<Context*>(new ZvMachine("")); });
        ContextFactory::add_context_allocator(ZV_STATUS, [] { return static_cast<Context*>(new Status()); });
        ContextFactory::add_context_allocator(ZV_RESERVATION,
                                              [] { return static_cast<Context*>(new Reservation()); });
        ContextFactory::add_context_allocator(ZV_NODE, [] { return static_cast<Context*>(new Node()); });
        ContextFactory::add_context_allocator(ZV_TASK, [] { return static_cast<Context*>(new Task()); });
        ContextFactory::add_context_allocator(ZV_TASK_INSTANCE,
                                              [] { return static_cast<Context*>(new TaskInstance()); });
        ContextFactory::add_context_allocator(ZV_STEP_VARS,
                                              [] { return static_cast<Context*>(new StepVars()); });
        ContextFactory::add_context_allocator(ZV_TASK_VARS,
                                              [] { return static_cast<Context*>(new TaskVars()); });
        ContextFactory::add_context_allocator(ZV_CREDENTIAL,
                                              [] { return static_cast<Context*>(new Credential()); });
        ContextFactory::add_context_allocator(ZV_DISPATCH_USAGE,
                                              [] { return static_cast<Context*>(new DispatchUsage()); });
        ContextFactory::add_context_allocator(ZV_MACHINE_USAGE,
                                              [] { return static_cast<Context*>(new MachineUsage()); });
        ContextFactory::add_context_allocator(ZV_MCLUSTER,
                                              [] { return static_cast<Context*>(new ZvMCluster()); });
        ContextFactory::add_context_allocator(ZV_CLUSTER_ATTRIBUTE, ZvClusterAttribute::createNew);
        ContextFactory::add_context_allocator(ZV_CLUSTER_INFO,
                                              [] { return static_cast<Context*>(new ClusterInfo()); });
        registerTreePayloads();
    });
}

}  // namespace zv
