/*
 * Starts the child programs of a job step and handles their end. In the parent, spawnPlain or
 * setpenv records how the program is to be run and then spawns; in the child, initialize does the
 * set-up for the role and execIt becomes the program or reports why it could not. When the child
 * ends, terminated passes the exit to the JobMgr handler of that role. Classes that read a child's
 * output wait for two events, its exit and the end of its output, which may come in either order,
 * and run their final handler once both have happened.
 */
#include "StarterProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CheckPriv.h"
#include "JobMgr.h"
#include "Starter.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "frame/SingleThread.h"
#include "process/LoginEnv.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }

// A child's set-up traces go to the starter's log; a child never rotates it (the
// starter would then move its file aside a second time, over the first).
void childLog() {
    if (Printer* p = Printer::getDefPrinter())
        if (auto* f = dynamic_cast<PrinterToFile*>(p->output())) f->set_max_size(0);
}

// 0 when dir (the last PWD= entry of env) can be entered by the user, else 1 with msg.
int pwdCheck(char* const envp[], const string& command, string& msg) {
    // Later entries replace earlier ones: with PWD=/a followed by PWD=/b, /b is checked. With no
    // PWD entry there is nothing to check and the result is 0.
    const char* dir = nullptr;
    for (int i = 0; envp && envp[i]; ++i)
        if (std::strncmp(envp[i], "PWD=", 4) == 0) dir = envp[i] + 4;
    if (!dir) return 0;
    struct stat st;
    int rc = -1, e = 0;
    // stat gets up to three tries, so that a passing failure is not reported. e is the errno of
    // the last try and has meaning only while rc is nonzero.
    for (int i = 0; i < 3 && rc != 0; ++i) {
        rc = ::stat(dir, &st);
        e = errno;
    }
    // stat succeeded here, so errno says nothing about a path of the wrong type and ENOTDIR is
    // supplied by hand. The access call that follows judges by the real user id, not the effective
    // one.
    if (rc == 0 && !S_ISDIR(st.st_mode)) {
        rc = -1;
        e = ENOTDIR;
    } else if (rc == 0 && ::access(dir, X_OK) != 0) {
        rc = -1;
        e = errno;
    }
    if (rc == 0) return 0;
    dprintfToBuf(
        msg, D_ALWAYS | D_ERROR,
        "stat check of directory \"%s\" when setting up the execution environment for command \"%s\" "
        "returned errno=%ld [%s]\n",
        dir, command.c_str(), static_cast<long>(e), std::strerror(e));
    return 1;
}

// One read of a helper's output into out; the message is kept to a sane size, the
// rest of the output is read and dropped.
ssize_t readCapped(int fd, std::string& out) {
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // The limit is tested before appending, so out can end at up to 65535 + 4096 = 69631 bytes. n
    // is returned even when the bytes are dropped, so the caller goes on reading and the helper
    // does not block on a full pipe.
    if (n > 0 && out.size() < 65536) out.append(buf, static_cast<size_t>(n));
    return n;
}
}  // namespace

// Splits a command of the form "exec /path args" that can be run without a shell; an empty result
// means it cannot. "exec /bin/prog -x" gives /bin/prog and -x, while "exec prog" and "exec
// /bin/prog $X" give nothing.
std::vector<std::string> shellFreeWords(const char* text) {
    // strchr also matches the terminating zero of its set, so callers must test for the end of the
    // text before they call this.
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::strchr("/._-+,:=@%", c) != nullptr;
    };
    std::vector<std::string> words;
    // The blank after the fourth character is required, so that "executable" is not taken for
    // "exec".
    if (!text || std::strncmp(text, "exec", 4) != 0 || (text[4] != ' ' && text[4] != '\t')) return words;
    for (const char* c = text + 4; *c;) {
        if (*c == ' ' || *c == '\t') {
            ++c;
            continue;
        }
        const char* e = c;
        while (*e && plain(*e)) ++e;
        // One character outside the plain set, such as a quote or a $, gives up the whole text:
        // running only the words before it would be a different command.
        if (*e && *e != ' ' && *e != '\t') return {};
        words.emplace_back(c, static_cast<size_t>(e - c));
        c = e;
    }
    // The empty test comes first because words[0] is read next. A leading dash would be an option
    // to exec itself, and a name without a slash would need a PATH search.
    if (words.empty() || words[0][0] == '-' || words[0].find('/') == std::string::npos) return {};
    return words;
}

