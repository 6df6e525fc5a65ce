// Fixture of the job tree and state machine tests: a recorder standing in for the
// daemon's neighbours, a log captured through a Printer, and builders of real
// model objects (jobs, steps, machines with statuses).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../schedd_test_helpers.h"
#include "ScheddCore.h"
#include "ZmModel.h"
#include "base/printer.h"
#include "testsupport.h"

namespace fsmtest {

using zvtest::LogCapture;

// Records the calls that leave the core, as short words ("removeStep", "tellCM:3").
// It is the core's settings and records the neighbours' calls the tests look at;
// the calls it does not override keep the core's defaults.
class Recorder : public ScheddSettings,
                 public DefaultStores,
                 public DefaultNodeTree,
                 public DefaultJobControl,
                 public DefaultManagerLiaison,
                 public DefaultCheckpoint {
public:
    ScheddCore* core = nullptr;
    int state = 0;
    int accounting = 0;
    int maxRej = -1;
    int rejAction = 0;
    int rejHold = 0;
    int sendResult = 1;
    bool ckpt = false;
    bool recurring = false;
    std::atomic<int> terminated{0};
    std::thread::id terminateThread;

    ScheddNeighbours neighbours() { return ScheddNeighbours{this, this, this, this, this, this, nullptr}; }

    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(s);
    }
    std::string calls() {
        std::lock_guard<std::mutex> g(m_);
        std::string r;
        for (auto& c : calls_) r += (r.empty() ? "" : " ") + c;
        return r;
    }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(m_);
        for (auto& c : calls_)
            if (c == s) return true;
        return false;
    }
    void reset() {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }

    // ScheddSettings
    int daemonState() override { return state; }
    void setDaemonState(int s) override {
        state = s;
        add("setDaemonState:" + std::to_string(s));
    }
    void wakeContextTimer() override { add("wakeContextTimer"); }
    int accountingFlags() override { return accounting; }
    int maxRejections() override { return maxRej; }
    int rejectAction() override { return rejAction; }
    int rejectHold() override { return rejHold; }
    int numberOfNetworks() override { return 2; }
    bool fairShareOn() override { return false; }
    // JobControl
    void removeStep(ScheddStep*) override { add("removeStep"); }
    void vacateStep(ScheddStep*) override { add("vacateStep"); }
    void resumeStep(ScheddStep*) override { add("resumeStep"); }
    void doJobRemoveCommand(ScheddStep*) override { add("doJobRemoveCommand"); }
    void holdStep(ScheddStep*, int t) override { add("holdStep:" + std::to_string(t)); }
    void notifyUser(ScheddStep*, MailId m, int s) override {
        add("notifyUser:" + std::to_string(m) + ":" + std::to_string(s));
    }
    // ScheddStores. As the job commands do: the job leaves the trees.
    void terminateJob(Job* job) override {
        add("terminateJob");
        terminateThread = std::this_thread::get_id();
        if (core) core->deleteJob(job);
        terminated++;
    }
    void storeStep(ScheddStep*) override { add("storeStep"); }
    void storeCompleteStepStatus(Step*, int s) override {
        add("storeCompleteStepStatus:" + std::to_string(s));
    }
    void appendHistory(ScheddStep* e) override {
        add("appendHistory");
        e->step->history_written_ = 1;
    }
    int nextJobNumber() override { return 7; }
    void clearSpoolDirectory(Job*, int mode) override { add("clearSpoolDirectory:" + std::to_string(mode)); }
    // NodeTreeDispatch
    int sendCommands(ScheddStep*, int c) override {
        add("sendCommands:" + std::to_string(c));
        return sendResult;
    }
    void sendRemoveFiles(ScheddStep*) override { add("sendRemoveFiles"); }
    void queueInitiateExec(ScheddStep*, ZvMachine*) override { add("queueInitiateExec"); }
    void queueStartdPreempt(ScheddStep*, ZvMachine*) override { add("queueStartdPreempt"); }
    // ManagerLiaison
    void tellCM(ScheddStep*, int s, const char* m) override {
        add("tellCM:" + std::to_string(s) + (m ? std::string(":") + m : std::string()));
    }
    void tellClusterCMs(ScheddStep*, int s) override { add("tellClusterCMs:" + std::to_string(s)); }
    void jobDeleteEvent(const string& n, const string&) override {
        add(std::string("jobDeleteEvent:") + n.c_str());
    }
    void returnJobKey(ScheddStep*) override { add("returnJobKey"); }
    void tellFrontEnd(ScheddStep*, int s) override { add("tellFrontEnd:" + std::to_string(s)); }
    void recurringJobArrived(ScheddJob*) override { add("recurringJobArrived"); }
    bool reservationOccursAgain(ScheddJob*) override { return recurring; }
    // CheckpointProxy
    bool checkpointInProgress(ScheddStep*) override { return ckpt; }
    void tellCkptAPI(ScheddStep*) override { add("tellCkptAPI"); }
    void recordCkptFileName(ScheddStep*) override { add("recordCkptFileName"); }

