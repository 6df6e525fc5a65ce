// The client of one virtual-address server: the addresses a relocatable parallel
// step runs under are leased from it, claimed again at a restart and given back.
// One request per connection, a text line each way (docs/ckpt.md, "Virtual-address
// servers"). Every call throws a ZvError value on failure (no answer within the
// time-out, a refusal, an answer that does not parse). The registry maps a
// network name to its server's client; clients are reference counted and the
// registry holds one reference on each. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "base/zvstring.h"

class QuorlinVipClient {
public:
    // network: the virtual network the server serves; host and port: where it
    // listens; serverName: the text by which the server's network shows in the
    // routing table (its host when empty).
    QuorlinVipClient(const string& network, const string& host, int port, const string& serverName);
    virtual ~QuorlinVipClient();
    QuorlinVipClient(const QuorlinVipClient&) = delete;
    QuorlinVipClient& operator=(const QuorlinVipClient&) = delete;

    // References; the last release deletes.
    virtual int get_ref(const char* tag);
    virtual int rel_ref(const char* tag);

    // The number of addresses leased (count) and, when leased is not null, the
    // leased addresses; both may be null.
    void status(int* count, std::vector<string>* leased);
    void getVipserverNetmask(string& netmask);
    // count new addresses for stepId, appended to out.
    void get(int count, std::vector<string>& out, const char* stepId);
    // The recorded addresses for stepId again; an address leased to another step
    // is refused.
    void use(const std::vector<string>& addresses, const char* stepId);
    void release(const std::vector<string>& addresses);

    const string& network() const { return network_; }
    const string& host() const { return host_; }
    int port() const { return port_; }
    // Milliseconds a request may take (connection, request and answer).
    static std::atomic<int> timeoutMs;

    string server_name;

    // ---- registry of the process -------------------------------------------------
    // Replaces the registry with the servers of a list of entries, each
    // "network host:port [route-text]", separated by commas. Entries that do not
    // parse are skipped and named in bad (one line each).
    static void configure(const string& list, string* bad = nullptr);
    // The client of the server of network with a reference taken (tag), or null.
    static QuorlinVipClient* find(const string& network, const char* tag);
    // The network of the first configured server ("" when none).
    static string firstNetwork();

private:
    // Sends one line, answers the words after "ok"; throws on "error <text>" and on
    // any failure.
    std::vector<string> request(const string& line, const char* what);

    string network_, host_;
    int port_;
    std::atomic<int> refs_{0};
};
