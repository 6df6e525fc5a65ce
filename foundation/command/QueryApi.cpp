/*
 * Sends one query to the resource manager, or to a node daemon for workload statistics, and turns
 * the answer into objects. zvr_init_resmgr comes first, then zvr_query_set, then a fetch through
 * zvr_query_get_data or zvr_query_each; both go through runQuery, which fills a QueryOutbound and
 * sends it on a queue made for that call. Its do_command writes the request and decodes the
 * answer. Decoded objects belong to the transaction until runQuery moves them into the query,
 * which releases them on the next fetch or in zvr_query_free_data.
 */
#include "command/QueryApi.h"

#include <unistd.h>

#include "CmdParms.h"
#include "RouteWord.h"
#include "TransAction.h"
#include "base/UserDb.h"
#include "base/zverror.h"
#include "cmds/QueryCmds.h"
#include "cmds/StepCmds.h"
#include "command/CommandHelpers.h"
#include "command/ControlCommand.h"
#include "command/QueriedObjects.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "model/MachineRouter.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess::ApiProcess(const char* program) : control_(std::make_unique<ControlCommand>(program)) {
    localHost_ = control_->hostName();
}

// A handle freed late must not clear the pointer that a newer zvr_init_resmgr has set, hence the
// comparison.
ApiProcess::~ApiProcess() {
    if (theApiProcess == this) theApiProcess = nullptr;
}

ZvConfig* ApiProcess::config() const { return control_->config(); }

std::vector<string> ApiProcess::resourceManagerList() const {
    // The list is kept after the first read that had a configuration; without one the answer is
    // empty and the next call tries again.
    if (resourceManagersRead_) return resourceManagers_;
    ZvConfig* c = config();
    if (!c) return {};
    for (ZvStanza* m : c->stanzas(ZV_MachineType))
        if (!m->isDefault() && c->boolValue(m, "RESOURCE_MANAGER")) resourceManagers_.push_back(m->name());
    resourceManagersRead_ = true;
    return resourceManagers_;
}

int ApiProcess::resourceManagerPort() const {
    ZvConfig* c = config();
    return c ? c->intValue(c->cluster(), "RESOURCE_MGR_PORT") : 9618;
}

int ApiProcess::startdPort() const {
    ZvConfig* c = config();
    return c ? c->intValue(c->cluster(), "STARTD_STREAM_PORT") : 9611;
}

namespace {

// Takes ownership of e. An error already in the slot is deleted first, so *error must be null or
// hold a heap object on entry; without a slot, e itself is deleted.
void setError(ZvError** error, ZvError* e) {
    if (error) {
        delete *error;
        *error = e;
    } else {
        delete e;
    }
}

// Reads answer objects up to the ending integer. 1 with the objects, 0 when the
// answer ended early or did not decode (the objects read so far are released).
int decodeObjects(ZvStream& s, std::vector<Element*>& out, int* administrator,
                  const std::function<void(void*)>* each = nullptr) {
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            if (e) e->deallocate();
            for (Element* o : out) o->deallocate();
            out.clear();
            return 0;
        }
        // An integer is the end mark: its value goes to *administrator and it is released here
        // instead of being handed out as an object.
        if (e->type() == ZV_INT) {
            if (administrator) *administrator = e->to_int();
            e->deallocate();
            return 1;
        }
        // With each set, an object lives only for the duration of its call. out stays empty, and a
        // later decode failure cannot take back what was handed over.
        if (each) {
            (*each)(e);
            e->deallocate();
        } else {
            out.push_back(e);
        }
    }
}

int decodeMachines(ZvStream& s, std::vector<void*>& answer, int* administrator) {
    MachineRouter router;
    if (!router.route(s)) return 0;
    std::vector<string> names = router.names();
    std::vector<zv::RoutedRecord>& recs = router.records();
    // Names and records are matched by position, so unequal counts reject the answer before an
    // object is made.
    if (names.size() != recs.size()) return 0;
    for (size_t i = 0; i < names.size(); ++i) {
        auto* m = new ZvrMachine(names[i]);
        m->record.sub_type = recs[i].sub_type;
        // Moves the field list out of the router. index() has to follow, because the lookup points
        // at the elements now in m->record.
        m->record.fields.swap(recs[i].fields);
        m->index();
        answer.push_back(m);
    }
    Element* e = nullptr;
    // On failure the machines made so far stay in answer; zvr_decode_answer releases them.
    if (!Element::route_decode(s, e) || !e || e->type() != ZV_INT) {
        if (e) e->deallocate();
        return 0;
    }
    if (administrator) *administrator = e->to_int();
    e->deallocate();
    return 1;
}

