// The node daemon's view of the switch adapters of its node: an adapter layer finds
// the adapter of a name and cleans its windows; the daemon installs two hooks, failure
// (an adapter left with a bad window by a failed-window report) and recovery (its
// last bad window cleaned again). The layer is a module loaded once by path; without
// one the node has no switch adapters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class SwitchAdapter {
public:
    virtual ~SwitchAdapter() = default;
    virtual const std::string& adapterName() const = 0;
    // Each window of a report cleaned; a stuck one stays bad and the adapter counts
    // as failed (the failure hook runs). msg tells what happened. 1 when it failed.
    virtual int failedWindows(const std::vector<int>& windows, std::string& msg) = 0;
    // The bad windows cleaned again; once none is left the recovery hook runs. 1 when
    // the adapter recovered.
    virtual int restoreWindows() = 0;
    // Forgets the bad windows (an adapter no longer configured).
    virtual void resetBadWindows() = 0;
    // The adapter is still there.
    virtual bool isCurrent() const = 0;
    // An operation on a step's network table: "load", "unload", "free", "consume",
    // "preempt", "enable", "disable", "checkdisable", with the table's windows on
    // this adapter. 0 success; nonzero a failure, the reason in msg.
    virtual int tableOperation(const std::string& op, const std::string& stepId, const std::string& label,
                               const std::vector<int>& windows, std::string& msg) {
        (void)op;
        (void)stepId;
        (void)label;
        (void)windows;
        (void)msg;
        return 0;
    }
};

class SwitchAdapterLayer {
public:
    using Hook = std::function<void(const std::shared_ptr<SwitchAdapter>&)>;
    virtual ~SwitchAdapterLayer() = default;
    // The switch adapter of that name, or null when it is not one.
    virtual std::shared_ptr<SwitchAdapter> find(const std::string& name) = 0;
    virtual void setHooks(Hook failure, Hook recovery) = 0;

    // The layer of the module at path (its entry point kEntry), or null when it
    // cannot be loaded (logged). The module stays loaded for the life of the program.
    static SwitchAdapterLayer* load(const char* path);
    static constexpr const char* kEntry = "zv_switch_adapter_layer";
};
