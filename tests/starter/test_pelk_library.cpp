// The checkpoint component's library as the starter loads it: the halt entry of
// the stand-in, a missing library (2512-027) and one without pelk_checkpoint
// (2512-713 naming it, although only pelk_halt is called).
#include <gtest/gtest.h>

#include "PelkLibrary.h"
#include "base/zverror.h"

namespace {

const std::string kDir = std::string(ZV_BUILD_DIR) + "/platform/ckpt/";

// The error text of a load, or "" when it loaded.
std::string loadError(const std::string& path) {
    std::string text;
    try {
        pelk::loadLibrary(string("Zorv_starter"), string(path.c_str()));
    } catch (ZvError& e) {
        text = e.text().c_str();
    }
    return text;
}

TEST(PelkLibrary, LoadsHaltsAndRefusesWhatDoesNotFit) {
    ASSERT_EQ(loadError(kDir + "libpelk.so"), "");
    PelkStatus* s = pelk::halt("west.12.0");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->status, "halted");
    EXPECT_STREQ(s->detail, "west.12.0");
    pelk::closeLibrary();
    EXPECT_EQ(pelk::halt("west.12.0"), nullptr) << "closed";

    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {kDir + "libpelk_nockpt.so", "2512-713 Dynamic symbol pelk_checkpoint not found in library "},
        {kDir + "libpelk_missing.so", "2512-027 Dynamic load of "},
    };
    for (const Case& c : cases) {
        std::string text = loadError(c.path);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_NE(text.find(c.path), std::string::npos) << text;
        pelk::closeLibrary();
    }
}

}  // namespace
