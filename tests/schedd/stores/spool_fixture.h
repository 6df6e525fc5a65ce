// A scheduler stand-in for the spool, history and fair-share tests: records what
// the spool handling asks of the daemon, and captures the log.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "History.h"
#include "Spool.h"
#include "base/printer.h"
#include "fake_model.h"
#include "testsupport.h"

// Stands in for the daemon behind both host interfaces, so that the spool and history code can run
// without one. The callbacks record their calls in plain public fields, which a test sets
// beforehand to steer the answers and reads afterwards to check what was asked. Drain and resume
// requests change the same state value that scheddState() returns, so the caller sees the effect
// of its own request. LogCapture makes its printer the default for its lifetime, and a test then
// searches the text that was written.
struct FakeHost : SpoolHost, HistoryHost {
    string spoolDirectory() override { return spool; }
    std::vector<string> administrators() override { return {string("root"), string("ops")}; }
    string localMachineName() override { return "node1.example"; }
    int scheddState() override { return state; }
    bool drainedBeforeSpoolError() override { return admin_drain; }
    void queueLocalDrain() override {
        ++drains;
        state = 2;
    }
    void queueLocalResume() override {
        ++resumes;
        state = 0;
    }
    void exitDaemon(int code) override { exit_code = code; }
    void doScanQueueJob(Context* job) override {
        // A job scanned after requeueAllSteps() breaks the order; the flag stays false from then
        // on, so one late job is enough to fail the check.
        if (requeued) order_ok = false;
        scanned.push_back(static_cast<fake::Job*>(job)->key);
        // The key is read first because the job must not be touched after this call.
        job->deallocate();
    }
    void requeueAllSteps() override { requeued = true; }
    Semaphore& reservationTreeLock() override { return res_lock; }
    int reservationFromSpool(Context* r) override {
        reservations.push_back(static_cast<fake::Reservation*>(r)->id.c_str());
        r->deallocate();
        return 0;
    }
    string jobId(Context* job) override {
        return string("node1.") + string(static_cast<fake::Job*>(job)->key);
    }
    string stepId(Context* step) override {
        auto* s = static_cast<fake::Step*>(step);
        return jobId(s->job) + "." + string(s->number);
    }
    bool jobRecurring(Context*) override { return recurring; }
    Context* findStep(Context* step) override {
        auto* s = static_cast<fake::Step*>(step);
        return s->number == unknown_step ? nullptr : step;
    }
    Semaphore& executableLock(Context*) override { return exe_lock; }
    void releaseStep(Context*) override { ++released; }
    void deleteClusterFiles(Context*) override { ++cluster_files; }
    // operator[] creates {0, 0} for a step not seen before, so such a step starts out as Idle.
    int stepState(Context* step) override { return states[static_cast<fake::Step*>(step)].cur; }
    int stepPreviousState(Context* step) override { return states[static_cast<fake::Step*>(step)].prev; }
    const char* stateName(int s) override {
        static const char* names[] = {"Idle", "Pending", "Starting", "Running", "Completed", "Removed"};
        return s >= 0 && s < 6 ? names[s] : "?";
    }
    void shiftStepState(Context* step, int s) override {
        auto& st = states[static_cast<fake::Step*>(step)];
        // With cur 3 and s 4 the entry becomes prev 3, cur 4. Shifting back to 3 then gives prev
        // 4, cur 3, so the earlier prev is not restored.
        st.prev = st.cur;
        st.cur = s;
        static_cast<fake::Step*>(step)->state = stateName(s);
    }

    // HistoryHost
    bool shuttingDown() override { return false; }
    string historyPermission() override { return history_permission; }
    bool accountingEnabled(int bit) override { return (acct & bit) != 0; }
    void disableAccounting(int bit) override { acct &= ~bit; }
    string jobName(Context* job) override { return static_cast<fake::Job*>(job)->name; }
    void setHistoryMark(Context* step, int mark) override { static_cast<fake::Step*>(step)->history = mark; }
    string reservationId(Context* r) override { return static_cast<fake::Reservation*>(r)->id; }
    std::vector<string> reservationHistory(Context* r) override {
        return {static_cast<fake::Reservation*>(r)->id + " occurrence 1\n"};
    }

    struct St {
        int prev = 0, cur = 0;
    };
    string spool;
    std::atomic<int> state{0};
    bool admin_drain = false;
    std::atomic<int> drains{0}, resumes{0};
    int exit_code = 0;
    std::vector<int> scanned;
    bool requeued = false, order_ok = true;
    string history_permission;  // HISTORY_PERMISSION
    Semaphore res_lock{1, 0, 0}, exe_lock{1, 0, 0};
    std::vector<std::string> reservations;
    bool recurring = false;
    int unknown_step = -1;
    int released = 0, cluster_files = 0;
    std::map<fake::Step*, St> states;
    std::atomic<int> acct{1 | 8};
};

// The log of the test, read back as text.
class LogCapture {
public:
    explicit LogCapture(const std::string& file, uint64_t flags = D_ALWAYS | D_FULLDEBUG | D_JOBQUEUE)
        : path_(file), printer_(new PrinterToFile(nullptr, file.c_str(), 0), flags) {
        Printer::setDefPrinter(&printer_);
    }
    // The default goes back to null, not to an earlier printer, so two captures must not overlap.
    ~LogCapture() { Printer::setDefPrinter(nullptr); }
    std::string text() {
        // Flushing brings buffered lines into the file first; without it a search could miss the
        // latest output.
        printer_.flushPrint();
        return zvtest::readFile(path_);
    }
    size_t count(const std::string& needle) {
        std::string t = text();
        size_t n = 0;
        // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    }

private:
    std::string path_;
    Printer printer_;
};