// Each letter that matches its column sets that bit in the mask: "----W--W-" matches at positions
// 4 and 7, giving 0400 >> 4 = 020 and 0400 >> 7 = 02, together 022. Null or empty text also gives
// 022; a shorter text leaves the remaining bits clear.
mode_t umaskFromText(const char* text) {
    static const char cols[] = "RWXRWXRWX";
    if (!text || !*text) return 022;
    mode_t m = 0;
    for (int i = 0; text && i < 9 && text[i]; ++i)
        if (text[i] == cols[i]) m |= static_cast<mode_t>(0400 >> i);
    return m;
}

// ---- StarterProcess

StarterProcess::StarterProcess(JobMgr* mgr, int role) : mgr_(mgr), role_(role) {}

StarterProcess::~StarterProcess() {
    closePipe(0);
    closePipe(1);
}

// Built on first use and kept. The checkpoint and helper roles are not in the switch, because
// their constructors set name_ beforehand; a role with neither gets an empty name.
const string& StarterProcess::name() {
    if (name_.length() == 0) {
        switch (role_) {
            case ROLE_PROLOG:
                name_ = "prolog";
                break;
            case ROLE_UE_PROLOG:
                name_ = "user environment prolog";
                break;
            case ROLE_CHECK_PRIV:
                name_ = "check privilege program";
                break;
            case ROLE_MASTER:
                name_ = "program";
                break;
            case ROLE_TASK:
                name_ = "task";
                break;
            case ROLE_EPILOG:
                name_ = "epilog";
                break;
            case ROLE_UE_EPILOG:
                name_ = "user environment epilog";
                break;
            default:
                break;
        }
    }
    return name_;
}

// Runs in the child between the fork and execIt. Log rotation is turned off before the role's
// set-up, since that set-up may write to the log.
void StarterProcess::initialize() {
    childLog();
    switch (role_) {
        case ROLE_PROLOG:
            mgr_->initProlog();
            break;
        case ROLE_EPILOG:
            mgr_->initEpilog();
            break;
        case ROLE_UE_PROLOG:
            mgr_->initUeProlog("JobMgr::initUeProlog");
            break;
        case ROLE_UE_EPILOG:
            mgr_->initUeProlog("JobMgr::initUeEpilog");
            break;
        case ROLE_CHECK_PRIV:
            mgr_->initCheckPriv();
            break;
        case ROLE_MASTER:
            mgr_->initMasterTask();
            break;
        case ROLE_TASK:
            // The cast is unchecked, so ROLE_TASK must be given only to objects that really are a
            // TaskProcess.
            mgr_->initTask(static_cast<TaskProcess*>(this)->taskInstance());
            break;
        // The checkpoint program: its own process group and the user's identity, as the
        // user environment programs have.
        case ROLE_CKPT:
        case ROLE_PELK_CKPT:
            mgr_->initUeProlog("JobMgr::initCkptProcess");
            break;
        case ROLE_PELK_EXECUTE:
        case ROLE_PELK_RESTART:
            mgr_->initPelkHelper();
            break;
        default:
            break;
    }
    // From here on the child writes no log: its descriptors become the program's.
    JobMgr::quietChild();
}

int StarterProcess::execIt() {
    const SpawnRequest& rq = request();
    // The privilege check runs in this child, on its own copy of the check's code:
    // the same answers as the program beside the starter, without its exec. The
    // test seam ZV_STARTER_CHECKPRIV_PROGRAM executes that program instead.
    if (role_ == ROLE_CHECK_PRIV && !std::getenv("ZV_STARTER_CHECKPRIV_PROGRAM")) {
        // argv ends with a null pointer, which gives the count. _exit then ends this forked copy
        // without running the starter's exit handlers or flushing its inherited stdio buffers.
        int argc = 0;
        while (rq.argv && rq.argv[argc]) ++argc;
        // Its messages go to its standard error (the pipe), as the program's do.
        Printer::setDefPrinter(nullptr);
        ::_exit(checkpriv::run(argc, const_cast<char**>(rq.argv), [] { ::sleep(1); }));
    }
    string command;
    // Each word is followed by a blank, and execFailure relies on this when it cuts out the
    // program name.
    for (int i = 0; rq.argv && rq.argv[i]; ++i) command += string(rq.argv[i]) + " ";
    // A successful exec does not return, so execFailure is reached only after a failed one. With a
    // null envp, execv passes on the child's current environment.
    if (!penv_) {
        if (rq.envp)
            ::execve(rq.path, rq.argv, rq.envp);
        else
            ::execv(rq.path, rq.argv);
        execFailure(command, string(""));
    }
    // A failed check does not prevent the attempt; its text is only added to the message if the
    // exec fails as well.
    string check;
    int failed = pwdCheck(penvEnv_, command, check);
    Credential* c = mgr_->job() ? mgr_->job()->credential() : nullptr;
    // The credential's login data is used only when its identity is ready and it belongs to the
    // same user; otherwise a null login is passed on.
    const ZvLogin* login = c && c->identityReady() && c->user_name == user_.c_str() ? &c->login() : nullptr;
    if (directArgv_.empty())
        zvsetpenv(user_.c_str(), login, mode_, penvEnv_, penvArgv_);
    else
        zvsetpenvDirect(user_.c_str(), login, mode_, penvEnv_, penvArgv_, directArgv_.data());
    execFailure(command, failed ? check : string(""));
}