int decodeQomStat(ZvStream& s, std::vector<void*>& answer, int* statusCode) {
    int code = 0;
    if (!s.route(code)) return 0;
    if (statusCode) *statusCode = code;
    // A nonzero code comes without statistics: the decode succeeds and adds no object.
    if (code != 0) return 1;
    auto* st = new QomStat;
    // Stored before its fields are read, so that a read failing midway leaves it where
    // zvr_decode_answer finds and frees it.
    answer.push_back(st);
    return s.route(st->cpu_total) && s.route(st->cpu_snapshot) && s.route(st->real_snapshot) &&
           s.route(st->real_high_water) && s.route(st->virtual_snapshot) && s.route(st->virtual_high_water) &&
           s.route(st->large_page_snapshot);
}

// One query on a connection of its own: the request, then the answer decoded.
class QueryOutbound : public OutboundTransAction {
public:
    QueryOutbound(int command, int sender, int receiver, ZvrQuery& q)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), q_(q) {
        senderType = sender;
        receiverType = receiver;
    }
    ~QueryOutbound() override { drop(); }

    // Every early return leaves result at 0 and answered as it was; answered turns true only once
    // a whole answer has been decoded, and runQuery relies on it.
    void do_command() override {
        drop();
        result = 0;
        stream->encode();
        if (!parms.route(*stream) || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord()) return;
        int ok = 0;
        // Jobs and regions can be handed over while decoding. Machines and statistics are
        // collected in answer first, and runQuery passes them to each after the exchange.
        if (each && q_.kind != ZVR_QUERY_MACHINES && q_.kind != ZVR_QUERY_QOMSTAT) {
            std::vector<Element*> none;
            ok = decodeObjects(*stream, none, &administrator, each);
        } else {
            ok = zvr_decode_answer(q_.kind, *stream, answer, &administrator, &statusCode);
        }
        if (!ok) {
            drop();
            return;
        }
        answered = true;
        result = 1;
    }
    // One attempt: the peer is there or not.
    int reInit(int) override { return 0; }

    // The answer's objects (taken over by the caller by clearing the vector).
    std::vector<void*> answer;
    QueryParms parms;
    const std::function<void(void*)>* each = nullptr;
    bool answered = false;
    int administrator = 0;
    int statusCode = 0;

private:
    // Empties the vector after releasing its objects, so that a repeated call, such as the
    // destructor's, frees nothing twice.
    void drop() {
        for (void* p : answer) zvr_free_object(q_.kind, p);
        answer.clear();
    }
    ZvrQuery& q_;
};

int commandOf(int kind) {
    switch (kind) {
        case ZVR_QUERY_JOBS:
            return CMD_Query;
        case ZVR_QUERY_MACHINES:
            return CMD_QueryMachines;
        case ZVR_QUERY_REGIONS:
            return CMD_QueryRegions;
        // zvr_query_set admits kinds 0 to 3 only, so the default branch stands for the statistics
        // kind.
        default:
            return CMD_QueryQomStatCmd;
    }
}

