// The encoded bytes of stored jobs as query answers carry them (one form per job: the
// last one asked), kept in each job until it changes: a query of the same form then writes the kept bytes
// instead of encoding the job again. Every change of a stored job (or of one of its
// steps) touches it. Versions come from one counter that never repeats, so bytes
// encoded before a change are never kept as current. The jobs the daemon decodes are
// RmJobs (its job factory); other jobs are encoded every time. Thread-safe: each
// job's entry has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "model/Job.h"

class RmJob final : public Job {
public:
    using Bytes = std::shared_ptr<const std::vector<char>>;
    RmJob();
    static Job* alloc() { return new RmJob(); }

    // The job or one of its steps changed: the kept bytes are dropped.
    void touch();
    // The current version.
    uint64_t answerVersion();
    // The kept bytes for an answer form, or null with the current version in v.
    Bytes keptAnswer(uint64_t form, uint64_t* v = nullptr);
    // Keeps bytes encoded at version v for a form; nothing when the job changed since.
    void keepAnswer(uint64_t form, uint64_t v, Bytes bytes);
    size_t keptBytes();

private:
    std::mutex answer_lock_;
    uint64_t version_;
    uint64_t form_ = 0;
    Bytes bytes_;
};

// The cache over the store's jobs (RmJobs).
class JobAnswerCache {
public:
    using Bytes = RmJob::Bytes;
    void touch(Job* j) {
        if (RmJob* r = rmJob(j)) r->touch();
    }
    // The job's version, 0 for a job that keeps no answers.
    uint64_t version(Job* j) {
        RmJob* r = rmJob(j);
        return r ? r->answerVersion() : 0;
    }
    // The kept bytes, or null with the version to keep new bytes at (0: none kept).
    Bytes get(Job* j, uint64_t form, uint64_t* v = nullptr) {
        if (v) *v = 0;
        RmJob* r = rmJob(j);
        return r ? r->keptAnswer(form, v) : nullptr;
    }
    void put(Job* j, uint64_t form, uint64_t v, Bytes bytes) {
        if (RmJob* r = rmJob(j)) r->keepAnswer(form, v, std::move(bytes));
    }

private:
    // RmJob is final: its exact type decides, without a search of the hierarchy.
    static RmJob* rmJob(Job* j) {
        return j && typeid(*j) == typeid(RmJob) ? static_cast<RmJob*>(j) : nullptr;
    }
};