void StarterProcess::execFailure(const string& command, const string& extra) {
    // Taken before anything else, as the formatting below can change errno. Callers must come here
    // straight from the failed exec.
    int e = errno;
    string msg;
    dprintfToBuf(msg, D_NLS, 19, 29, "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
                 mgr_->starterName().c_str(), name().c_str(), static_cast<long>(e), std::strerror(e),
                 command.c_str());
    // These roles send no start-up failure message: the parent learns of the failure from exit
    // status 4, and msg is dropped.
    if (role_ == ROLE_CHECK_PRIV || role_ == ROLE_CKPT || role_ == ROLE_PELK_CKPT ||
        role_ == ROLE_PELK_EXECUTE || role_ == ROLE_PELK_RESTART)
        ::_exit(4);
    msg += extra;
    string prog = command;
    // Cuts at the first blank: "/bin/prog -x " becomes "/bin/prog".
    int blank = prog.find(' ');
    if (blank >= 0) prog = prog.substr(0, blank);
    struct stat st;
    // Adds the reason when the program itself cannot be found. If stat succeeds, nothing is added:
    // exec can also fail for a file that exists, such as a script whose interpreter is missing.
    if (::stat(prog.c_str(), &st) != 0) {
        int se = errno;
        string more;
        dprintfToBuf(more, D_ALWAYS | D_ERROR, "stat check of command \"%s\" returned errno=%ld [%s]\n",
                     prog.c_str(), static_cast<long>(se), std::strerror(se));
        msg += more;
    }
    Starter* st0 = Starter::theStarter;
    // The prolog's failure goes to the node daemon's socket, the other roles' to the starter's own
    // socket for its children.
    const char* path = role_ == ROLE_PROLOG ? st0->startdSocketPath.c_str() : st0->childSocketPath.c_str();
    mgr_->startupFailure(msg, path);
}

void StarterProcess::terminated() {
    switch (role_) {
        case ROLE_PROLOG:
            mgr_->prologExit();
            break;
        case ROLE_UE_PROLOG:
            mgr_->uePrologExit();
            break;
        case ROLE_CHECK_PRIV:
            mgr_->checkPrivExit();
            break;
        case ROLE_MASTER:
            mgr_->masterTaskExit(this);
            break;
        case ROLE_TASK:
            mgr_->taskExit(this);
            break;
        case ROLE_EPILOG:
            mgr_->epilogExit();
            break;
        case ROLE_UE_EPILOG:
            mgr_->ueEpilogExit();
            break;
        default:
            break;
    }
}

int StarterProcess::initPipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back the end of file. pipe_ is not touched on failure.
    if (::pipe2(fds, O_CLOEXEC) < 0) return -1;
    pipe_[0] = fds[0];
    pipe_[1] = fds[1];
    return 0;
}

// May be called repeatedly, since -1 marks an end as closed. The read end is unregistered before
// the close, because the number can be reused by the next descriptor opened.
void StarterProcess::closePipe(int index) {
    if (index < 0 || index > 1 || pipe_[index] < 0) return;
    if (index == 0) SingleThread::unregister_fd(pipe_[0]);
    ::close(pipe_[index]);
    pipe_[index] = -1;
}

