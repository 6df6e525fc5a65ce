// The command API of the listing and administration commands: a handle that loads
// the configuration as the control command does and makes the command's process
// object, and queries that send one QueryParms to the resource manager (or, for
// workload statistics, to a node daemon) as the calling user (MUNGE) and decode the
// answer to its ending integer. docs/commands.md gives the kinds, transactions and
// filters. Single-threaded: one handle per command run.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/zvstring.h"

class ControlCommand;
class ZvConfig;
class ZvError;

// Query kinds.
enum { ZVR_QUERY_REGIONS = 0, ZVR_QUERY_JOBS = 1, ZVR_QUERY_MACHINES = 2, ZVR_QUERY_QOMSTAT = 3 };
// Filter types: users, job ids "host.job", step ids "host.job.step", hosts.
enum { ZVR_FILTER_USERS = 0, ZVR_FILTER_JOBS = 2, ZVR_FILTER_STEPS = 3, ZVR_FILTER_HOSTS = 6 };

struct ZVR_QUERY_FILTER {
    int type = 0;
    char** list = nullptr;  // null-terminated; not owned
};

// The command's process object: the loaded configuration and what the commands read
// of it. Made by zvr_init_resmgr, deleted by zvr_free_resmgr.
class ApiProcess {
public:
    static ApiProcess* theApiProcess;

    explicit ApiProcess(const char* program);
    ~ApiProcess();
    ApiProcess(const ApiProcess&) = delete;
    ApiProcess& operator=(const ApiProcess&) = delete;

    ZvConfig* config() const;
    ControlCommand& control() { return *control_; }
    const string& localHostName() const { return localHost_; }
    // The configured resource manager hosts in order (RESOURCE_MANAGER machines).
    std::vector<string> resourceManagerList() const;
    // The resource manager host the API talks to, as an active one was recorded
    // (empty until manager failover records one).
    const string& activeResourceManager() const { return activeResd_; }
    int resourceManagerPort() const;
    int startdPort() const;

    static int get_max_log_size() { return 65536; }
    static const char* myName() { return "ZvNetProcess"; }

private:
    std::unique_ptr<ControlCommand> control_;
    string localHost_;
    string activeResd_;
    // The configuration's resource managers, read once (a scan of every machine).
    mutable std::vector<string> resourceManagers_;
    mutable bool resourceManagersRead_ = false;
};

// A query: its kind, its filters, and the objects of its last answer.
struct ZvrQuery {
    int kind = 0;
    std::vector<std::pair<int, std::vector<string>>> filters;
    // The fields the answer's jobs carry (empty: all of them).
    std::vector<int> fields;
    // Answer objects (Element*), null-terminated; freed with the query.
    std::vector<void*> data;
    int administrator = 0;
};

struct ZvrHandle {
    ApiProcess* process = nullptr;
};

// 0 with a handle (its process object is ApiProcess::theApiProcess); otherwise an
// error whose chain says why (version other than 410, no configuration).
int zvr_init_resmgr(int version, ZvrHandle** handle, ZvError** error);
int zvr_free_resmgr(ZvrHandle* handle, ZvError** error);
// 0 with a new query of kind with up to n filters.
int zvr_query_set(ZvrHandle* handle, ZvrQuery** query, int kind, int n, const ZVR_QUERY_FILTER* filters,
                  ZvError** error);
// Limits the fields the jobs of a job query carry (specification numbers).
void zvr_query_fields(ZvrQuery* query, const std::vector<int>& fields);
// Sends the query and decodes the answer: 0 with a null-terminated array of objects
// (Job* for jobs, ZvrMachine* for machines, ZvRegion* for regions, QomStat* for
// statistics; null when the answer is empty). 1 when connecting or receiving failed
// (or the answer did not decode); other values with an error. For kind 3, byHost
// names the node daemon's host.
int zvr_query_get_data(ZvrHandle* handle, ZvrQuery* query, int flag, const char* byHost, void*** data,
                       ZvError** error);
int zvr_query_free_data(ZvrHandle* handle, ZvrQuery** query, ZvError** error);
// As zvr_query_get_data, but each object goes to each as it is decoded from the
// answer and is released when each returns (nothing is kept in the query). The
// answer's results are those of zvr_query_get_data; on 1 the objects handed over
// so far were of an answer that did not end well.
int zvr_query_each(ZvrHandle* handle, ZvrQuery* query, const char* byHost,
                   const std::function<void(void*)>& each, ZvError** error);

// Decodes a job answer from a record stream positioned after its record mark: jobs
// up to the ending integer. 1 with the jobs (caller releases them), 0 when it ended
// early or did not decode (nothing kept).
class ZvStream;
class Job;
int zvr_decode_jobs(ZvStream& s, std::vector<Job*>& jobs, int* administrator);
// Decodes the answer of a query kind from a record stream positioned after its
// record mark. 1 with the objects (release each with zvr_free_object), 0 when it
// ended early, did not decode or passed a bound (nothing is kept). statusCode: the
// node daemon's answer code of kind 3.
int zvr_decode_answer(int kind, ZvStream& s, std::vector<void*>& objects, int* administrator,
                      int* statusCode);