// The filters into the request (docs/commands.md).
void fillParms(const ZvrQuery& q, QueryParms& p) {
    // Users and hosts set a flag bit and fill a list, jobs and steps only fill a list: a job query
    // for users and hosts gets 0x8 | 0x40 = 0x48, one for steps alone keeps 0. Filter types
    // without a case are ignored.
    p.flags = 0;
    if (q.kind == ZVR_QUERY_QOMSTAT) p.flags = 0x4;
    for (const auto& f : q.filters) {
        switch (f.first) {
            case ZVR_FILTER_USERS:
                p.flags |= 0x8;
                p.lists[0].insert(p.lists[0].end(), f.second.begin(), f.second.end());
                break;
            case ZVR_FILTER_HOSTS:
                p.flags |= 0x40;
                p.lists[1].insert(p.lists[1].end(), f.second.begin(), f.second.end());
                break;
            case ZVR_FILTER_JOBS:
                p.lists[5].insert(p.lists[5].end(), f.second.begin(), f.second.end());
                break;
            case ZVR_FILTER_STEPS:
                p.lists[4].insert(p.lists[4].end(), f.second.begin(), f.second.end());
                break;
            default:
                break;
        }
    }
    // A filter with an empty word list still counts as a filter, so such a query does not get 0x1
    // here.
    if (q.kind != ZVR_QUERY_QOMSTAT && q.filters.empty()) p.flags = 0x1;
    // Replaces the bits that filters set above; the lists they filled stay in the request.
    if (q.kind == ZVR_QUERY_REGIONS) p.flags = 0x1;
    if (q.kind == ZVR_QUERY_JOBS) p.numbers = q.fields;
}

}  // namespace

int zvr_init_resmgr(int version, ZvrHandle** handle, ZvError** error) {
    if (handle) *handle = nullptr;
    // A null handle pointer fails without setting *error, unlike a wrong version.
    if (!handle) return -1;
    if (version != 410) {
        setError(error, new ZvError(0x83, 1, nullptr,
                                    "The command API version %d is not supported (410 is).\n", version));
        return -1;
    }
    // Machines that the decoded objects name are the model's machines.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    auto* p = new ApiProcess(MyName);
    ApiProcess::theApiProcess = p;
    *handle = new ZvrHandle;
    (*handle)->process = p;
    return 0;
}

int zvr_free_resmgr(ZvrHandle* handle, ZvError**) {
    if (!handle) return 0;
    delete handle->process;
    delete handle;
    return 0;
}

int zvr_query_set(ZvrHandle* handle, ZvrQuery** query, int kind, int n, const ZVR_QUERY_FILTER* filters,
                  ZvError** error) {
    if (query) *query = nullptr;
    if (!handle || !query || kind < 0 || kind > 3 || n < 0 || (n > 0 && !filters)) {
        setError(error, new ZvError(0x83, 1, nullptr, "The query of kind %d cannot be set up.\n", kind));
        return -1;
    }
    auto* q = new ZvrQuery;
    q->kind = kind;
    for (int i = 0; i < n; ++i) {
        std::vector<string> words;
        // The list ends at its null pointer; a null list gives a filter with no words rather than
        // an error.
        for (char** w = filters[i].list; w && *w; ++w) words.push_back(string(*w));
        q->filters.emplace_back(filters[i].type, std::move(words));
    }
    *query = q;
    return 0;
}

void zvr_query_fields(ZvrQuery* query, const std::vector<int>& fields) {
    if (query) query->fields = fields;
}