void StarterProcess::signalProcess(int sig) {
    pid_t pid = getpid();
    // kill treats 0 as the caller's own process group and -1 as every process it may signal, so
    // neither may get through.
    if (pid <= 0) return;
    uid_t was = ::geteuid();
    // If root cannot be regained, the signal is sent with the present rights, and was is set to 0
    // so that nothing is restored afterwards.
    if (was != 0 && ::seteuid(0) != 0) was = 0;
    // A stopped process would not act on a signal such as SIGTERM until it is continued, so
    // SIGCONT goes first, unless it is the signal asked for.
    if (sig != SIGCONT) ::kill(pid, SIGCONT);
    ::kill(pid, sig);
    if (was != 0 && ::seteuid(was) != 0)
        dprintfx(D_ALWAYS, "%s Cannot set the effective user id back to %d.\n", prefix(),
                 static_cast<int>(was));
}

void StarterProcess::signalProcessGroup(int sig) {
    pid_t pid = getpid();
    if (pid <= 0) return;
    // Only a group leader has a group with its own number. For pid 500 in group 400, kill(-500)
    // would miss it, so the process alone is signalled; the same path is taken when getpgid fails.
    if (::getpgid(pid) != pid) {
        signalProcess(sig);
        return;
    }
    uid_t was = ::geteuid();
    if (was != 0 && ::seteuid(0) != 0) was = 0;
    if (sig != SIGCONT) ::kill(-pid, SIGCONT);
    ::kill(-pid, sig);
    if (was != 0 && ::seteuid(was) != 0)
        dprintfx(D_ALWAYS, "%s Cannot set the effective user id back to %d.\n", prefix(),
                 static_cast<int>(was));
}

int StarterProcess::spawnPlain(const char* path, char* const argv[], char* const envp[]) {
    // What a recovering starter must know of this stage is in the status file first.
    if (mgr_) mgr_->flushRecords();
    // Set before the spawn: the child works on the copy of this object made at the fork, and
    // execIt reads the flag there.
    penv_ = false;
    program = path;
    reportsOwnFailures(true);
    int rc = spawnve(nullptr, -1, nullptr, path, argv, envp);
    // Values of zero or more become 0 and negative ones are passed on, so callers need only test
    // for below zero.
    return rc < 0 ? rc : 0;
}

// directArgv_ points into the strings of direct_, so the words are moved in first and must not
// change until the exec. The closing null is added only when there are words, because execIt reads
// an empty directArgv_ as "not direct". Call this before setpenv.
void StarterProcess::execDirectly(std::vector<std::string> words) {
    direct_ = std::move(words);
    directArgv_.clear();
    for (auto& w : direct_) directArgv_.push_back(w.data());
    if (!directArgv_.empty()) directArgv_.push_back(nullptr);
}

// envp and argv are kept as pointers, not copied, so they must stay valid until the spawn has been
// made.
int StarterProcess::setpenv(int count, int* descriptors, const char* user, int mode, char* const envp[],
                            char* const argv[]) {
    if (mgr_) mgr_->flushRecords();
    penv_ = true;
    user_ = user ? user : "";
    mode_ = mode;
    penvEnv_ = envp;
    penvArgv_ = argv;
    // A program name the caller has already set is kept, as PelkHelperProcess::run does with its
    // full path.
    if (argv && argv[0] && program.length() == 0) program = argv[0];
    reportsOwnFailures(true);
    uid_t was = ::geteuid();
    // Forks as root; the parent goes back to the starter's own identity.
    if (was != 0 && ::seteuid(0) != 0)
        dprintfx(D_ALWAYS, "%s Cannot become root to start a process.\n", prefix());
    int rc = spawnve(nullptr, count, descriptors, argv ? argv[0] : nullptr, argv, envp);
    if (was != 0 && ::seteuid(was) != 0)
        dprintfx(D_ALWAYS, "%s Cannot set the effective user id back to %d.\n", prefix(),
                 static_cast<int>(was));
    return rc < 0 ? rc : 0;
}

// ---- PipedProcess

int PipedProcess::initPipe() {
    int rc = StarterProcess::initPipe();
    // Registered only once the pipe exists; from then on readPipe runs when output arrives.
    if (rc == 0) SingleThread::register_fd(pipe_[0], &PipedProcess::pipeReady, this);
    return rc;
}

void PipedProcess::pipeReady(void* self) { static_cast<PipedProcess*>(self)->readPipe(); }

