// Job: one submitted job with its identity (number, id, name, hosts, queue key),
// type, dates, credentials and its steps (a StepList it owns).
// References: traced at 0x200000000 ("+REF(JOB)"/"-REF(JOB)"); the last release
// deletes the job, which releases its steps. The job lock (jobLock) guards the job's
// own fields; the job factory _allocFcn makes every job the foundation decodes.
#pragma once

#include <vector>

#include "model/Cluster.h"
#include "model/Credential.h"
#include "model/ModelRoute.h"
#include "model/Step.h"
#include "route/Context.h"

class Job : public Context {
public:
    Job();
    ~Job() override;

    int sub_type() const override { return ZV_JOB; }
    string type_name() const override { return string("Job"); }

    int encode(ZvStream& s) override;
    int decode(int specNumber, ZvStream& s) override;
    using Context::fetch;
    Element* fetch(int specNumber) override;
    Element* fetch(const string& name) override { return Context::fetch(name); }
    int insert(int specNumber, Element* e) override;
    // insert copies the value: decoding lends it scalars.
    int insertsByValue() const override { return 1; }
    // Key: the job identifier text.
    Element* key() override { return Element::allocate_string(id_); }
    int matches(Element* k) override { return k && k->type() == ZV_STRING && k->to_string() == id_; }

    static Job* (*_allocFcn)();
    static Job* createNew() { return _allocFcn(); }

    // References, traced at 0x200000000 ("+REF(JOB)", "-REF(JOB)").
    zv::RefTrace refTrace() const override;
    Semaphore& jobLock() { return object_lock_; }

    const string& name() const { return name_; }
    const string& id() const { return id_; }
    int number() const { return number_; }
    int isInteractive() const { return job_type_ == 1; }

    // Credentials: take a reference on the given one, drop the one held before.
    void credential(Credential& c);
    Credential* credential() const { return credential_; }
    void submittingCredential(Credential& c);
    Credential* submittingCredential() const { return submit_credential_; }
    // The multicluster routing record (null for a job of this cluster alone): takes
    // a reference on the given one (may be null), drops the one held before.
    void clusterInfo(ClusterInfo* c);
    ClusterInfo* clusterInfo() const { return cluster_info_; }

    StepList& steps() { return *steps_; }
    // Appends a step (the list takes a reference).
    void addStep(Step* s) { steps_->addStep(s); }
    Step* getFirstStep() { return steps_->getFirstJobStep(); }
    Step* getNextStep(Step* after) { return steps_->getNextJobStep(after); }
    int stepCount() const { return steps_->size(); }
    // The step whose id is given, or null.
    Step* findStep(const string& id);

    // Resolves the cluster file names relative to the initial directory of the first
    // step; 0.
    int resolveRemoteClusterFiles();

    int number_ = 0;
    string id_;
    string name_;
    string submit_host_;
    string schedd_host_;
    int queue_key_ = 0;
    // 1 interactive.
    int job_type_ = 0;
    int num_executables_ = 0;
    string scheduler_id_;
    string job_manager_name_;
    long long queue_date_ = 0;
    long long completion_date_ = 0;
    long long start_date_ = 0;
    int frontend_port_ = 0;
    // Bit 2 cluster input files, bit 4 cluster output files.
    int flags_ = 0;
    std::vector<string> cluster_input_files_;
    std::vector<string> cluster_output_files_;
    string cmd_file_;

    static const zv::ModelField<Job> fields[];
    static const size_t field_count;

protected:
    Credential* credential_ = nullptr;
    Credential* submit_credential_ = nullptr;
    ClusterInfo* cluster_info_ = nullptr;
    StepList* steps_;
};
