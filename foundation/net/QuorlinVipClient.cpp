// Client of a virtual-address server: one TCP connection per request, one line out,
// one line back, within timeoutMs.
#include "net/QuorlinVipClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "base/zverror.h"

// Each request loads this once at its start, so a new value applies to later requests and not to
// one already running.
std::atomic<int> QuorlinVipClient::timeoutMs{10000};

namespace {

// Guards the registry map and firstConfigured, which configure() replaces together.
std::mutex registryLock;
std::map<std::string, QuorlinVipClient*>& registry() {
    static std::map<std::string, QuorlinVipClient*> r;
    return r;
}
std::string firstConfigured;

// The steady clock keeps deadlines right when the system's wall clock is changed.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for events on fd until the deadline; false on time-out or error.
bool waitFor(int fd, short events, long long deadline) {
    // The time left is worked out again in each round. With 10000 ms to go and a signal after
    // 4000, the next poll waits 6000, not 10000.
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // poll also answers above 0 for a hang-up or a socket error, so true means that the next
        // socket call will tell, not that it will succeed.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Splits at white space. Runs of blanks give no empty words, and blank text gives an empty vector.
std::vector<string> words(const std::string& text) {
    std::vector<string> r;
    std::istringstream in(text);
    std::string w;
    while (in >> w) r.push_back(w.c_str());
    return r;
}

}  // namespace

// A new client has no references (refs_ is 0), so whoever creates it must call get_ref before a
// rel_ref can delete it.
QuorlinVipClient::QuorlinVipClient(const string& network, const string& host, int port,
                                   const string& serverName)
    : server_name(serverName.length() ? serverName : host), network_(network), host_(host), port_(port) {}

QuorlinVipClient::~QuorlinVipClient() = default;

int QuorlinVipClient::get_ref(const char*) { return ++refs_; }

int QuorlinVipClient::rel_ref(const char*) {
    // The count is kept in a local because the members are gone once delete has run.
    int n = --refs_;
    if (n == 0) delete this;
    return n;
}

// Runs one exchange: resolve, connect, send the line, read up to the newline, judge the first
// word. The descriptor is a plain int, so each failure after the connect closes it before
// throwing.
std::vector<string> QuorlinVipClient::request(const string& line, const char* what) {
    auto fail = [&](const char* why, int err) -> ZvError {
        return ZvError(0, 1, nullptr, "QuorlinVipClient: %s on virtual-address server %s:%d failed: %s%s%s\n",
                       what, host_.c_str(), port_, why, err ? ": " : "", err ? std::strerror(err) : "");
    };
    // One deadline is shared by the waits for connection, sending and answer. If connecting takes
    // 7 of 10 seconds, 3 are left for the rest.
    long long deadline = nowMs() + timeoutMs.load();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(port_);
    if (::getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0 || !res)
        throw fail("the server's host is unknown", 0);
    int fd = -1, err = 0;
    // The addresses are tried in turn until one connects; err keeps the reason of the latest
    // failed connect for the message.
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        int soErr = errno;
        socklen_t len = sizeof(soErr);
        // A non-blocking connect reports its end by making the socket writable, also when it
        // failed, so SO_ERROR has to be read to learn which it was.
        if (soErr == EINPROGRESS && waitFor(fd, POLLOUT, deadline) &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0)
            break;
        // Still EINPROGRESS here means the wait gave up before the connect ended, which is
        // reported as a time-out.
        err = soErr == EINPROGRESS ? ETIMEDOUT : soErr;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) throw fail("no connection", err);
    std::string out = std::string(line.c_str()) + "\n";
    size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error; without it
        // SIGPIPE could end the process. A short send is continued from the count in sent.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline)) {
                ::close(fd);
                throw fail("the request could not be sent", ETIMEDOUT);
            }
        } else {
            int e = errno;
            ::close(fd);
            throw fail("the request could not be sent", e);
        }
    }
    std::string answer;
    char buf[4096];
    while (answer.find('\n') == std::string::npos) {
        // Bounds the memory a server can make this client use when it sends no newline. The size
        // is checked before each read, so at most 65536 + 4096 bytes are held.
        if (answer.size() > 65536 || !waitFor(fd, POLLIN, deadline)) {
            ::close(fd);
            throw fail("no answer", answer.size() > 65536 ? 0 : ETIMEDOUT);
        }
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            answer.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // An orderly close sets no errno; 0 makes fail() leave out the error text.
            int e = n == 0 ? 0 : errno;
            ::close(fd);
            throw fail("the connection closed before the answer", e);
        }
    }
    ::close(fd);
    // The newline and whatever followed it are dropped.
    answer.resize(answer.find('\n'));
    if (answer.compare(0, 6, "error ") == 0)
        throw ZvError(0, 1, nullptr, "QuorlinVipClient: %s refused by virtual-address server %s:%d: %s\n",
                      what, host_.c_str(), port_, answer.c_str() + 6);
    // Accepts "ok" alone or followed by a blank, so "okay" is refused. "ok 2 a b" gives the words
    // 2, a and b; a bare "ok" gives none.
    if (answer != "ok" && answer.compare(0, 3, "ok ") != 0) throw fail("the answer does not parse", 0);
    return words(answer.substr(2));
}