void PipedProcess::readPipe() {
    ssize_t n = readSome(pipe_[0]);
    if (n > 0) {
        // One read for each wake-up, then the descriptor is registered again, so a talkative child
        // does not hold up the thread's other work.
        SingleThread::register_fd(pipe_[0], &PipedProcess::pipeReady, this);
        return;
    }
    if (n < 0)
        dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", prefix(), errno, std::strerror(errno));
    // A read error counts as the end of the output too; otherwise finished would never run.
    outputEnded_ = true;
    closePipe(0);
    if (exited_) ended();
}

void PipedProcess::terminated() {
    // Output may still be waiting in the pipe after the exit, so the final handler is left to
    // readPipe unless the end was already seen.
    exited_ = true;
    if (outputEnded_) ended();
}

void PipedProcess::ended() {
    if (done_) return;
    done_ = true;
    finished();
}

// ---- PrologProcess

PrologProcess::PrologProcess(JobMgr* mgr, Environment* env, EnvRecordStore* store)
    : PipedProcess(mgr, ROLE_UE_PROLOG), env_(env), store_(store), output_([this](const string& variable) {
          // Called for the variables that output_ picks out of the bytes read; without an
          // environment they are dropped. The callback holds this, so the object must stay where
          // it was built.
          if (env_) env_->addUserVar(&variable, store_);
      }) {}

PrologProcess::~PrologProcess() = default;

ssize_t PrologProcess::readSome(int fd) { return output_.readFrom(fd); }

// ---- TaskProcess

TaskProcess::TaskProcess(JobMgr* mgr, int role, TaskInstance* ti) : StarterProcess(mgr, role), ti_(ti) {}

TaskProcess::~TaskProcess() = default;

// ---- PelkCkptProcess

PelkCkptProcess::PelkCkptProcess(JobMgr* mgr) : PipedProcess(mgr, ROLE_PELK_CKPT) {
    name_ = "zv_pelk-checkpoint";
}

PelkCkptProcess::~PelkCkptProcess() = default;

ssize_t PelkCkptProcess::readSome(int fd) { return readCapped(fd, output_); }

void PelkCkptProcess::finished() { mgr_->pelkCheckpointExit(this); }

// ---- CkptStarterProcess

CkptStarterProcess::CkptStarterProcess(JobMgr* mgr) : PipedProcess(mgr, ROLE_CKPT) {
    name_ = "zvckptstarter";
}

CkptStarterProcess::~CkptStarterProcess() = default;

ssize_t CkptStarterProcess::readSome(int fd) { return readCapped(fd, output_); }

void CkptStarterProcess::finished() { mgr_->ckptStarterExit(this); }

int CkptStarterProcess::headerWord(size_t index, int missing) const {
    // The whole word must have arrived: index 1 needs 8 bytes, so with only 6 the caller's missing
    // value is returned. memcpy is used because the text buffer need not be aligned for an int.
    if (output_.size() < (index + 1) * sizeof(int32_t)) return missing;
    int32_t v;
    std::memcpy(&v, output_.data() + index * sizeof(int32_t), sizeof v);
    return v;
}

// A child that wrote fewer than 4 bytes gets -1 and so counts as failed.
int CkptStarterProcess::resultCode() const { return headerWord(0, -1); }
// The errors count only with a failed return code.
int CkptStarterProcess::primaryError() const { return resultCode() != 0 ? headerWord(1, 0) : 0; }

string CkptStarterProcess::message() const {
    // The text starts after four 4-byte words, at offset 16. Going through c_str ends it at the
    // first zero byte.
    return output_.size() > 16 ? string(output_.substr(16).c_str()) : string("");
}

// ---- PelkHelperProcess

PelkHelperProcess::PelkHelperProcess(JobMgr* mgr, int role) : StarterProcess(mgr, role) {
    // The name is also the file name: run appends it to the helper directory.
    name_ = role == ROLE_PELK_RESTART ? "zv_pelk-restart" : "zv_pelk-execute";
}

