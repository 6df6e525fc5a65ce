/*
 * Reads a task map and a CPU data file, replaces the CPU mask that belongs to one task, and writes
 * the CPU data back. The task map pairs task ids with image ids; TwistCpuForSingleTask uses the
 * pair to find the row of the CPU data and fills it through CpuBit_to_MetaCpuBit. The CPU data
 * travels as three parallel lists (ids, word counts, masks), so an index must mean the same row in
 * all of them.
 */
#include "CpuFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/dprintf.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string strip(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The whole file in blocks of up to 1023 bytes; false when it cannot be opened.
bool readWhole(const char* path, std::string& out, const char* who) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s cannot open checkpoint control file, %s, errno = %d [%s].\n", who, path, e,
                 std::strerror(e));
        return false;
    }
    char buf[1023];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// A whole decimal number (an optional sign, digits only).
bool number(const std::string& t, int& v) {
    if (t.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it, so an old value would
    // reject a good number. The range test then keeps the result within int where long is wider;
    // -2147483648 is refused as well.
    errno = 0;
    long x = std::strtol(t.c_str(), &end, 10);
    if (errno || *end || x < -2147483647L || x > 2147483647L) return false;
    v = static_cast<int>(x);
    return true;
}

// Blank-separated numbers of a stripped line; false on a word that is not one.
bool numbers(const std::string& line, std::vector<int>& out) {
    size_t p = 0;
    while (p < line.size()) {
        size_t q = line.find(' ', p);
        if (q == std::string::npos) q = line.size();
        // Two blanks in a row give an empty word, which is skipped: "3  7" yields 3 and 7.
        if (q > p) {
            int v = 0;
            if (!number(line.substr(p, q - p), v)) return false;
            out.push_back(v);
        }
        p = q + 1;
    }
    return true;
}

// " g1 g2 ...": groups of 16 lower-case hexadecimal digits, each after one blank,
// at least as many as the word count.
bool maskWellFormed(const std::string& m, int words) {
    // One group is 17 characters, the blank and 16 digits. A mask of 34 characters has two groups,
    // which is enough for 1 or 2 words but not for 3.
    if (m.empty() || m.size() % 17 != 0 || words < 1) return false;
    for (size_t g = 0; g < m.size(); g += 17) {
        if (m[g] != ' ') return false;
        for (size_t i = g + 1; i < g + 17; ++i)
            if (!std::strchr("0123456789abcdef", m[i])) return false;
    }
    return static_cast<int>(m.size() / 17) >= words;
}

void malformed(const char* who, const char* path, const std::string& line) {
    dprintfx(D_ALWAYS, "%s The CPU data file %s has a malformed line: \"%s\".\n", who, path, line.c_str());
}

}  // namespace

int Read_TaskMapFile(const char* path, int& image, std::vector<int>& taskIds, std::vector<int>& imageIds,
                     const char* who) {
    std::string text;
    if (!readWhole(path, text, who)) return 1;
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    // Two newlines are enough, because the third line may end with the file.
    if (second == std::string::npos) {
        dprintfx(D_ALWAYS, "Error reading task map file %s, the task map file should have at least 3 lines\n",
                 path);
        return -1;
    }
    size_t third = text.find('\n', second + 1);
    std::string l1 = strip(text.substr(0, first));
    std::string l2 = strip(text.substr(first + 1, second - first - 1));
    std::string l3 =
        strip(text.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1));
    taskIds.clear();
    imageIds.clear();
    // The lists are matched by position, so they must be equally long and not empty. Lines "0", "4
    // 5" and "1 2" give image 0, task 4 with image id 1 and task 5 with image id 2. After a
    // failure the outputs may be partly filled.
    if (!number(l1, image) || !numbers(l2, taskIds) || !numbers(l3, imageIds) || taskIds.empty() ||
        taskIds.size() != imageIds.size()) {
        malformed(who, path, !number(l1, image) ? l1 : l2 + " / " + l3);
        return CPUFILE_MALFORMED;
    }
    return 0;
}

