// The encoded bytes of stored jobs as field-limited query answers carry them, kept in
// each job until it changes: a query of the same form then writes the kept bytes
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
#include <vector>

#include "model/Job.h"

class RmJob : public Job {
public:
    using Bytes = std::shared_ptr<const std::vector<char>>;
    RmJob();
    static Job* alloc() { return new RmJob(); }

    // The job or one of its steps changed: the kept bytes are dropped.
    void touch();
    // The current version.
    uint64_t answerVersion();
    // The kept bytes for an answer form, or null.
    Bytes keptAnswer(uint64_t form);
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
        if (RmJob* r = dynamic_cast<RmJob*>(j)) r->touch();
    }
    // The job's version, 0 for a job that keeps no answers.
    uint64_t version(Job* j) {
        RmJob* r = dynamic_cast<RmJob*>(j);
        return r ? r->answerVersion() : 0;
    }
    Bytes get(Job* j, uint64_t form) {
        RmJob* r = dynamic_cast<RmJob*>(j);
        return r ? r->keptAnswer(form) : nullptr;
    }
    void put(Job* j, uint64_t form, uint64_t v, Bytes bytes) {
        if (RmJob* r = dynamic_cast<RmJob*>(j)) r->keepAnswer(form, v, std::move(bytes));
    }
};
