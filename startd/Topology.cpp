// Processor topology from /sys and /proc (under the readers' root prefix).
#include "Topology.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "Smt.h"
#include "StartdMachine.h"
#include "base/dprintf.h"

namespace {

// Both directories end in a slash because entry names are appended directly; callers pass them
// through path(), which puts the root prefix in front.
const char* const kCpuDir = "/sys/devices/system/cpu/";
const char* const kNodeDir = "/sys/devices/system/node/";

// Entries of dir whose name is prefix followed only by digits, as numbers, ascending.
std::vector<int> numberedEntries(const std::string& dir, const char* prefix) {
    // A directory that cannot be opened gives an empty list, the same answer as a directory
    // without matching entries.
    std::vector<int> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        dprintfx(D_FULLDEBUG, "%s:Cannot open file %s. errno = %d.\n", "Topology", dir.c_str(), errno);
        return out;
    }
    size_t n = std::strlen(prefix);
    while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        // A name that is only the prefix is refused here, since the digit loop below would accept
        // an empty suffix. With prefix "cpu", cpu12 gives 12 while cpufreq and cpuidle drop out on
        // their letters.
        if (std::strncmp(name, prefix, n) != 0 || !name[n]) continue;
        bool digits = true;
        for (const char* p = name + n; *p; ++p)
            digits = digits && std::isdigit(static_cast<unsigned char>(*p));
        if (digits) out.push_back(std::atoi(name + n));
    }
    ::closedir(d);
    // readdir promises no order, and numaNodes numbers the nodes by their position in this list.
    std::sort(out.begin(), out.end());
    return out;
}

// The first line of a file as an integer; -1 when missing or unreadable.
int readInt(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[64] = {0};
    // v stays -1 unless strtol consumed at least one character, so an empty or textual line reads
    // like a missing file.
    int v = -1;
    if (std::fgets(line, sizeof line, f)) {
        char* end = nullptr;
        long x = std::strtol(line, &end, 10);
        if (end != line) v = static_cast<int>(x);
    }
    std::fclose(f);
    return v;
}

}  // namespace

bool Topology::online(int cpu) const {
    char p[128];
    std::snprintf(p, sizeof p, "%scpu%d/online", kCpuDir, cpu);
    int fd = ::open(path(p).c_str(), O_RDONLY | O_CLOEXEC);
    // Any other open error, such as EACCES, counts the CPU as offline.
    if (fd < 0) return errno == ENOENT;  // no online file: the CPU cannot go offline
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    ::close(fd);
    if (n != 1) {
        dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", "bool Topology::online(int)", p, errno);
        return false;
    }
    return c == '1';
}

