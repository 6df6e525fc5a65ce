// Shared test helpers: temporary directories, polling, free loopback ports.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zvtest {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls cond every few milliseconds until it holds or the timeout passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback TCP/UDP port that was free a moment ago.
int freePort();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace zvtest
