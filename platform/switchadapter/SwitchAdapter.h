// ZvSwitchAdapter: a stand-in for the switch adapters of a node and their windows,
// kept in a directory so that tests can set what the hardware would do. Adapter
// <name> is a switch adapter when <root>/<name> is a directory (root: the setting
// ZV_SWITCH_ROOT of the environment, "/var/run/zorv/switch" without it). Window w
// of it is stuck (cannot be cleaned) while <root>/<name>/window.<w> begins with
// "stuck"; a cleaned window's file holds "clean". The adapter's bad windows are
// listed, one number a line, in <root>/<name>/bad. A table operation appends
// "<op> <step id> <label> <windows joined by ,>" to <root>/<name>/calls and fails
// with the file's first line as its reason while <root>/<name>/fail.<op> exists.
//
// The module the node daemon loads: its entry point answers the layer over these
// adapters. One object per adapter name for the life of the program; thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "startd/SwitchAdapters.h"

class ZvSwitchAdapter : public SwitchAdapter, public std::enable_shared_from_this<ZvSwitchAdapter> {
public:
    static std::string root();

    explicit ZvSwitchAdapter(const std::string& name) : name_(name) {}
    const std::string& adapterName() const override { return name_; }
    int failedWindows(const std::vector<int>& windows, std::string& msg) override;
    int restoreWindows() override;
    void resetBadWindows() override;
    bool isCurrent() const override;
    int tableOperation(const std::string& op, const std::string& stepId, const std::string& label,
                       const std::vector<int>& windows, std::string& msg) override;
    std::vector<int> badWindows() const;

private:
    bool clean(int window);
    void writeBadList();
    std::string name_;
    mutable std::mutex m_;
    std::vector<int> bad_;
};

extern "C" SwitchAdapterLayer* zv_switch_adapter_layer();
