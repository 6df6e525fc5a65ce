// A scheduler's receiving end for the central manager stand-in's tests: serves
// SendAllJobs (25) from its job list, EnableNegotiatorQueue (118) and JobStart (3)
// (the step decoded in the central manager's form, answered with a set reply), and
// records every command it receives in order.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/Model.h"
#include "test_server.h"

namespace zvtest {

// One JobStart as the fake scheduler decoded it, copied into plain strings and numbers because the
// decoded step is released before the order is stored. Entry i of statuses belongs to entry i of
// machines and is -1 where the step holds no Status for that machine. instanceMachines is
// flattened over nodes, tasks and instances.
struct StartOrder {
    std::string step;
    long long dispatchTime = 0;
    std::vector<std::string> machines;
    std::vector<int> statuses;
    std::vector<std::string> instanceMachines;
};

class FakeSchedd {
public:
    explicit FakeSchedd(int port) : server_(options(port), [this](Incoming& in) { return serve(in); }) {
        server_.start();
    }
    // The server stops first because a SendAllJobs reply encodes these jobs without holding m_;
    // the references may be dropped only after that.
    ~FakeSchedd() {
        server_.stop();
        for (Job* j : jobs_) j->rel_ref("FakeSchedd");
    }
    bool ok() const { return server_.ok(); }

    // Jobs sent on SendAllJobs (references taken).
    void addJob(Job* j) {
        std::lock_guard<std::mutex> g(m_);
        j->get_ref("FakeSchedd");
        jobs_.push_back(j);
    }
    // The reply to JobStart for a step (default 1).
    void reply(const std::string& step, int v) {
        std::lock_guard<std::mutex> g(m_);
        replies_[step] = v;
    }
    std::vector<int> commands() {
        std::lock_guard<std::mutex> g(m_);
        return commands_;
    }
    std::vector<StartOrder> starts() {
        std::lock_guard<std::mutex> g(m_);
        return starts_;
    }

private:
    static TestServer::Options options(int port) {
        TestServer::Options o;
        o.port = port;
        return o;
    }

    // The command is recorded before its body is read, so it shows up in commands() even if
    // decoding then fails. The lock must end before handle, which takes the same non-recursive
    // mutex again.
    bool serve(Incoming& in) {
        {
            std::lock_guard<std::mutex> g(m_);
            commands_.push_back(in.command);
        }
        return handle(in.stream, in.command, in.word);
    }

    bool handle(NetRecordStream& s, int cmd, uint32_t word) {
        if (cmd == 25) {
            // Only the pointers are copied under the lock, so a slow receiver does not block the
            // test's calls; the references taken in addJob keep the jobs alive meanwhile.
            std::vector<Job*> jobs;
            {
                std::lock_guard<std::mutex> g(m_);
                jobs = jobs_;
            }
            s.encode();
            s.setRouteFlag(0x23000019u);
            for (Job* j : jobs)
                if (!Element::route_encode(s, j)) return false;
            // The count follows the jobs: after two jobs comes an IntElement of 2, which the
            // receiver can hold against what it decoded.
            IntElement count(static_cast<int>(jobs.size()));
            return Element::route_encode(s, &count) && s.endofrecord(TRUE);
        }
        if (cmd == 3) {
            string id;
            s.setRouteFlag(word);
            Step* st = Step::allocate();
            // This reference keeps the step alive through decoding and copying. It is dropped
            // ahead of the check of read, so both outcomes release it.
            st->get_ref("FakeSchedd");
            Element* t = st;
            bool read = s.route(id) && Element::route_decode(s, t);
            StartOrder o;
            o.step = id.c_str();
            o.dispatchTime = st->dispatch_time_;
            for (ZvMachine* m : st->machines()) {
                o.machines.push_back(m->name().c_str());
                o.statuses.push_back(st->getStatus(m) ? st->getStatus(m)->state() : -1);
            }
            for (Node* n : st->nodes())
                for (Task* tk : n->tasks())
                    for (TaskInstance* ti : tk->taskInstances())
                        o.instanceMachines.push_back(ti->machine_name.c_str());
            st->rel_ref("FakeSchedd");
            if (!read) {
                fprintf(stderr, "FAKE: cannot read start order %s\n", id.c_str());
                return false;
            }
            // The order is stored before the reply goes out. A test can therefore see it in
            // starts() while the central manager has not yet handled the answer.
            int r = 1;
            {
                std::lock_guard<std::mutex> g(m_);
                auto it = replies_.find(o.step);
                if (it != replies_.end()) r = it->second;
                starts_.push_back(o);
            }
            s.encode();
            return s.route(r) && s.endofrecord(TRUE);
        }
        if (cmd == 118) {
            int one = 1;
            s.encode();
            return s.route(one) && s.endofrecord(TRUE);
        }
        // Other commands are recorded and get no answer.
        return true;
    }

    std::mutex m_;
    std::vector<Job*> jobs_;
    std::map<std::string, int> replies_;
    std::vector<int> commands_;
    std::vector<StartOrder> starts_;
    // Declared last, so the mutex and the lists its callback uses are built before it and
    // destroyed after it.
    TestServer server_;
};

}  // namespace zvtest