private:
    std::mutex m_;
    std::vector<std::string> calls_;
};

// Core, recorder and captured log for one test.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        installZmFactories();
        zv::registerModelTypes();
        log_ = new LogCapture();
        printer_ = new Printer(log_, D_ALWAYS | D_ERROR | D_JOB | D_FULLDEBUG);
        Printer::setDefPrinter(printer_);
        rec.core = &core;
    }
    void TearDown() override {
        ASSERT_TRUE(zvtest::waitFor([&] { return core.threadsRunning() == 0; }));
        // Machine queues hold step references: let go of them before the trees do.
        core.forEachStep([](ScheddStep* e) {
            for (size_t i = 0; i < e->machines.size(); ++i) e->dequeueStep(static_cast<int>(i));
        });
        for (ZmJob* j : jobs_) {
            core.deleteJob(j);
            j->rel_ref("test");
        }
        Printer::setDefPrinter(nullptr);
        delete printer_;
    }

    // A machine outside the registry (no name resolution); the step's list holds it.
    static ScheddMachine* machine(const std::string& name) { return new ScheddMachine(name.c_str()); }

    // A job of nsteps steps "<id>.<i>", each in state; the first step gets one
    // machine per entry of codes with that status code. The test keeps a job
    // reference and deletes the job at the end.
    ZmJob* makeJob(const std::string& id, int nsteps, int state, const std::vector<int>& codes,
                   bool interactive = false, int otherState = -1) {
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        job->id_ = id.c_str();
        job->submit_host_ = "submit.example";
        job->job_type_ = interactive ? 1 : 0;
        for (int i = 0; i < nsteps; ++i) {
            auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
            s->id_ = (id + "." + std::to_string(i)).c_str();
            s->state_ = (i > 0 && otherState >= 0) ? otherState : state;
            if (i == 0)
                for (size_t k = 0; k < codes.size(); ++k) {
                    Status* st = s->addMachine(machine(id + "-m" + std::to_string(k)));
                    st->state(codes[k]);
                }
            job->addStep(s);
        }
        jobs_.push_back(job);
        return job;
    }
    ScheddStep* insert(ZmJob* job, int fromSpool = 0) {
        EXPECT_EQ(core.insertJob(job, fromSpool), 0);
        ScheddStep* e = core.findStep(job->getFirstStep()->id(), "test");
        if (e) e->rel_stepRef("test");  // the tree keeps it
        return e;
    }
    // Sets the machine's status to code, as a status report does, and feeds it in.
    void report(ScheddStep* e, int index, int code) {
        e->Lock("test");
        e->step->getStatus(e->machines[index])->state(code);
        core.jobStatusCommand(e->machines[index], e);
        e->UnLock("test");
    }
    int code(ScheddStep* e, int index) {
        if (index >= static_cast<int>(e->machines.size())) return -1;
        Status* st = e->step->getStatus(e->machines[index]);
        return st ? st->state() : -1;
    }

    Recorder rec;
    ScheddCore core{rec.neighbours()};
    LogCapture* log_ = nullptr;
    Printer* printer_ = nullptr;
    std::vector<ZmJob*> jobs_;
};

}  // namespace fsmtest
