/*
 * Keeps one encoded answer per job, tied to the version read before encoding; touch() drops it and
 * takes a new version.
 */
#include "AnswerCache.h"

namespace {
std::atomic<uint64_t> g_versions{0};
}

RmJob::RmJob() : version_(++g_versions) {}

void RmJob::touch() {
    std::lock_guard<std::mutex> g(answer_lock_);
    version_ = ++g_versions;
    bytes_.reset();
}

uint64_t RmJob::answerVersion() {
    std::lock_guard<std::mutex> g(answer_lock_);
    return version_;
}

RmJob::Bytes RmJob::keptAnswer(uint64_t form, uint64_t* v) {
    std::lock_guard<std::mutex> g(answer_lock_);
    if (form_ == form && bytes_) return bytes_;
    if (v) *v = version_;
    return nullptr;
}

void RmJob::keepAnswer(uint64_t form, uint64_t v, Bytes bytes) {
    std::lock_guard<std::mutex> g(answer_lock_);
    // If keptAnswer gave version 7 and touch() then moved it to 9, bytes offered at 7 are dropped
    // here.
    if (v != version_) return;
    form_ = form;
    bytes_ = std::move(bytes);
}

size_t RmJob::keptBytes() {
    std::lock_guard<std::mutex> g(answer_lock_);
    return bytes_ ? bytes_->size() : 0;
}
