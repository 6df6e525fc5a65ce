// Small pieces the scheduler tests share: a log captured through the default
// printer, and the job history file read back.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "History.h"
#include "base/printer.h"
#include "model/Job.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace zvtest {

// Collects every message printed through a printer.
class LogCapture : public PrinterObj {
public:
    int open(const char*) override { return 0; }
    int write(const char* text, size_t n) override {
        std::lock_guard<std::mutex> g(m_);
        text_.append(text, n);
        return static_cast<int>(n);
    }
    const char* getName() override { return "capture"; }
    std::string text() {
        std::lock_guard<std::mutex> g(m_);
        return text_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        text_.clear();
    }

private:
    std::mutex m_;
    std::string text_;
};

// One job of a history file: its id, and its steps' ids with their state names.
struct HistoryJob {
    std::string id;
    std::vector<std::pair<std::string, std::string>> steps;
};

// The records of a job history file, in order; reading stops at the first record
// that is not a job.
inline std::vector<HistoryJob> readHistory(const std::string& path) {
    std::string bytes = readFile(path);
    MemoryRecordStream s(bytes.data(), bytes.size());
    s.setRouteFlag(JobHistoryFile::HISTORY_ROUTE);
    s.decode();
    std::vector<HistoryJob> out;
    while (true) {
        Element* e = nullptr;
        if (!s.skiprecord() || !Element::route_decode(s, e) || !e) break;
        Job* j = dynamic_cast<Job*>(e);
        if (!j) {
            e->deallocate();
            break;
        }
        j->get_ref("readHistory");
        HistoryJob h{j->id().c_str(), {}};
        for (Step* st = j->getFirstStep(); st; st = j->getNextStep(st))
            h.steps.emplace_back(st->id().c_str(), st->stateName());
        out.push_back(std::move(h));
        j->rel_ref("readHistory");
    }
    return out;
}

}  // namespace zvtest
