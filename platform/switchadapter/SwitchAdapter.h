// ZvSwitchAdapter: a stand-in for the switch adapters of a node and their windows,
// kept in a directory so that tests can set what the hardware would do. Adapter
// <name> is a switch adapter when <root>/<name> is a directory (root: the setting
// ZV_SWITCH_ROOT of the environment, "/var/run/zorv/switch" without it). Window w
// of it is stuck (cannot be cleaned) while <root>/<name>/window.<w> begins with
// "stuck"; a cleaned window's file holds "clean". The adapter's bad windows are
// listed, one number a line, in <root>/<name>/bad.
//
// The node daemon installs two hooks: failure (an adapter that has a bad window
// after a failed-window report) and recovery (its last bad window cleaned again).
// One object per adapter name for the life of the program; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/zvstring.h"

class ZvSwitchAdapter : public std::enable_shared_from_this<ZvSwitchAdapter> {
public:
    using Hook = std::function<void(const std::shared_ptr<ZvSwitchAdapter>&)>;

    // The switch adapter of that name, or null when it is not one.
    static std::shared_ptr<ZvSwitchAdapter> find(const string& name);
    static void setHooks(Hook failure, Hook recovery);
    static string root();

    const string& name() const { return name_; }
    // Failed-window handling of a report: each window is cleaned; a stuck one stays
    // bad and the adapter counts as failed (the failure hook runs). msg tells what
    // happened. 1 when the adapter failed.
    int failedWindows(const std::vector<int>& windows, string& msg);
    // Cleans the bad windows again; once none is left the recovery hook runs.
    // 1 when the adapter recovered.
    int restoreWindows();
    // Forgets the bad windows (an adapter no longer configured).
    void resetBadWindows();
    // The adapter is still there.
    bool isCurrent() const;
    std::vector<int> badWindows() const;

    explicit ZvSwitchAdapter(const string& name) : name_(name) {}

private:
    bool clean(int window);
    void writeBadList();
    string name_;
    mutable std::mutex m_;
    std::vector<int> bad_;
};
