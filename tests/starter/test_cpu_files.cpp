// The CPU data of a checkpoint image as the starter reads and rewrites it: mask
// texts, the task map, the CPU file (read, written back, malformed lines) and the
// mask of one task placed through the task map.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CpuFiles.h"
#include "testsupport.h"

namespace zvtest {
namespace {

// Builds a set of n flags with the listed CPUs on. Each listed number must lie in 0 to n-1, as
// operator[] on the vector checks no bounds.
std::vector<bool> cpus(size_t n, std::initializer_list<int> on) {
    std::vector<bool> v(n, false);
    for (int c : on) v[static_cast<size_t>(c)] = true;
    return v;
}

// A mask text is a blank and 16 hex digits per word, with CPU 0 as the high bit of the first
// digit. CPUs 0 and 5 of 8 give the bits 1000 0100, so "84", then 14 zeros to fill the word and a
// second word of zeros.
TEST(CpuFiles, MaskTextsOfCpuSets) {
    const std::string z16(16, '0');
    struct Case {
        const char* name;
        std::vector<bool> set;
        // A minimum, not a limit: 128 CPUs with words = 1 still give two groups, while a set that
        // needs fewer groups is filled up with zero groups.
        int words;
        std::string text;
    } cases[] = {
        {"8 CPUs, 0 and 5, 2 words", cpus(8, {0, 5}), 2, " 84" + std::string(14, '0') + " " + z16},
        {"128 CPUs, 64 alone, 1 word: never shortened", cpus(128, {64}), 1,
         " " + z16 + " 8" + std::string(15, '0')},
        {"a partial last digit counts the missing CPUs as 0", cpus(6, {4, 5}), 1,
         " 0c" + std::string(14, '0')},
        {"every CPU of 64", std::vector<bool>(64, true), 1, " " + std::string(16, 'f')},
        {"no CPUs: the word count of zeros", {}, 2, " " + z16 + " " + z16},
        {"CPU 63 is the last digit's low bit", cpus(64, {63}), 1, " " + std::string(15, '0') + "1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(CpuBit_to_MetaCpuBit(c.set, c.words).c_str()), c.text) << c.name;
}

class CpuFileDir : public ::testing::Test {
protected:
    // Returns the path so that a call can stand as an argument. The case loops reuse one name, so
    // each case relies on its text replacing the previous one.
    std::string write(const std::string& name, const std::string& text) {
        std::string p = tmp.file(name);
        writeFile(p, text);
        return p;
    }
    TempDir tmp;
};

// The codes tell the failures apart: -1 for fewer than two newlines, 2 for lines that are there
// but do not parse or differ in length, 1 for a file that cannot be opened. "3\n4 5\n40 50" has
// its two newlines and is read, though nothing ends its third line.
TEST_F(CpuFileDir, TaskMapsAreReadOrRefused) {
    struct Case {
        const char* name;
        std::string text;
        int rc;
        int image;
        std::vector<int> tasks, images;
    } cases[] = {
        {"three lines", " 7 \n0 1 2\n10 11 12\n", 0, 7, {0, 1, 2}, {10, 11, 12}},
        {"the third line ends at the end of the file", "3\n4 5\n40 50", 0, 3, {4, 5}, {40, 50}},
        {"only one newline", "3\n4 5", -1, 0, {}, {}},
        {"no newline", "3", -1, 0, {}, {}},
        {"a short third line", "3\n4 5\n40\n", 2, 0, {}, {}},
        {"a word that is not a number", "3\n4 x\n40 50\n", 2, 0, {}, {}},
        {"an image number that is not one", "three\n4\n40\n", 2, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int image = 0;
        std::vector<int> tasks, images;
        ASSERT_EQ(Read_TaskMapFile(write("map", c.text).c_str(), image, tasks, images, "test"), c.rc);
        // The image and lists given for a refused case are only fillers; what the reader leaves in
        // its outputs then is not checked.
        if (c.rc != 0) continue;
        EXPECT_EQ(image, c.image);
        EXPECT_EQ(tasks, c.tasks);
        EXPECT_EQ(images, c.images);
    }
    int image = 0;
    std::vector<int> tasks, images;
    EXPECT_EQ(Read_TaskMapFile(tmp.file("none").c_str(), image, tasks, images, "test"), 1) << "cannot open";
}

// A line holds an id, a word count and that many groups of 16 lower-case hex digits. Unchanged
// refers to the values read, not the bytes: extra blanks or a lost last line do not come back.
TEST_F(CpuFileDir, CpuFilesAreReadAndWrittenBackUnchanged) {
    // Each mask keeps its leading blank, so it can follow the word count directly; the case that
    // supplies its own blanks strips it with substr(1).
    const std::string m1 = " 8400000000000000 0000000000000000", m2 = " 0000000000000001";
    struct Case {
        const char* name;
        std::string text;
        int rc;
        std::vector<int> ids;
    } cases[] = {
        {"two lines", "10 2" + m1 + "\n11 1" + m2 + "\n", 0, {10, 11}},
        {"blanks between columns and around a line", "  10   2  " + m1.substr(1) + "  \n", 0, {10}},
        {"a long last line without a newline is a line", "10 2" + m1 + "\n11 1" + m2, 0, {10, 11}},
        {"a short last line without a newline is lost", "10 2" + m1 + "\n11 1 0000", 0, {10}},
        {"a file that begins with a newline holds nothing", "\n10 2" + m1 + "\n", 0, {}},
        {"an empty line inside is skipped", "10 2" + m1 + "\n\n11 1" + m2 + "\n", 0, {10, 11}},
        {"a line without a mask", "10 2\n", 2, {}},
        {"a mask group of 15 digits", "10 1 000000000000000\n", 2, {}},
        {"fewer groups than words", "10 2" + m2 + "\n", 2, {}},
        {"upper-case digits", "10 1 8400000000000ABC\n", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> ids, words;
        std::vector<string> masks;
        std::string path = write("cpu", c.text);
        ASSERT_EQ(Read_CpuFile(path.c_str(), ids, words, masks, "test"), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(ids, c.ids);
        // Written back, the file reads the same.
        ASSERT_EQ(Write_CpuFile(path.c_str(), ids, words, masks, "test"), 0);
        // Fresh vectors, so that the second read is compared with the first and not with itself.
        // The file that begins with a newline takes this path too, with empty lists.
        std::vector<int> ids2, words2;
        std::vector<string> masks2;
        ASSERT_EQ(Read_CpuFile(path.c_str(), ids2, words2, masks2, "test"), 0);
        EXPECT_EQ(ids2, ids);
        EXPECT_EQ(words2, words);
        // Must hold before the loop, which indexes both vectors by the size of the first.
        ASSERT_EQ(masks2.size(), masks.size());
        for (size_t i = 0; i < masks.size(); ++i) EXPECT_STREQ(masks2[i].c_str(), masks[i].c_str());
    }
}

TEST_F(CpuFileDir, WritingTruncatesAndNeverCreatesOrFollowsALink) {
    std::vector<int> ids = {1}, words = {1};
    std::vector<string> masks = {string(" 8000000000000000")};
    // An old, longer file leaves nothing of itself behind.
    std::string path = write("cpu", "1 2 0000000000000000 0000000000000000\n2 1 0000000000000000\n");
    ASSERT_EQ(Write_CpuFile(path.c_str(), ids, words, masks, "test"), 0);
    // The 59 bytes of the old file give way to 21. The blank after the word count comes from the
    // mask itself.
    EXPECT_EQ(readFile(path), "1 1 8000000000000000\n");
    EXPECT_EQ(Write_CpuFile(tmp.file("missing").c_str(), ids, words, masks, "test"), 1);
    EXPECT_NE(::access(tmp.file("missing").c_str(), F_OK), 0);
    std::string target = write("target", "kept\n");
    ASSERT_EQ(::symlink(target.c_str(), tmp.file("link").c_str()), 0);
    EXPECT_EQ(Write_CpuFile(tmp.file("link").c_str(), ids, words, masks, "test"), 1);
    // The return code alone would not show this: the target must not have been truncated through
    // the link either.
    EXPECT_EQ(readFile(target), "kept\n");
}

// The lookup takes two steps, task to image and image to entry, and returns the entry's index.
// Task 0 has image 20, which is ids[1], so the result is 1; words[1] = 2 gives two groups, and CPU
// 1 sets the bits 0100, so "4".
TEST(CpuFiles, OneTasksMaskGoesToTheEntryOfItsImage) {
    std::vector<int> tasks = {0, 1, 2}, images = {20, 21, 22};
    std::vector<int> ids = {22, 20}, words = {1, 2};
    const string z(" 0000000000000000");
    std::vector<string> masks = {z, z + z};
    EXPECT_EQ(TwistCpuForSingleTask(0, cpus(8, {1}), tasks, images, ids, words, masks), 1);
    EXPECT_STREQ(masks[1].c_str(), " 4000000000000000 0000000000000000");
    EXPECT_STREQ(masks[0].c_str(), z.c_str());
    // Task 2 leads to image 22 at ids[0], although it is the last task: the order of the map does
    // not matter. CPU 7 is the low bit of the second digit, hence "01".
    EXPECT_EQ(TwistCpuForSingleTask(2, cpus(8, {7}), tasks, images, ids, words, masks), 0);
    EXPECT_STREQ(masks[0].c_str(), " 0100000000000000");
    // A task or image the files do not know leaves every entry as read.
    EXPECT_EQ(TwistCpuForSingleTask(9, cpus(8, {0}), tasks, images, ids, words, masks), -1);
    // Here the second step fails: task 1 is in the map, but its image 21 has no entry in ids.
    EXPECT_EQ(TwistCpuForSingleTask(1, cpus(8, {0}), tasks, images, ids, words, masks), -1);
    EXPECT_STREQ(masks[0].c_str(), " 0100000000000000");
}

}  // namespace
}  // namespace zvtest