std::vector<int> Topology::onlineCpus(int limit) const {
    std::vector<int> out;
    for (int cpu : numberedEntries(path(kCpuDir).c_str(), "cpu")) {
        char p[128];
        std::snprintf(p, sizeof p, "%scpu%d/physical_id", kCpuDir, cpu);
        int id = readInt(path(p).c_str());
        // The logical number stands in where physical_id is missing or unreadable; the online test
        // uses the logical number in either case.
        if (id < 0) id = cpu;
        if (id >= 0 && online(cpu)) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    // The cut comes after the sort, so the lowest numbers survive: 0, 1, 2, 3 with limit 2 leaves
    // 0 and 1. A limit of 0 or less keeps the whole list.
    if (limit > 0 && static_cast<int>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
    return out;
}

int Topology::numCores() const {
    DIR* d = ::opendir(path("/proc/device-tree/cpus").c_str());
    // Without the device tree the count is 0, which sends cores() to the kernel's topology files
    // and makes smtState() answer SMT_NONE.
    if (!d) return 0;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (std::strstr(e->d_name, "Talvex")) ++n;
    ::closedir(d);
    return n;
}

int Topology::numCpus() const {
    // Offline CPUs count too, so the threads per core computed from this number do not shrink when
    // threads are switched off.
    return static_cast<int>(numberedEntries(path(kCpuDir).c_str(), "cpu").size());
}

std::vector<CpuCore> Topology::cores() const {
    std::vector<CpuCore> out;
    int ncores = numCores(), ncpus = numCpus();
    if (ncores >= 1 && ncpus >= 1) {
        // With 16 CPUs and 4 cores there are 4 threads per core, and core 1 covers CPUs 4 to 7.
        int threads = ncpus / ncores;
        for (int c = 0; c < ncores; ++c) {
            CpuCore core;
            core.id = c;
            for (int t = 0; t < threads; ++t)
                if (online(c * threads + t)) core.cpus.push_back(c * threads + t);
            // A core whose threads are all offline is still listed, with no CPUs, so that id stays
            // equal to the position.
            out.push_back(core);
        }
        return out;
    }
    // No device tree: the kernel's topology files.
    std::map<std::pair<int, int>, std::vector<int>> byCore;
    for (int cpu : numberedEntries(path(kCpuDir).c_str(), "cpu")) {
        char p[160];
        std::snprintf(p, sizeof p, "%scpu%d/topology/physical_package_id", kCpuDir, cpu);
        int pkg = readInt(path(p).c_str());
        std::snprintf(p, sizeof p, "%scpu%d/topology/core_id", kCpuDir, cpu);
        int core = readInt(path(p).c_str());
        // A CPU for which either file gives no number cannot be placed in a core and is left out.
        if (pkg < 0 || core < 0) continue;
        // Core numbers can repeat from one package to the next, so the pair is the key. The entry
        // is made before the online test, which keeps a core without online CPUs in the result.
        auto& v = byCore[{pkg, core}];
        if (online(cpu)) v.push_back(cpu);
    }
    int id = 0;
    for (auto& kv : byCore) {
        CpuCore c;
        // Ids are handed out in key order: packages 0 and 1 with cores 0 and 1 each become ids 0
        // to 3.
        c.id = id++;
        c.cpus = kv.second;
        out.push_back(c);
    }
    return out;
}

int Topology::smtState() const {
    int ncores = numCores(), ncpus = numCpus();
    if (ncores < 1 || ncpus < 1 || ncores == ncpus) return StartdMachine::SMT_NONE;
    int threads = ncpus / ncores;
    // The last core that deviates decides. With 4 threads per core, one online thread gives
    // SMT_OFF and two or three give SMT_2; a core with four or none leaves the state as it was.
    int state = StartdMachine::SMT_ON;
    for (int c = 0; c < ncores; ++c) {
        int on = 0;
        for (int t = 0; t < threads; ++t) on += online(c * threads + t) ? 1 : 0;
        if (on == 1)
            state = StartdMachine::SMT_OFF;
        else if (on > 1 && on < threads)
            state = StartdMachine::SMT_2;
    }
    return state;
}

int Topology::setSmtState(char value, int state) const {
    static const char* const kFn = "int StartdLinuxPCoreManager::setSmtState(char, SmtStateType)";
    int ncores = numCores(), ncpus = numCpus();
    // With one thread per core, or counts that could not be read, there is nothing to switch, and
    // that counts as success.
    if (ncores < 1 || ncpus < 1 || ncores == ncpus) return 1;
    int threads = ncpus / ncores;
    // With 8 threads and SMT_2, keep is 4: threads 1 to 3 get value and threads 4 to 7 get '0'. In
    // any other state keep covers the whole core, so each thread written gets value.
    int keep = state == StartdMachine::SMT_2 ? threads / 2 : threads;
    int answer = 1;
    for (int c = 0; c < ncores; ++c)
        for (int t = 1; t < threads; ++t) {
            char p[128];
            std::snprintf(p, sizeof p, "%scpu%d/online", kCpuDir, c * threads + t);
            std::string file = path(p).c_str();
            int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", kFn, file.c_str(), errno);
                // The loop goes on after a failed open, so the remaining CPUs are still switched
                // although the answer is already 0.
                answer = 0;
                continue;
            }
            char ch = t < keep ? value : '0';
            if (::write(fd, &ch, 1) != 1)
                dprintfx(D_ALWAYS, "%s:Cannot write file %s. errno=%d.\n", kFn, file.c_str(), errno);
            else
                dprintfx(D_FULLDEBUG, "%s:The cpu %d state is changes to %s.\n", kFn, c * threads + t,
                         ch == '1' ? "ON" : "OFF");
            ::close(fd);
        }
    return answer;
}

std::vector<NumaNode> Topology::numaNodes(std::vector<int>* memoryless) const {
    std::vector<NumaNode> out;
    int seq = 0;
    for (int n : numberedEntries(path(kNodeDir).c_str(), "node")) {
        char dir[128];
        std::snprintf(dir, sizeof dir, "%snode%d/", kNodeDir, n);
        // mem stays 0 when meminfo is missing or has no MemTotal line, and the node is then
        // treated as one without memory.
        int64_t mem = 0;
        std::ifstream mi((path(dir) + "meminfo").c_str());
        std::string line;
        while (std::getline(mi, line)) {
            size_t at = line.find("MemTotal");
            if (at == std::string::npos) continue;
            // The search starts after "MemTotal:", 9 characters, so that the node number earlier
            // in the line is not taken: "Node 0 MemTotal: 16384 kB" gives 16384. The bound keeps
            // the start within a short line.
            size_t p = line.find_first_of("0123456789", at + 9 <= line.size() ? at + 9 : line.size());
            if (p != std::string::npos) mem = std::atoll(line.c_str() + p);
            break;
        }
        NumaNode node;
        // The sequence also advances for nodes without memory, which are not returned, so the ids
        // in the result can have gaps: if node0 has no memory and node8 has some, node8 gets id 1.
        node.id = seq++;
        node.node = n;
        node.free_kb = mem;
        for (int cpu : numberedEntries(path(dir).c_str(), "cpu")) {
            if (!online(cpu)) continue;
            if (mem > 0)
                node.cpus.push_back(cpu);
            else if (memoryless)
                memoryless->push_back(cpu);
        }
        if (mem > 0) out.push_back(node);
    }
    return out;
}

int Topology::deviceMcmId(const char* interface) const {
    char p[256];
    std::snprintf(p, sizeof p, "/sys/class/net/%s/device/devspec", interface);
    std::ifstream f(path(p).c_str());
    std::string line;
    if (!f || !std::getline(f, line)) {
        dprintfx(D_FULLDEBUG, "%s: Cannot open file %s. errno = %d .\n",
                 "int StartdLinuxMcmManager::getDeviceMcmId(const char*)", p, errno);
        return -1;
    }
    // The line becomes part of a path, so whitespace within or after it would name a different
    // entry.
    line.erase(std::remove_if(line.begin(), line.end(),
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               line.end());
    std::string prop = std::string("/proc/device-tree/") + line + "/ostrel,associativity";
    int fd = ::open(path(prop).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int32_t words[16] = {0};
    ssize_t n = ::read(fd, words, sizeof words);
    ::close(fd);
    if (n < 4) return -1;
    // The answer is the fourth 32-bit word, so 16 bytes must have been read and the leading word
    // must be at least 3.
    if (words[0] < 3 || n < 16) {
        dprintfx(D_ALWAYS, "The MCM id is not found in associativity_vector (%s).\n", prop.c_str());
        return -1;
    }
    return words[3];
}
