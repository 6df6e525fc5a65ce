// The control socket "<communication directory>/negotiator.ctl": a Unix-domain
// stream socket (mode 0600, peers other than root are refused) taking one command
// per line; the lines are in docs/negotiator.md.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Negotiator.h"
#include "VectorRoute.h"
#include "base/dprintf.h"
#include "model/ModelRoute.h"
#include "net/Framing.h"
#include "stream/ZvStream.h"

namespace {

// Turns lines of text from a local client into negotiator actions. openControl sets up the socket
// and must succeed before controlLoop, which accepts on the descriptor it stored and gives each
// connection a detached thread. There serveControl cuts the input into lines, and controlLine runs
// each one and returns the reply text. Simple commands call the Negotiator directly, while send,
// scaleacross and grant build an outbound transaction and wait in sendOnce for its outcome.
// Commands on different connections can overlap, so shared state needs its lock.
std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string one;
    // Empty pieces are dropped: "a,,b" gives a and b, and an empty text gives an empty list.
    while (std::getline(ss, one, ','))
        if (!one.empty()) out.push_back(one);
    return out;
}

// One command of the control socket's "send": typed items, then the answers.
class ControlSend : public OutboundTransAction {
public:
    // answers is the number of ints to read back after the items have been sent. A version of 0
    // leaves the header to the base class.
    ControlSend(int command, int receiver, std::vector<std::string> items, int answers, int version = 0)
        : OutboundTransAction(command, ZV_STREAM_SOCKET),
          items_(std::move(items)),
          answers_(answers),
          version_(version) {
        senderType = 3;
        receiverType = receiver;
    }
    // With a version of its own the header claims it, as an older central manager's would.
    int executeCommand(ZvStream* s) override {
        // With a version given, the header is written here as two words, the version and then the
        // route flag, followed by the body. stream has to be set first because do_command works on
        // it, and route_flag has to be set before word copies it.
        if (version_ <= 0) return OutboundTransAction::executeCommand(s);
        stream = s;
        s->encode();
        s->route_flag = routeFlag();
        int v = version_;
        unsigned word = s->route_flag;
        result = s->route(v) && s->route(word) ? 1 : 0;
        if (result) do_command();
        return result;
    }
    void do_command() override {
        // Each early return below leaves this 0 in place; only a run through to the end sets 1.
        result = 0;
        for (const std::string& it : items_) {
            // An item is split at its first colon: "i:5" is the int 5 and "es:a:b" is a string
            // element holding "a:b". Without a colon the whole item goes as a string. An unknown
            // kind loses its prefix and is sent as a string too, so "s:i:5" sends the text "i:5".
            size_t colon = it.find(':');
            std::string kind = colon == std::string::npos ? "s" : it.substr(0, colon);
            std::string v = colon == std::string::npos ? it : it.substr(colon + 1);
            int ok = 1;
            if (kind == "i") {
                int x = std::atoi(v.c_str());
                ok = stream->route(x);
            } else if (kind == "l") {
                long long x = std::atoll(v.c_str());
                ok = stream->route(x);
            } else if (kind == "v") {
                // Sent as a plain count followed by the strings: "v:a,b" goes out as 2, a, b, and
                // an empty list as 0 alone.
                std::vector<string> names;
                for (const std::string& one : commaList(v)) names.emplace_back(one.c_str());
                int n = static_cast<int>(names.size());
                ok = stream->route(n);
                for (string& x : names) ok = ok && stream->route(x);
            } else if (kind == "vi") {
                Vector<int> numbers;
                for (const std::string& one : commaList(v)) numbers.insert(std::atoi(one.c_str()));
                ok = stream->route(numbers);
            } else if (kind == "es") {
                StringElement e(string(v.c_str()));
                ok = Element::route_encode(*stream, &e);
            } else if (kind == "ev") {
                std::vector<string> names;
                for (const std::string& one : commaList(v)) names.emplace_back(one.c_str());
                Element* a = zv::stringArray(names);
                ok = Element::route_encode(*stream, a);
                // The array is freed whether or not it was encoded. The StringElement of the "es"
                // case lives on the stack and needs no such call.
                a->deallocate();
            } else if (kind == "step") {
                Step* s = Negotiator::theNegotiator->findStep(string(v.c_str()));
                // An unknown step abandons the send with result still 0, which the client sees as
                // "failed".
                if (!s) return;
                // The step's form depends on the route flag, so the upper bits are replaced for
                // this one item while the low 24, the command number, stay. Without restoring the
                // flag, later items would be encoded under it too.
                uint32_t saved = stream->routeFlag();
                stream->setRouteFlag(0x32000000u | (saved & 0xffffffu));
                ok = Element::route_encode(*stream, s);
                stream->setRouteFlag(saved);
                // Gives back the reference that came with findStep; scaleAcrossControl releases
                // its own under the same tag.
                s->rel_ref("ControlSend");
            } else {
                string x(v.c_str());
                ok = stream->route(x);
            }
            if (!ok) return;
        }
        if (!stream->endofrecord(TRUE)) return;
        // With 0 answers the transaction is complete once the record is sent. Otherwise each int
        // asked for must arrive: if three are wanted and two come, result stays 0 although got
        // holds two.
        if (answers_ > 0) {
            stream->decode();
            if (!stream->skiprecord()) return;
            for (int i = 0; i < answers_; ++i) {
                int a = 0;
                if (!stream->route(a)) return;
                got.push_back(a);
            }
        }
        result = 1;
    }
    std::vector<int> got;

private:
    std::vector<std::string> items_;
    int answers_;
    int version_;
};

