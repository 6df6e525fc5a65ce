// MachineRouter: the machines an event or a machine query carries. Collected by name
// (addHost) or all at once (selectAll with a filter); routed as an XDR int count,
// then per machine its name (string) and its machine context as one routed element,
// encoded under the machine's read lock (contextReadLock). Decoding keeps the names
// and each context as a generic record (RoutedRecord), whatever the sender's classes.
// Not thread-safe: one owner fills it; encoding only reads it.
#pragma once

#include <functional>
#include <vector>

#include "base/zvstring.h"
#include "net/MachineGroup.h"

class Machine;
class ZvStream;

class MachineRouter {
public:
    MachineRouter() = default;
    MachineRouter(const MachineRouter&) = delete;
    MachineRouter& operator=(const MachineRouter&) = delete;

    // Adds a machine of the registry (machines are never unregistered, so the router
    // keeps the pointer without a reference). A machine added twice travels once.
    void addHost(Machine* m);
    // Every registered machine at encoding time that the filter accepts (none: all).
    void selectAll(std::function<bool(Machine*)> filter = nullptr);
    bool selectsAll() const { return all_; }
    int number() const { return static_cast<int>(all_ ? 0 : machines_.size()); }

    // Encode: count, then name and element per machine. Decode: names and records.
    int route(ZvStream& s);
    // Alias used by the machine query.
    int route_machines(ZvStream& s) { return route(s); }

    // After decoding (or the added machines' names after addHost).
    std::vector<string> names() const;
    std::vector<zv::RoutedRecord>& records() { return records_; }

private:
    std::vector<Machine*> collect() const;
    std::vector<Machine*> machines_;
    bool all_ = false;
    std::function<bool(Machine*)> filter_;
    std::vector<string> names_;
    std::vector<zv::RoutedRecord> records_;
};
