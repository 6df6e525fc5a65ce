// The foundation's layers include downwards only: a header of a higher layer (or of a
// sibling layer) included by a lower one would bring the include cycle back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Layer of each directory, bottom up (foundation/CMakeLists.txt lists the targets).
// Directories of one rank other than 0 must not include each other.
const std::map<std::string, int> kRank = {
    {"base", 0},    {"sync", 0},   {"stream", 0}, {"route", 0}, {"containers", 0}, {"driver", 1},  {"net", 2},
    {"process", 2}, {"config", 2}, {"store", 2},  {"model", 3}, {"frame", 4},      {"command", 5},
};
// Within rank 0 the stream stands below the elements and the containers that route
// themselves over it: stream/ includes neither.
const std::map<std::string, int> kRankZeroOrder = {
    {"base", 0}, {"sync", 0}, {"stream", 1}, {"route", 2}, {"containers", 2},
};
const std::set<std::string> kContainers = {"SimpleVector.h", "Hashtable.h",      "UiList.h",
                                           "ContextList.h",  "AttributedList.h", "VectorRoute.h"};

std::string layerOf(const fs::path& rel) {
    std::string top = rel.begin()->string();
    std::string name = rel.filename().string();
    if (top == "lib") return kContainers.count(name) ? "containers" : "driver";
    return std::next(rel.begin())->string();
}

}  // namespace

TEST(FoundationLayers, IncludesGoDownwardsOnly) {
    const fs::path root = ZV_SOURCE_DIR;
    const std::regex include_re("^\\s*#\\s*include\\s+\"([^\"]+)\"");
    std::vector<std::string> upward;
    int files = 0;
    for (const char* top : {"foundation", "lib"}) {
        for (const auto& e : fs::recursive_directory_iterator(root / top)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".inl")) continue;
            const fs::path rel = fs::relative(e.path(), root);
            const std::string from = layerOf(rel);
            ASSERT_TRUE(kRank.count(from)) << rel << " is in no layer";
            ++files;
            std::ifstream in(e.path());
            std::string line;
            std::smatch m;
            while (std::getline(in, line)) {
                if (!std::regex_search(line, m, include_re)) continue;
                const std::string inc = m[1];
                fs::path target;
                if (inc.find('/') != std::string::npos && fs::exists(root / "foundation" / inc))
                    target = fs::path("foundation") / inc;
                else if (fs::exists(root / "lib" / inc))
                    target = fs::path("lib") / inc;
                else
                    continue;  // same directory, generated or outside the foundation
                const std::string to = layerOf(target);
                const int rf = kRank.at(from), rt = kRank.at(to);
                bool up = rt > rf || (rt == rf && rf != 0 && to != from) ||
                          (rt == 0 && rf == 0 && kRankZeroOrder.at(to) > kRankZeroOrder.at(from));
                if (up) upward.push_back(rel.string() + " -> " + inc);
            }
        }
    }
    EXPECT_GT(files, 50) << "the source tree was not found at " << root;
    std::string all;
    for (const auto& u : upward) all += "\n  " + u;
    EXPECT_TRUE(upward.empty()) << "includes against the layering:" << all;
}
