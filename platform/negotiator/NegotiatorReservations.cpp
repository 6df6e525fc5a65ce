// Reservations at the stand-in: it makes none (MakeReservationCmd 123 is refused,
// NegotiatorCommands.cpp), but its control socket can play the central manager's
// part of the scheduler's reservation copy: a change (124) and the exchange of the
// whole set (131, then EnableNegotiatorQueue 118, which releases the scheduler's
// queue that the exchange held). Removals (125) and bindings (126) go by `send`.
#include <cstdlib>
#include <memory>

#include "Negotiator.h"
#include "base/dprintf.h"
#include "model/Reservation.h"
#include "net/Framing.h"
#include "stream/ZvStream.h"

namespace {

class ToScheddOnce : public OutboundTransAction {
public:
    explicit ToScheddOnce(int command) : OutboundTransAction(command, ZV_STREAM_SOCKET) {
        senderType = 3;
        receiverType = 2;
    }
    std::string got;
};

// 124: the reservation routed, the end of record; one int.
class ChangeOut : public ToScheddOnce {
public:
    explicit ChangeOut(Reservation* r) : ToScheddOnce(124), r_(r) {}
    void do_command() override {
        int a = 0;
        result = Element::route_encode(*stream, r_) && stream->endofrecord(TRUE) &&
                 (stream->decode(), stream->skiprecord()) && stream->route(a);
        got = "answer=" + std::to_string(a);
    }

private:
    Reservation* r_;
};

// 131: an empty record; the scheduler's reservations up to its integer element;
// then the stand-in's list, closed by an integer element with its count.
class SyncOut : public ToScheddOnce {
public:
    explicit SyncOut(std::vector<Reservation*> mine) : ToScheddOnce(131), mine_(std::move(mine)) {}
    void do_command() override {
        result = 0;
        if (!stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord()) return;
        std::string ids;
        int end = 0;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(*stream, e) || !e) {
                if (e) e->deallocate();
                return;
            }
            if (auto* r = dynamic_cast<Reservation*>(e))
                ids += (ids.empty() ? "" : ",") + std::string(r->id.c_str());
            bool last = e->sub_type() == ZV_INT;
            if (last) end = e->to_int();
            e->deallocate();
            if (last) break;
        }
        stream->encode();
        for (Reservation* r : mine_)
            if (!Element::route_encode(*stream, r)) return;
        IntElement count(static_cast<int>(mine_.size()));
        if (!Element::route_encode(*stream, &count) || !stream->endofrecord(TRUE)) return;
        got = "got=" + (ids.empty() ? std::string("-") : ids) + " end=" + std::to_string(end) +
              " sent=" + std::to_string(mine_.size());
        result = 1;
    }

private:
    std::vector<Reservation*> mine_;
};

class EnableOut : public ToScheddOnce {
public:
    EnableOut() : ToScheddOnce(118) {}
    void do_command() override {
        int a = 0;
        result = stream->endofrecord(TRUE) && (stream->decode(), stream->skiprecord()) && stream->route(a);
        got = "enabled=" + std::to_string(a);
    }
};

// One transaction on its own connection to the scheduler; its text or "failed".
std::string runOnce(const std::string& host, ToScheddOnce& t) {
    std::unique_ptr<NetRecordStream> s(
        zv::openStreamConnection(host.c_str(), Negotiator::theNegotiator->scheddPort(), 20000));
    if (!s) return "failed: cannot connect";
    int ok = t.executeCommand(s.get());
    if (ok) {
        EOTCmd eot(ZV_STREAM_SOCKET);
        eot.executeCommand(s.get());
    }
    t.stream = nullptr;
    return ok ? t.got : "failed";
}

// A reservation "<id>:<start>:<duration>[:<period>[:<occurrence>]]".
Reservation* parse(const std::string& spec) {
    auto* r = new Reservation();
    r->get_ref("negotiator reservation");
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        size_t c = spec.find(':', at);
        f.push_back(spec.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
    }
    r->id = string(f[0].c_str());
    if (f.size() > 1) r->start_time = std::atoll(f[1].c_str());
    if (f.size() > 2) r->duration = std::atoi(f[2].c_str());
    if (f.size() > 3) r->period = std::atoi(f[3].c_str());
    if (f.size() > 4) r->occurrence = std::atoi(f[4].c_str());
    size_t dot = f[0].rfind('.');
    if (dot != std::string::npos) r->number = std::atoi(f[0].c_str() + dot + 1);
    r->owner = "root";
    return r;
}

}  // namespace

string negotiatorReservationControl(const std::vector<std::string>& w) {
    // reservation change <host> <spec> | reservation sync <host> [<spec>...]
    if (w.size() < 3) return string("error: bad reservation\n");
    std::string out;
    if (w[1] == "change" && w.size() == 4) {
        Reservation* r = parse(w[3]);
        ChangeOut t(r);
        out = "124 ChangeReservationCmd " + std::string(r->id.c_str()) + " " + runOnce(w[2], t);
        r->rel_ref("negotiator reservation");
    } else if (w[1] == "sync") {
        std::vector<Reservation*> mine;
        for (size_t i = 3; i < w.size(); ++i) mine.push_back(parse(w[i]));
        SyncOut t(mine);
        out = "131 SendAllReservationsCmd " + runOnce(w[2], t);
        EnableOut e;
        out += " " + runOnce(w[2], e);
        for (Reservation* r : mine) r->rel_ref("negotiator reservation");
    } else {
        return string("error: bad reservation\n");
    }
    Negotiator::theNegotiator->record(string((out + " to " + w[2]).c_str()));
    return string((out + "\n").c_str());
}
