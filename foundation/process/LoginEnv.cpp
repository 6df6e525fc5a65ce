// zvsetpenv. Everything after the optional look-up uses only system calls and
// memory from mmap, so a forked child of a threaded program may call it.
#include "process/LoginEnv.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/RawIds.h"

namespace {

size_t slen(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

bool sameText(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Anonymous memory that lives until exec replaces the image (or the caller fails).
void* grab(size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// name=value in a new block.
char* makeEntry(const char* name, const char* value) {
    size_t a = slen(name), b = slen(value);
    char* e = static_cast<char*>(grab(a + b + 2));
    if (!e) return nullptr;
    std::memcpy(e, name, a);
    e[a] = '=';
    std::memcpy(e + a + 1, value, b);
    e[a + b + 1] = '\0';
    return e;
}

// 1 when entry defines name ("name=..."); *empty tells whether the value is empty.
int defines(const char* entry, const char* name, bool* empty) {
    size_t n = slen(name);
    for (size_t i = 0; i < n; ++i)
        if (entry[i] != name[i]) return 0;
    if (entry[n] != '=') return 0;
    *empty = entry[n + 1] == '\0';
    return 1;
}

// execve of prog, searched in the PATH of envp when it has no '/'.
int execSearch(const char* prog, char* const argv[], char* const envp[]) {
    for (const char* p = prog; *p; ++p)
        if (*p == '/') return ::execve(prog, argv, envp);
    const char* path = "/usr/bin:/bin";
    for (size_t i = 0; envp[i]; ++i) {
        bool empty;
        if (defines(envp[i], "PATH", &empty)) {
            path = envp[i] + 5;
            break;
        }
    }
    size_t plen = slen(prog);
    size_t room = slen(path) + plen + 2;
    char* buf = static_cast<char*>(grab(room));
    if (!buf) return -1;
    int lastErr = ENOENT;
    const char* dir = path;
    for (;;) {
        const char* end = dir;
        while (*end && *end != ':') ++end;
        size_t dl = static_cast<size_t>(end - dir);
        size_t at = 0;
        if (dl == 0) {
            buf[at++] = '.';
        } else {
            std::memcpy(buf, dir, dl);
            at = dl;
        }
        buf[at++] = '/';
        std::memcpy(buf + at, prog, plen + 1);
        ::execve(buf, argv, envp);
        // Keep looking past directories that do not hold it; remember a real refusal.
        if (errno != ENOENT && errno != ENOTDIR) lastErr = errno;
        if (!*end) break;
        dir = end + 1;
    }
    errno = lastErr;
    return -1;
}

// A shell name: [A-Za-z_][A-Za-z0-9_]*, ended by '='; its length, or 0.
size_t shellName(const char* entry) {
    auto first = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!first(entry[0])) return 0;
    size_t i = 1;
    while (first(entry[i]) || (entry[i] >= '0' && entry[i] <= '9')) ++i;
    return entry[i] == '=' ? i : 0;
}

// The PWD entry a shell exports: the given one when it is an absolute path of the
// working directory, else "PWD=" and the physical path; null when that cannot be read.
char* shellPwd(char* given) {
    if (given && given[4] == '/') {
        struct stat here, there;
        if (::stat(".", &here) == 0 && ::stat(given + 4, &there) == 0 && here.st_dev == there.st_dev &&
            here.st_ino == there.st_ino)
            return given;
    }
    constexpr size_t kRoom = 4 + 4096 + 1;
    char* e = static_cast<char*>(grab(kRoom));
    if (!e) return nullptr;
    std::memcpy(e, "PWD=", 4);
    if (::syscall(SYS_getcwd, e + 4, kRoom - 4) < 0) return nullptr;
    return e;
}

// The login environment of zvsetpenv in new memory: envp with USER, HOME and SHELL
// per mode; null (errno) when memory is short.
char** loginEnvironment(const ZvLogin* login, int mode, char* const envp[]) {
    static char* const kNoEnv[] = {nullptr};
    if (!envp) envp = kNoEnv;
    size_t n = 0;
    while (envp[n]) ++n;
    char** env = static_cast<char**>(grab((n + 4) * sizeof(char*)));
    if (!env) return nullptr;
    for (size_t i = 0; i < n; ++i) env[i] = envp[i];
    size_t count = n;

    if (mode & ZV_PENV_VARIABLES) {
        const char* shell = login->pw.shell.empty() ? "/bin/sh" : login->pw.shell.c_str();
        const char* names[3] = {"USER", "HOME", "SHELL"};
        const char* values[3] = {login->pw.name.c_str(), login->pw.dir.c_str(), shell};
        for (int k = 0; k < 3; ++k) {
            char* filled = nullptr;
            bool seen = false;
            for (size_t i = 0; i < count; ++i) {
                bool empty = false;
                if (!defines(env[i], names[k], &empty)) continue;
                seen = true;
                if (!empty) continue;
                if (!filled && !(filled = makeEntry(names[k], values[k]))) return nullptr;
                env[i] = filled;
            }
            if (!seen) {
                if (!(filled = makeEntry(names[k], values[k]))) return nullptr;
                env[count++] = filled;
            }
        }
    }
    env[count] = nullptr;
    return env;
}

// The look-up and identity of zvsetpenv; then its environment. Null (errno) on failure.
char** becomeLogin(const char* user, const ZvLogin* login, int mode, char* const envp[], char* const argv[]) {
    if (!user || !*user || !argv || !argv[0]) {
        errno = EINVAL;
        return nullptr;
    }
    ZvLogin looked;
    if (!login || !sameText(login->pw.name.c_str(), user)) {
        if (loginOf(user, looked) != 0) {
            errno = ENOENT;
            return nullptr;
        }
        login = &looked;
    }
    if (mode & ZV_PENV_IDENTITY) {
        if (zv::rawBecome(login->pw.uid, login->pw.gid, login->groups.data(), login->groups.size()) != 0)
            return nullptr;
    }
    return loginEnvironment(login, mode, envp);
}

}  // namespace

int shellEnvironment(char* const envp[], char** out, size_t room) {
    size_t count = 0;
    char* pwd = nullptr;
    size_t pwdAt = room;
    for (size_t i = 0; envp && envp[i]; ++i) {
        size_t len = shellName(envp[i]);
        if (len == 0) continue;
        size_t at = 0;
        while (at < count && !(std::strncmp(out[at], envp[i], len + 1) == 0)) ++at;
        if (at == count) {
            if (count + 2 >= room) {
                errno = E2BIG;
                return -1;
            }
            ++count;
        }
        out[at] = envp[i];
        if (len == 3 && std::strncmp(envp[i], "PWD=", 4) == 0) {
            pwd = envp[i];
            pwdAt = at;
        }
    }
    char* fixed = shellPwd(pwd);
    if (!fixed) return -1;
    if (pwdAt < count)
        out[pwdAt] = fixed;
    else
        out[count++] = fixed;
    out[count] = nullptr;
    return static_cast<int>(count);
}

int zvsetpenv(const char* user, const ZvLogin* login, int mode, char* const envp[], char* const argv[]) {
    char** env = becomeLogin(user, login, mode, envp, argv);
    if (!env) return -1;
    return execSearch(argv[0], argv, env);
}

int zvsetpenvDirect(const char* user, const ZvLogin* login, int mode, char* const envp[], char* const argv[],
                    char* const direct[]) {
    if (!direct || !direct[0]) return zvsetpenv(user, login, mode, envp, argv);
    char** env = becomeLogin(user, login, mode, envp, argv);
    if (!env) return -1;
    size_t n = 0;
    while (env[n]) ++n;
    char** shellEnv = static_cast<char**>(grab((n + 2) * sizeof(char*)));
    if (shellEnv && shellEnvironment(env, shellEnv, n + 2) >= 0) ::execve(direct[0], direct, shellEnv);
    return execSearch(argv[0], argv, env);
}
