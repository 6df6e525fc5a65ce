// A scheduler's receiving end for the central manager stand-in's tests: serves
// SendAllJobs (25) from its job list, EnableNegotiatorQueue (118) and JobStart (3)
// (the step decoded in the central manager's form, answered with a set reply), and
// records every command it receives in order.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/Model.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvtest {

struct StartOrder {
    std::string step;
    long long dispatchTime = 0;
    std::vector<std::string> machines;
    std::vector<int> statuses;
    std::vector<std::string> instanceMachines;
};

class FakeSchedd {
public:
    explicit FakeSchedd(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeSchedd() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        for (Job* j : jobs_) j->rel_ref("FakeSchedd");
    }
    bool ok() const { return ok_; }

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
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c >= 0) serve(c);
        }
    }

    void serve(int c) {
        zv::PeerIdentity who;
        if (zv::auth::serverHandshake(c, who, 5000) != 0) {
            ::close(c);
            return;
        }
        NetRecordStream s(new FileDesc(c, FileDesc::TCP), true);
        s.setReadTimeout(5000);
        while (!stop_) {
            s.decode();
            if (!s.skiprecord()) break;
            int version = 0;
            uint32_t word = 0;
            if (!zv::readTransactionHeader(s, version, word)) break;
            int cmd = static_cast<int>(word & 0xffffff);
            if (cmd == 0) break;
            {
                std::lock_guard<std::mutex> g(m_);
                commands_.push_back(cmd);
            }
            if (!handle(s, cmd, word)) break;
        }
    }

    bool handle(NetRecordStream& s, int cmd, uint32_t word) {
        if (cmd == 25) {
            std::vector<Job*> jobs;
            {
                std::lock_guard<std::mutex> g(m_);
                jobs = jobs_;
            }
            s.encode();
            s.setRouteFlag(0x23000019u);
            for (Job* j : jobs)
                if (!Element::route_encode(s, j)) return false;
            IntElement count(static_cast<int>(jobs.size()));
            return Element::route_encode(s, &count) && s.endofrecord(TRUE);
        }
        if (cmd == 3) {
            string id;
            s.setRouteFlag(word);
            Step* st = Step::allocate();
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
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Job*> jobs_;
    std::map<std::string, int> replies_;
    std::vector<int> commands_;
    std::vector<StartOrder> starts_;
};

}  // namespace zvtest