namespace {
int runQuery(ZvrHandle* handle, ZvrQuery* query, const char* byHost, const std::function<void(void*)>* each,
             ZvError** error) {
    if (!handle || !handle->process || !query) {
        setError(error, new ZvError(0x83, 1, nullptr, "No query was set up.\n"));
        return -1;
    }
    ApiProcess* p = handle->process;
    string host;
    int port = 0;
    // Only a statistics query uses byHost; without it host stays empty and the call ends with -1.
    // Other kinds go to the recorded active manager, or else to the first configured one.
    if (query->kind == ZVR_QUERY_QOMSTAT) {
        host = byHost ? string(byHost) : string();
        port = p->startdPort();
    } else {
        host = p->activeResourceManager();
        if (host.empty()) {
            std::vector<string> l = p->resourceManagerList();
            if (!l.empty()) host = l.front();
        }
        port = p->resourceManagerPort();
    }
    if (host.empty()) {
        setError(error, new ZvError(0x83, 1, nullptr, "No host to send the query to.\n"));
        return -1;
    }
    // Objects of an earlier fetch end here, so pointers obtained from it must not be used after
    // this call. The checks above return before this point and leave them in place.
    for (void* o : query->data) zvr_free_object(query->kind, o);
    query->data.clear();
    int sender = query->kind == ZVR_QUERY_JOBS ? ZV_ROUTE_QUERY_ASKER : ZV_ROUTE_COMMAND;
    int receiver = query->kind == ZVR_QUERY_QOMSTAT ? ZV_ROUTE_STARTD : ZV_ROUTE_RESMGR;
    auto* t = new QueryOutbound(commandOf(query->kind), sender, receiver, *query);
    // Holds a reference across the send so that the results can still be read from t; rel_ref
    // follows once the answer has been moved out.
    t->get_ref("zvr_query_get_data");
    t->each = each;
    uid_t uid = ::getuid();
    t->parms.user_id = static_cast<int>(uid);
    t->parms.user_name = userNameOf(uid);
    fillParms(*query, t->parms);
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    q.send(t);
    int rc = 1;
    if (t->answered) {
        rc = 0;
        query->administrator = t->administrator;
        query->data = std::move(t->answer);
        // The query owns the objects from here on. The vector must be empty when the transaction
        // goes, or drop() would free them a second time.
        t->answer.clear();
        // Codes 0 and 3 count as success, but only 0 brings an object: with 3 the data stay empty
        // and rc is 0. A code such as 5 gives an error and -1.
        if (query->kind == ZVR_QUERY_QOMSTAT && t->statusCode != 0 && t->statusCode != 3) {
            setError(error, new ZvError(0x83, 1, nullptr, "The node daemon on %s answered %d.\n",
                                        host.c_str(), t->statusCode));
            rc = -1;
        }
    }
    t->rel_ref("zvr_query_get_data");
    if (each) {
        for (void* o : query->data) {
            (*each)(o);
            zvr_free_object(query->kind, o);
        }
        query->data.clear();
    }
    return rc;
}
}  // namespace

int zvr_query_get_data(ZvrHandle* handle, ZvrQuery* query, int, const char* byHost, void*** data,
                       ZvError** error) {
    if (data) *data = nullptr;
    if (!data) {
        setError(error, new ZvError(0x83, 1, nullptr, "No query was set up.\n"));
        return -1;
    }
    int rc = runQuery(handle, query, byHost, nullptr, error);
    if (rc == 0 && !query->data.empty()) {
        // The terminator goes into the query's own vector and *data points at that vector's
        // storage, so the array is valid until the next fetch on this query or
        // zvr_query_free_data. An empty answer leaves *data null.
        query->data.push_back(nullptr);
        *data = query->data.data();
    }
    return rc;
}

int zvr_query_each(ZvrHandle* handle, ZvrQuery* query, const char* byHost,
                   const std::function<void(void*)>& each, ZvError** error) {
    return runQuery(handle, query, byHost, &each, error);
}

int zvr_query_free_data(ZvrHandle*, ZvrQuery** query, ZvError**) {
    if (!query || !*query) return 0;
    for (void* o : (*query)->data) zvr_free_object((*query)->kind, o);
    delete *query;
    *query = nullptr;
    return 0;
}

int zvr_decode_jobs(ZvStream& s, std::vector<Job*>& jobs, int* administrator) {
    std::vector<Element*> objects;
    if (!decodeObjects(s, objects, administrator)) return 0;
    for (Element* e : objects) {
        // Objects that are not jobs are released and left out without failing the call.
        if (Job* j = dynamic_cast<Job*>(e))
            jobs.push_back(j);
        else
            e->deallocate();
    }
    return 1;
}

int zvr_decode_answer(int kind, ZvStream& s, std::vector<void*>& objects, int* administrator,
                      int* statusCode) {
    int ok = 0;
    switch (kind) {
        case ZVR_QUERY_MACHINES:
            ok = decodeMachines(s, objects, administrator);
            break;
        case ZVR_QUERY_QOMSTAT:
            ok = decodeQomStat(s, objects, statusCode);
            break;
        default: {
            std::vector<Element*> got;
            ok = decodeObjects(s, got, administrator);
            for (Element* e : got) objects.push_back(e);
            break;
        }
    }
    if (!ok) {
        // Releases everything in the vector, including what it held before the call, so callers
        // should pass an empty one.
        for (void* o : objects) zvr_free_object(kind, o);
        objects.clear();
    }
    return ok;
}
