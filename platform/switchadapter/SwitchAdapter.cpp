// The switch adapter stand-in over its directory.
#include "SwitchAdapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {
std::mutex g_lock;
std::map<std::string, std::shared_ptr<ZvSwitchAdapter>> g_adapters;
SwitchAdapterLayer::Hook g_failure, g_recovery;

// Follows symbolic links, since it uses stat and not lstat; a missing path counts as no directory.
bool isDirectory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adapter names are single path components.
bool plainName(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

class DirectoryLayer : public SwitchAdapterLayer {
public:
    // The directory is checked on each call, but an entry in g_adapters is not dropped when its
    // directory goes away. An adapter whose directory vanishes and returns is the same object
    // again, with its bad list intact.
    std::shared_ptr<SwitchAdapter> find(const std::string& name) override {
        if (!plainName(name) || !isDirectory(ZvSwitchAdapter::root() + "/" + name)) return nullptr;
        // Held over lookup and creation together, so two threads asking for a new name get one
        // object. operator[] inserts a null pointer for an unseen name, which the next line fills.
        std::lock_guard<std::mutex> g(g_lock);
        auto& a = g_adapters[name];
        if (!a) a = std::make_shared<ZvSwitchAdapter>(name);
        return a;
    }
    void setHooks(Hook failure, Hook recovery) override {
        std::lock_guard<std::mutex> g(g_lock);
        g_failure = std::move(failure);
        g_recovery = std::move(recovery);
    }
};
}  // namespace

SwitchAdapterLayer* zv_switch_adapter_layer() {
    static DirectoryLayer layer;
    return &layer;
}

// Reads the environment anew each time; a variable set to the empty string counts as unset.
std::string ZvSwitchAdapter::root() {
    const char* r = std::getenv("ZV_SWITCH_ROOT");
    return std::string(r && *r ? r : "/var/run/zorv/switch");
}

bool ZvSwitchAdapter::isCurrent() const { return isDirectory(root() + "/" + name_); }

int ZvSwitchAdapter::tableOperation(const std::string& op, const std::string& stepId,
                                    const std::string& label, const std::vector<int>& windows,
                                    std::string& msg) {
    // Keeps lines of concurrent operations on this object from mixing in the calls file.
    std::lock_guard<std::mutex> g(m_);
    std::string dir = root() + "/" + name_;
    {
        std::ofstream calls(dir + "/calls", std::ios::app);
        calls << op << " " << stepId << " " << label << " ";
        for (size_t i = 0; i < windows.size(); ++i) calls << (i ? "," : "") << windows[i];
        calls << "\n";
    }
    // The call is recorded before this test, so failing operations are logged too. msg is left
    // untouched on success.
    std::ifstream fail(dir + "/fail." + op);
    if (!fail) return 0;
    std::getline(fail, msg);
    if (msg.empty()) msg = op + " failed";
    return 1;
}

// Callers hold m_. A window without a file reads as an empty state, so it counts as cleanable and
// its file is created.
bool ZvSwitchAdapter::clean(int window) {
    std::string file = root() + "/" + name_ + "/window." + std::to_string(window);
    std::string state;
    {
        std::ifstream in(file);
        std::getline(in, state);
    }
    if (state.rfind("stuck", 0) == 0) return false;
    std::ofstream(file) << "clean\n";
    return true;
}

// Written whole and renamed into place: a reader never sees half a list.
void ZvSwitchAdapter::writeBadList() {
    std::string file = root() + "/" + name_ + "/bad";
    {
        std::ofstream out(file + ".new");
        for (int w : bad_) out << w << "\n";
    }
    // The inner block has closed the stream by now, so the new file is fully flushed before it
    // takes the old one's place.
    std::rename((file + ".new").c_str(), file.c_str());
}

int ZvSwitchAdapter::failedWindows(const std::vector<int>& windows, std::string& msg) {
    bool failed;
    {
        std::lock_guard<std::mutex> g(m_);
        std::string text;
        for (int w : windows) {
            if (clean(w)) {
                bad_.erase(std::remove(bad_.begin(), bad_.end(), w), bad_.end());
                continue;
            }
            if (std::find(bad_.begin(), bad_.end(), w) == bad_.end()) bad_.push_back(w);
            text += " " + std::to_string(w);
        }
        writeBadList();
        failed = !bad_.empty();
        msg = failed ? "windows that cannot be cleaned:" + text : "";
    }
    SwitchAdapterLayer::Hook hook;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // The hook is copied under g_lock and called with neither lock held. The mutexes are not
        // recursive, so a hook calling badWindows() or setHooks() under them would deadlock.
        hook = g_failure;
    }
    if (failed && hook) hook(shared_from_this());
    return failed ? 1 : 0;
}

// Returns 1 only when this call empties a list that had entries. With bad windows 2 and 5 and only
// 2 freed, the list becomes 5 and the result is 0; once 5 is freed, the next call runs the
// recovery hook and returns 1, and a further call returns 0.
int ZvSwitchAdapter::restoreWindows() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (bad_.empty()) return 0;
        std::vector<int> left;
        for (int w : bad_)
            if (!clean(w)) left.push_back(w);
        bad_ = left;
        writeBadList();
        if (!bad_.empty()) return 0;
    }
    SwitchAdapterLayer::Hook hook;
    {
        std::lock_guard<std::mutex> g(g_lock);
        hook = g_recovery;
    }
    if (hook) hook(shared_from_this());
    return 1;
}

void ZvSwitchAdapter::resetBadWindows() {
    std::lock_guard<std::mutex> g(m_);
    bad_.clear();
    writeBadList();
}

std::vector<int> ZvSwitchAdapter::badWindows() const {
    std::lock_guard<std::mutex> g(m_);
    return bad_;
}