// ScaleAcrossDispatch (110): the step id, the chosen clusters (count, growth, names)
// and the step in the central manager's form; LocalResources (109): the step id, the
// granting cluster, the dispatch time and a step carrying the granted machines. Each
// reads one int answer.
class ScaleAcrossSend : public OutboundTransAction {
public:
    // Only the pointer to the step is kept and no reference is taken, so the caller must hold one
    // until the transaction has run. The public fields have to be filled in before sending.
    ScaleAcrossSend(int command, const string& id, Step* step)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), id_(id), step_(step) {
        senderType = 3;
        receiverType = 2;
    }
    void do_command() override {
        result = 0;
        string id = id_;
        int ok = stream->route(id);
        if (command == 110) {
            // Clusters a and b go out as 2, 0, a, b; the growth sent is fixed at 0.
            int n = static_cast<int>(clusters.size()), growth = 0;
            ok = ok && stream->route(n) && stream->route(growth);
            for (string& c : clusters) ok = ok && stream->route(c);
        } else {
            ok = ok && stream->route(cluster) && stream->route(dispatchTime);
        }
        uint32_t saved = stream->routeFlag();
        // The changed flag covers the step alone and is undone before the record ends, also when
        // encoding failed.
        stream->setRouteFlag(0x32000000u | static_cast<uint32_t>(command));
        ok = ok && Element::route_encode(*stream, step_);
        stream->setRouteFlag(saved);
        if (!ok || !stream->endofrecord(TRUE)) return;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(answer)) return;
        result = 1;
    }
    std::vector<string> clusters;
    string cluster;
    int dispatchTime = 0;
    int answer = 0;

private:
    string id_;
    Step* step_;
};

// Runs t on a connection of its own to host:port, then ends the connection; 1 when
// the transaction went through.
int sendOnce(OutboundTransAction& t, const std::string& host, int port) {
    // The call returns after the exchange is over, so callers can keep t on their stack and read
    // its answers straight away.
    return zv::runOnOwnConnection(t, host.c_str(), port, 20000);
}

// Splits on whitespace of any length, so a command's argument can't contain a blank and no word is
// ever empty.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::stringstream ss(line);
    std::string x;
    while (ss >> x) w.push_back(x);
    return w;
}

}  // namespace

