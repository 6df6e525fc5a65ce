// Replays the checked-in list encodings through the fuzz entry: every prefix and
// every single-byte change of each, under the sanitizers of the build.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz_lists.cpp"
#include "list_bytes.h"

TEST(ListsFuzzCorpus, TruncatedAndMutatedGoldenBytes) {
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(std::string(ZV_SOURCE_DIR) + "/tests/lib/golden")) {
        std::string name = e.path().stem().string();
        if (name.rfind("clist_", 0) != 0 && name.rfind("alist_", 0) != 0) continue;
        ++files;
        lt::Bytes b = lt::readGolden(name);
        ASSERT_FALSE(b.empty()) << name;
        const int live = lt::g_live;
        auto feed = [&](const lt::Bytes& v) {
            zv_fuzz_decode_lists(reinterpret_cast<const uint8_t*>(v.data()), v.size());
            ASSERT_EQ(lt::g_live, live) << name;
        };
        testing::internal::CaptureStderr();  // the decoders log what they reject
        for (size_t n = 0; n <= b.size(); ++n) feed(lt::Bytes(b.begin(), b.begin() + n));
        for (size_t i = 0; i < b.size(); ++i) {
            for (unsigned char x : {0x01, 0x80, 0xff}) {
                lt::Bytes m = b;
                m[i] = static_cast<char>(m[i] ^ x);
                feed(m);
            }
        }
        testing::internal::GetCapturedStderr();
    }
    EXPECT_GE(files, 11);
}