PelkHelperProcess::~PelkHelperProcess() {
    for (int& fd : err_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

int PelkHelperProcess::initPipe() {
    if (StarterProcess::initPipe() < 0) return -1;
    if (::pipe2(err_, O_CLOEXEC) < 0) {
        // The destructor closes entries that are zero or above, so both must be -1 after a
        // failure. The first pipe is left to the base destructor.
        err_[0] = err_[1] = -1;
        return -1;
    }
    return 0;
}

// Starts the helper without waiting for it and returns 0, or -1 with errorText filled;
// getPelkInsert fetches the output later.
int PelkHelperProcess::run(char** environment, string& errorText) {
    const string& who = mgr_->starterName();
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        int e = errno;
        dprintfToBuf(errorText, D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                     who.c_str(), "/dev/null", 0, e, std::strerror(e));
        return -1;
    }
    if (initPipe() < 0) {
        int e = errno;
        dprintfToBuf(errorText, D_NLS, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", who.c_str(),
                     name_.c_str(), e, std::strerror(e));
        ::close(devnull);
        return -1;
    }
    program = mgr_->pelkHelperDir + "/" + name_;
    dprintfx(D_CKPT, "%s CKPT: Starting %s process.\n", Starter::step_id.c_str(), program.c_str());
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // In the order of the helper's standard input, output and error.
    int fds[3] = {devnull, pipe_[1], err_[1]};
    int rc = setpenv(3, fds, mgr_->userName(), 9, environment, argv);
    ::close(devnull);
    // The parent must give up its copies of the write ends, or readPipe would never see the end of
    // the output and would block.
    closePipe(1);
    ::close(err_[1]);
    err_[1] = -1;
    if (rc < 0) {
        // rc is a negated errno, so -11 is reported as errno 11.
        dprintfToBuf(errorText, D_NLS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", who.c_str(),
                     name_.c_str(), -rc, std::strerror(-rc));
        return -1;
    }
    return 0;
}

// Unlike the PipedProcess version, this blocks until the helper closes its output, and keeps the
// first line in insert_.
void PelkHelperProcess::readPipe() {
    static const char* const sig = "PelkHelperProcess::readPipe";
    char buf[8192];
    while (!eof_) {
        dprintfx(D_FULLDEBUG, "%s: about to read from pipe.\n", sig);
        ssize_t n;
        do {
            n = ::read(pipe_[0], buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        dprintfx(D_FULLDEBUG, "%s: read returns %d.\n", sig, static_cast<int>(n));
        if (n <= 0) {
            eof_ = true;
            break;
        }
        // Only the first line counts; the rest is read and dropped.
        if (buffer_.size() < 8191)
            buffer_.append(buf, std::min(static_cast<size_t>(n), 8191 - buffer_.size()));
        // The buffer stops at 8191 bytes: with 8000 held and 500 read, only 191 are added.
        // Searching the whole buffer finds a newline even when the first line came in several
        // reads.
        size_t nl = buffer_.find('\n');
        if (insert_.length() == 0 && nl != std::string::npos) insert_ = string(buffer_.substr(0, nl).c_str());
    }
    closePipe(0);
    // Output without a newline counts as one line: find returns npos and substr then takes
    // everything.
    if (insert_.length() == 0 && !buffer_.empty())
        insert_ = string(buffer_.substr(0, buffer_.find('\n')).c_str());
    // True when terminated made this call; if the helper is still running, its later exit calls
    // ended instead.
    if (exited_) {
        dprintfx(D_CKPT, "CKPT: PelkHelperProcess terminated and EOF read on pipe.\n");
        ended();
    }
}

const string& PelkHelperProcess::getPelkInsert() {
    // Can block until the helper closes its output. After an exit nothing is read here, because
    // terminated has done so already.
    if (!exited_ && !eof_) readPipe();
    dprintfx(D_CKPT, "%s: CKPT: pelkInsert is %s.\n", "PelkHelperProcess::getPelkInsert", insert_.c_str());
    return insert_;
}

void PelkHelperProcess::reportStdErr() {
    if (err_[0] < 0) return;
    Process::reportStdErr(err_[0], name_.c_str(), D_ALWAYS, report_, 5000);
    ::close(err_[0]);
    err_[0] = -1;
}

// A helper that ended before its output was read has it read now, so its exit
// handler runs (it would wait for an end of output that nothing reads).
void PelkHelperProcess::terminated() {
    // Must be set before readPipe, which tests it to decide whether to call ended.
    exited_ = true;
    if (eof_)
        ended();
    else
        readPipe();
}

void PelkHelperProcess::ended() {
    if (done_) return;
    done_ = true;
    // Comes before the exit handlers, so report_ is filled by the time they receive this object.
    reportStdErr();
    if (role_ == ROLE_PELK_RESTART)
        mgr_->pelkRestartExit(this);
    else
        mgr_->pelkExecuteExit(this);
}