void QuorlinVipClient::status(int* count, std::vector<string>* leased) {
    std::vector<string> w = request("status", "status");
    if (w.empty()) throw ZvError(0, 1, nullptr, "QuorlinVipClient: status answer without a count.\n");
    if (count) *count = std::atoi(w[0].c_str());
    // The first word is the count; the words after it are the leased addresses, appended to what
    // the caller's vector already holds.
    if (leased) leased->insert(leased->end(), w.begin() + 1, w.end());
}

void QuorlinVipClient::getVipserverNetmask(string& netmask) {
    std::vector<string> w = request("netmask", "netmask");
    if (w.size() != 1) throw ZvError(0, 1, nullptr, "QuorlinVipClient: netmask answer does not parse.\n");
    netmask = w[0];
}

namespace {
// The id travels as one word of a one-line request: a blank would split it into two words and a
// newline would end the request early.
bool validStepId(const char* id) {
    if (!id || !*id) return false;
    for (const char* p = id; *p; ++p)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) return false;
    return true;
}
}  // namespace

void QuorlinVipClient::get(int count, std::vector<string>& out, const char* stepId) {
    if (count <= 0) return;
    if (!validStepId(stepId)) throw ZvError(0, 1, nullptr, "QuorlinVipClient: get: invalid step id.\n");
    std::vector<string> w = request(("get " + std::to_string(count) + " " + stepId).c_str(), "get");
    // An answer of another length is thrown before out is touched, so the caller gets exactly
    // count addresses or none.
    if (static_cast<int>(w.size()) != count)
        throw ZvError(0, 1, nullptr, "QuorlinVipClient: get: %d addresses asked for, %d leased.\n", count,
                      static_cast<int>(w.size()));
    out.insert(out.end(), w.begin(), w.end());
}

void QuorlinVipClient::use(const std::vector<string>& addresses, const char* stepId) {
    if (!validStepId(stepId)) throw ZvError(0, 1, nullptr, "QuorlinVipClient: use: invalid step id.\n");
    std::string line = std::string("use ") + stepId;
    for (const string& a : addresses) line += " " + std::string(a.c_str());
    // The words of the answer are not needed; a refusal reaches the caller as the error request()
    // throws.
    request(line.c_str(), "use");
}

void QuorlinVipClient::release(const std::vector<string>& addresses) {
    if (addresses.empty()) return;
    std::string line = "release";
    for (const string& a : addresses) line += " " + std::string(a.c_str());
    request(line.c_str(), "release");
}

void QuorlinVipClient::configure(const string& list, string* bad) {
    std::map<std::string, QuorlinVipClient*> fresh;
    std::string first;
    std::string all = list.c_str();
    size_t at = 0;
    // A list without a further comma sets at to size + 1, which ends the loop after the last
    // entry. An empty list takes one round and yields an empty registry.
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string entry = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? all.size() + 1 : comma + 1;
        std::vector<string> w = words(entry);
        if (w.empty()) continue;
        std::string where = w.size() >= 2 ? w[1].c_str() : "";
        // The last colon separates the port, so a host that itself contains colons stays whole:
        // "::1:5000" is host "::1", port 5000.
        size_t colon = where.rfind(':');
        int port = colon == std::string::npos ? 0 : std::atoi(where.c_str() + colon + 1);
        // A network named twice keeps its first entry; the later one is reported in bad.
        if (w.size() < 2 || w.size() > 3 || colon == std::string::npos || colon == 0 || port <= 0 ||
            port > 65535 || fresh.count(w[0].c_str())) {
            if (bad) *bad += ("\"" + entry + "\"\n").c_str();
            continue;
        }
        auto* c =
            new QuorlinVipClient(w[0], where.substr(0, colon).c_str(), port, w.size() == 3 ? w[2] : string());
        c->get_ref("QuorlinVipClient::configure");
        fresh[w[0].c_str()] = c;
        if (first.empty()) first = w[0].c_str();
    }
    std::map<std::string, QuorlinVipClient*> old;
    {
        // The new map was built without the lock, so find() is held up only for the exchange.
        std::lock_guard<std::mutex> g(registryLock);
        old.swap(registry());
        registry() = std::move(fresh);
        firstConfigured = first;
    }
    // Drops the registry's references outside the lock. A client that find() handed out earlier
    // lives on until its holder releases it.
    for (auto& [name, c] : old) c->rel_ref("QuorlinVipClient::configure");
}

QuorlinVipClient* QuorlinVipClient::find(const string& network, const char* tag) {
    std::lock_guard<std::mutex> g(registryLock);
    auto it = registry().find(network.c_str());
    if (it == registry().end()) return nullptr;
    // Taken while the lock is held; otherwise configure() could release the last reference between
    // the lookup and this call. The caller must give it back with rel_ref.
    it->second->get_ref(tag);
    return it->second;
}

string QuorlinVipClient::firstNetwork() {
    std::lock_guard<std::mutex> g(registryLock);
    return firstConfigured.c_str();
}