int Read_CpuFile(const char* path, std::vector<int>& ids, std::vector<int>& words, std::vector<string>& masks,
                 const char* who) {
    std::string text;
    if (!readWhole(path, text, who)) return -1;
    ids.clear();
    words.clear();
    masks.clear();
    // A file that starts with a newline counts as having no rows: the lists stay empty and the
    // result is 0, as for an empty file.
    if (!text.empty() && text[0] == '\n') return 0;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        // The shortest valid line has 20 characters: a one-digit id, a blank, a one-digit word
        // count, a blank and 16 digits. The limit of 19 below follows from this.
        std::string line = strip(text.substr(p, nl == std::string::npos ? std::string::npos : nl - p));
        p = nl == std::string::npos ? text.size() : nl + 1;
        // Text after the last newline is a line only when it is long enough to be one.
        if (nl == std::string::npos && line.size() <= 19) break;
        if (line.empty()) continue;
        // Marks the ends and starts of the three fields. A missing field passes npos on to d, so
        // one test of d covers them all. In "3 1 f000000000000000" a to d are 1, 2, 3 and 4.
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find_first_not_of(' ', a);
        size_t c = b == std::string::npos ? b : line.find(' ', b);
        size_t d = c == std::string::npos ? c : line.find_first_not_of(' ', c);
        int id = 0, w = 0;
        if (d == std::string::npos || !number(line.substr(0, a), id) || !number(line.substr(b, c - b), w) ||
            !maskWellFormed(" " + line.substr(d), w)) {
            malformed(who, path, line);
            return CPUFILE_MALFORMED;
        }
        ids.push_back(id);
        words.push_back(w);
        // The mask is stored with its leading blank, which Write_CpuFile needs as the separator
        // after the word count.
        masks.push_back(string((" " + line.substr(d)).c_str()));
    }
    return 0;
}

int Write_CpuFile(const char* path, const std::vector<int>& ids, const std::vector<int>& words,
                  const std::vector<string>& masks, const char* who) {
    // There is no O_CREAT, so the file must already exist; opening it empties it.
    int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s cannot open checkpoint control file, %s, errno = %d [%s].\n", who, path, e,
                 std::strerror(e));
        return 1;
    }
    std::string text;
    for (size_t i = 0; i < ids.size() && i < words.size() && i < masks.size(); ++i)
        text += std::to_string(ids[i]) + " " + std::to_string(words[i]) + masks[i].c_str() + "\n";
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fd);
    return off == text.size() ? 0 : 1;
}

string CpuBit_to_MetaCpuBit(const std::vector<bool>& cpus, int words) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    size_t n = cpus.size();
    // CPUs past the end of the list read as 0, which lets the last digit be formed from fewer than
    // four.
    auto bit = [&](size_t c) { return c < n && cpus[c] ? 1 : 0; };
    size_t groupDigits = 0;
    int groups = 0;
    for (size_t c = 0; c < n; c += 4) {
        if (c % 64 == 0) {
            out += ' ';
            ++groups;
            groupDigits = 0;
        }
        // The lowest CPU number of each four is the highest bit: CPUs 0 and 3 give 8 + 1, the
        // digit 9.
        out += digits[8 * bit(c) + 4 * bit(c + 1) + 2 * bit(c + 2) + bit(c + 3)];
        ++groupDigits;
    }
    // Fills the last group to 16 digits: 6 CPUs make 2 digits, so 14 zeros follow.
    if (groups > 0)
        while (groupDigits++ < 16) out += '0';
    // Adds zero groups up to the word count. With no CPUs and 2 words the mask is two zero groups;
    // groups beyond the count are kept.
    for (; groups < words; ++groups) out += " 0000000000000000";
    return string(out.c_str());
}

// Goes from the task to its image id and from there to the row, taking the first match each time.
// With tasks 4 and 5, image ids 1 and 2, and rows for ids 2 and 1, task 5 leads to image id 2 and
// row 0. Returns the row changed, or -1 with the masks untouched.
int TwistCpuForSingleTask(int taskId, const std::vector<bool>& cpus, const std::vector<int>& taskIds,
                          const std::vector<int>& imageIds, const std::vector<int>& ids,
                          const std::vector<int>& words, std::vector<string>& masks) {
    size_t k = 0;
    while (k < taskIds.size() && taskIds[k] != taskId) ++k;
    if (k >= taskIds.size() || k >= imageIds.size()) return -1;
    size_t index = 0;
    while (index < ids.size() && ids[index] != imageIds[k]) ++index;
    if (index >= ids.size() || index >= words.size() || index >= masks.size()) return -1;
    masks[index] = CpuBit_to_MetaCpuBit(cpus, words[index]);
    return static_cast<int>(index);
}