// Tries the commands in turn. One that has the wrong number of words matches no branch, such as
// "fence" without a name; it falls through to negotiatorRemoteControl and, if that returns an
// empty text, ends as an unknown command.
string Negotiator::controlLine(const string& text) {
    std::vector<std::string> w = words(text.c_str());
    if (w.empty()) return string("error: empty command\n");
    // The reply can run over several lines, so a closing dot marks its end.
    if (w[0] == "dump") return dump() + ".\n";
    // machine [<name>]: the last machine context and adapter list of the node(s).
    if (w[0] == "machine") return negotiatorMachineText(w.size() > 1 ? w[1] : std::string()) + ".\n";
    // heartbeat [<name>]: the last heartbeat states a region manager sent (206).
    if (w[0] == "heartbeat") return negotiatorHeartbeatText(w.size() > 1 ? w[1] : std::string()) + ".\n";
    if (w[0] == "pause") {
        pauseMatching(true);
        return string("ok\n");
    }
    if (w[0] == "resume") {
        pauseMatching(false);
        return string("ok\n");
    }
    if (w[0] == "reservation") return negotiatorReservationControl(w);
    if (w[0] == "fence" && w.size() == 2) {
        fence(string(w[1].c_str()));
        return string("ok\n");
    }
    // The cycle runs in this connection's thread, and paused() isn't asked first, unlike where a
    // report or a new job triggers matching.
    if (w[0] == "match") return string("started ") + string(std::to_string(matchCycle()).c_str()) + "\n";
    // fetch <scheduler>: its job list again (SendAllJobs, then EnableNegotiatorQueue), as at a reset.
    // stall <ms>: the next job list is read after ms, over a small receive buffer.
    if (w[0] == "stall" && w.size() == 2) {
        stallNextList(std::atoi(w[1].c_str()));
        return string("ok\n");
    }
    if (w[0] == "fetch" && w.size() == 2) {
        fetchJobs(string(w[1].c_str()));
        return string("ok\n");
    }
    if (w[0] == "send" && w.size() >= 6) {
        // send <command>[@<protocol version>] <host> <port> <receiver type> <answers> [items...]
        int command = std::atoi(w[1].c_str());
        // atoi stops at the "@", so "20@200" gives command 20 and version 200. Without an "@" the
        // version is 0, and the range check below is skipped.
        size_t at = w[1].find('@');
        int version = at == std::string::npos ? 0 : std::atoi(w[1].c_str() + at + 1);
        if (at != std::string::npos && (version < zv::kMinWireVersion || version > zv::kMaxWireVersion))
            return string("error: bad send\n");
        int port = std::atoi(w[3].c_str());
        int receiver = std::atoi(w[4].c_str());
        int answers = std::atoi(w[5].c_str());
        // atoi turns a word that isn't a number into 0. That rules out such a command or port, but
        // receiver and answers accept 0.
        if (command <= 0 || port <= 0 || receiver < 0 || receiver > 15 || answers < 0 || answers > 16)
            return string("error: bad send\n");
        ControlSend t(command, receiver, std::vector<std::string>(w.begin() + 6, w.end()), answers, version);
        if (!sendOnce(t, w[2], port)) return string("failed\n");
        std::string out = "sent " + w[1];
        // Answers 1 and 7 are shown as " answers=1,7"; with none, the text ends after the command.
        for (size_t i = 0; i < t.got.size(); ++i) out += (i ? "," : " answers=") + std::to_string(t.got[i]);
        record(string(out.c_str()) + " to " + string(w[2].c_str()));
        return string((out + "\n").c_str());
    }
    if (w[0] == "scaleacross" && w.size() == 5) return scaleAcrossControl(w[1], w[2], w[3], w[4]);
    if (w[0] == "grant" && w.size() == 6) return grantControl(w[1], w[2], w[3], w[4], w[5]);
    string remote = negotiatorRemoteControl(w);
    if (remote.length()) return remote;
    return string("error: unknown command\n");
}

void negotiatorFillStep(Step* s, const std::vector<string>& machines);

string Negotiator::scaleAcrossControl(const std::string& host, const std::string& id,
                                      const std::string& clusters, const std::string& machines) {
    // The step comes with a reference, which keeps it valid while it is sent without the lock.
    Step* s = findStep(string(id.c_str()));
    if (!s) return string("error: no such step\n");
    std::vector<string> names;
    for (const std::string& m : commaList(machines)) names.emplace_back(m.c_str());
    {
        // The step's nodes and task instances over all its machines and the dispatch
        // time; the machine list itself comes from the clusters' grants.
        std::lock_guard<std::mutex> g(lock_);
        // The step is shared, so it is changed under lock_, but the block ends before sendOnce so
        // that the lock isn't held during network traffic. dropAll comes last, so the machine list
        // is empty whatever the fill put there.
        negotiatorFillStep(s, names);
        s->machineList().dropAll();
    }
    ScaleAcrossSend t(110, s->id(), s);
    for (const std::string& c : commaList(clusters)) t.clusters.emplace_back(c.c_str());
    int ok = sendOnce(t, host, scheddPort());
    std::string line = "110 ScaleAcrossDispatch " + id + " to " + host +
                       " dispatched=" + std::to_string(static_cast<unsigned>(s->dispatch_time_)) +
                       (ok ? " answer=" + std::to_string(t.answer) : std::string(" failed"));
    // Released only now because the line above still reads dispatch_time_ from the step.
    s->rel_ref("ControlSend");
    record(string(line.c_str()));
    return string((line + "\n").c_str());
}

string Negotiator::grantControl(const std::string& host, const std::string& id, const std::string& cluster,
                                const std::string& when, const std::string& machines) {
    // This step is made for the one message and isn't looked up among the negotiator's own. The
    // reference taken here is released as soon as the send is over.
    Step* s = Step::allocate();
    s->get_ref("grantControl");
    s->id(string(id.c_str()));
    s->dispatch_time_ = std::atoll(when.c_str());
    for (const std::string& m : commaList(machines))
        if (Status* st = s->addMachine(dynamic_cast<ZvMachine*>(Machine::get_machine(m.c_str()))))
            st->state(Status::PENDING);
    ScaleAcrossSend t(109, s->id(), s);
    t.cluster = string(cluster.c_str());
    // The message's own time field is an int taken from the same word as the step's time, so the
    // two agree while the value fits in 32 bits.
    t.dispatchTime = static_cast<int>(std::atoll(when.c_str()));
    int ok = sendOnce(t, host, scheddPort());
    s->rel_ref("grantControl");
    std::string line = "109 LocalResources " + id + " cluster=" + cluster + " to " + host +
                       (ok ? " answer=" + std::to_string(t.answer) : std::string(" failed"));
    record(string(line.c_str()));
    return string((line + "\n").c_str());
}

void Negotiator::serveControl(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the client has no say in them. If they can't be
    // obtained, the connection is refused just as for a user other than root.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
        const char* no = "error: root only\n";
        ssize_t n = ::write(fd, no, std::strlen(no));
        (void)n;
        ::close(fd);
        return;
    }
    std::string buf;
    char chunk[4096];
    // One read may bring part of a line or several lines, so input collects in buf. "pau" followed
    // by "se\nmatch\n" runs pause and then match. Text without a final newline is never run.
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // Finished lines are erased on each pass, so only an unfinished one can make buf grow this
        // far. Past 1048576 bytes the connection is closed, before anything in the latest chunk is
        // run.
        if (buf.size() > (1u << 20)) break;
        size_t eol;
        while ((eol = buf.find('\n')) != std::string::npos) {
            string reply = controlLine(string(buf.substr(0, eol).c_str()));
            buf.erase(0, eol + 1);
            const char* p = reply.c_str();
            size_t left = static_cast<size_t>(reply.length());
            // write may accept only part of the reply, so the rest is offered again. An error ends
            // this reply alone; lines already in buf are still run, and the next read shows
            // whether the client has gone.
            while (left > 0) {
                ssize_t w = ::write(fd, p, left);
                if (w <= 0) break;
                p += w;
                left -= static_cast<size_t>(w);
            }
        }
    }
    ::close(fd);
}

int Negotiator::openControl() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because strcpy also needs room for the closing
    // zero: with 108 bytes, 107 characters is the longest path that fits.
    if (fd < 0 || control_path_.length() >= static_cast<int>(sizeof un.sun_path)) {
        dprintfx(D_ALWAYS, "%s: Cannot open the control socket %s.\n", myName(), control_path_.c_str());
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // The path is unlinked before bind because a socket file left from an earlier run would make
    // bind fail.
    std::strcpy(un.sun_path, control_path_.c_str());
    ::unlink(un.sun_path);
    // The mask makes bind create the socket file without access for group or others, so there is
    // no gap before chmod sets the mode. It holds for the whole process, other threads included,
    // and is therefore put back directly after bind.
    mode_t old = ::umask(077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    ::umask(old);
    if (rc != 0 || ::chmod(un.sun_path, 0600) != 0 || ::listen(fd, 8) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the control socket %s: %s\n", myName(), control_path_.c_str(),
                 std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // Stored only once the socket is listening; the failure paths close fd and leave control_fd_
    // as it was.
    control_fd_ = fd;
    return 0;
}

void Negotiator::controlLoop() {
    // stopping_ is checked only between calls to accept4, so setting it doesn't wake a waiting
    // one. An interrupted call comes back to this check, and any other error ends the loop.
    while (!stopping_) {
        int c = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A thread per connection keeps a slow client or a long send from holding up the next
        // accept. It is detached and uses this, so the Negotiator must outlive each connection;
        // serveControl closes c.
        std::thread([this, c] { serveControl(c); }).detach();
    }
}
