/*
 * Moves files and a job command file between the scheduler and the local disk as the job's user,
 * speaking in records over standard input and output. With -i the process reads a credential,
 * switches to that user and starts the program again with -f; the second run announces that it is
 * ready and does the work. That work is an optional parse of the job command file, then one of
 * copy, send, receive or delete, picked by the mode bits, and a closing acknowledgement. Temporary
 * files are recorded by name so that each way of ending can unlink them.
 */
#include "UserProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "RouteWord.h"
#include "VectorRoute.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "base/version.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/JobCommandFile.h"
#include "net/PipedNetFile.h"
#include "process/LoginEnv.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

ZvUserProxy* ZvUserProxy::theZvUserProxy = nullptr;

namespace {

constexpr uint64_t kMsg = 0x83;
constexpr int kField = 1024;

std::string msg(int number, const char* deflt, ...) {
    va_list ap;
    va_start(ap, deflt);
    string t = vdprintfToBuf(56, number, deflt, ap);
    va_end(ap);
    return t.c_str();
}

std::string prefix() { return "zvuserproxy: "; }

// Runs in signal context, so it keeps to unlink, plain character writes and _exit, which are
// allowed there; the member exit, which flushes stdio, is not called.
void sigtermSignalHandler(int) {
    // Only the recorded names are unlinked; then the process ends.
    if (ZvUserProxy* p = ZvUserProxy::theZvUserProxy) p->removeTmpFile();
    ::_exit(15);
}

void atExit() {
    if (ZvUserProxy* p = ZvUserProxy::theZvUserProxy) p->removeTmpFile();
}

// A new file that no other name may be: mkstemp in dir (O_EXCL, no link followed),
// then the mode. The descriptor, or -1 with errno.
int makeTemp(const std::string& dir, const std::string& stem, mode_t mode, std::string& name) {
    // mkostemp replaces the X characters in place, so name ends up as the real path, such as
    // /data/412.k3Xa9Q for stem 412 in /data. On success the caller owns both the descriptor and
    // the file.
    name = dir + "/" + stem + ".XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fchmod(fd, mode) != 0) {
        // close and unlink may change errno, so the fchmod error is kept for the caller's message.
        int e = errno;
        ::close(fd);
        ::unlink(name.c_str());
        errno = e;
        return -1;
    }
    return fd;
}

// The directory in which to put a temporary file next to path: /a/b gives /a, /b gives / and a
// bare b gives the current directory.
std::string dirOf(const std::string& path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos) return ".";
    if (s == 0) return "/";
    return path.substr(0, s);
}

}  // namespace

ZvUserProxy::ZvUserProxy() : ZvSingleNetProcess(2) { theZvUserProxy = this; }

ZvUserProxy::~ZvUserProxy() {
    removeTmpFile();
    if (theZvUserProxy == this) theZvUserProxy = nullptr;
}

// Does not return. The option checks in initialize depend on that, since they carry on without a
// return after calling it.
void ZvUserProxy::usage() {
    std::fprintf(stderr, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", myName());
    std::fprintf(stderr, "This binary should only ever be invoked by the Zorv_schedd daemon.\n");
    std::fflush(stderr);
    ::_exit(2);
}

// Turns the options into mode_ bits and refuses contradictory ones as they come. DELETE excludes
// READ and WRITE, AS_USER excludes BECOME_USER, and READ together with WRITE comes only from -rw.
// The values of -p are stored for parseUsersJCF, and pArg_ keeps them as text for the second start
// in becomeUser.
void ZvUserProxy::initialize(int argc, char** argv) {
    program_ = argc > 0 && argv[0] ? zv_base_name(argv[0]) : "zvuserproxy";
    dprintf_set_command(myName());
    ::setsid();
    ::umask(0);
    if (argc < 2) usage();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // becomeUser passes an empty last argument when there is neither a -p text nor a copy
        // mode; it is passed over here.
        if (a[0] != '-') continue;
        size_t len = std::strlen(a);
        switch (a[1]) {
            case 'd':
                if (mode_ & (WRITE | READ)) usage();
                mode_ |= DELETE;
                break;
            case 'f':
                if (mode_ & BECOME_USER) usage();
                mode_ |= AS_USER;
                break;
            case 'i':
                if (mode_ & AS_USER) usage();
                mode_ |= BECOME_USER;
                break;
            case 'p': {
                if (mode_ & (DELETE | READ)) usage();
                mode_ |= PARSE;
                if (argc < 3) usage();
                // The third argument, whatever position -p has: the option word, then
                // submit_cwd, jobid, schedd_host, step count, executable, route
                // command and a copy mode.
                std::vector<std::string> w;
                const char* p = argv[2];
                while (*p) {
                    while (*p == ' ' || *p == '\t') ++p;
                    if (!*p) break;
                    const char* b = p;
                    while (*p && *p != ' ' && *p != '\t') ++p;
                    w.emplace_back(b, static_cast<size_t>(p - b));
                    if (w.back().size() >= kField) usage();
                }
                // Seven words are the least: the option word and six values. The copy mode is an
                // optional eighth.
                if (w.size() < 7) usage();
                auto number = [&](const std::string& t) {
                    char* end = nullptr;
                    long v = std::strtol(t.c_str(), &end, 10);
                    if (t.empty() || *end) usage();
                    return static_cast<int>(v);
                };
                std::snprintf(submit_cwd_, sizeof submit_cwd_, "%s", w[1].c_str());
                jobid_ = number(w[2]);
                std::snprintf(schedd_host_, sizeof schedd_host_, "%s", w[3].c_str());
                step_count_ = number(w[4]);
                std::snprintf(executable_name_, sizeof executable_name_, "%s", w[5].c_str());
                route_command_ = number(w[6]);
                if (w.size() > 7 && w[7] == "-w") {
                    if (mode_ & (DELETE | READ)) usage();
                    dprintfx(D_FULLDEBUG, "setting copy_file_write\n");
                    mode_ |= WRITE;
                } else if (w.size() > 7 && w[7] == "-rw") {
                    if (mode_ & DELETE) usage();
                    dprintfx(D_FULLDEBUG, "setting copy_file_read and copy_file_write\n");
                    mode_ |= READ | WRITE;
                }
                // The copy mode is left out here because becomeUser adds it from the mode bits;
                // with it the text would carry the mode twice.
                pArg_ = "-p " + w[1] + " " + w[2] + " " + w[3] + " " + w[4] + " " + w[5] + " " + w[6];
                i = argc;  // the rest of the text was the -p argument
                break;
            }
            case 'r':
                if (mode_ & DELETE) usage();
                if (len != 3 && (mode_ & WRITE)) usage();
                if (len == 3 && a[2] != 'w') usage();
                mode_ |= READ;
                if (len == 3) mode_ |= WRITE;
                break;
            case 'v':
                zv_version_line(myName());
                ::_exit(0);
            case 'w':
                if (mode_ & (DELETE | READ)) usage();
                mode_ |= WRITE;
                break;
            default:
                usage();
        }
    }
}

void ZvUserProxy::config() {
    // Log text goes to standard error because descriptor 1 carries the records for the scheduler,
    // and a stray line there would corrupt the stream. The printer is static, so it outlives this
    // call as the default printer.
    static Printer* printer = new Printer(new PrinterToStderr, D_DEFAULT_FLAGS);
    Printer::setDefPrinter(printer);
    inFd_ = std::make_unique<FileDesc>(0, FileDesc::PLAIN_FILE);
    outFd_ = std::make_unique<FileDesc>(1, FileDesc::PLAIN_FILE);
    in_ = std::make_unique<NetRecordStream>(inFd_.get(), false, 65536, 65536);
    out_ = std::make_unique<NetRecordStream>(outFd_.get(), false, 65536, 65536);
    in_->peer_version = out_->peer_version = ZV_PROTOCOL_VERSION;
    if (mode_ & BECOME_USER) {
        readConfiguration(false);
        string dbg = configString("ZV_COMMAND_DEBUG");
        if (dbg.length()) printer->set_flags(printer->flags() | std::strtoull(dbg.c_str(), nullptr, 0));
    }
}

void ZvUserProxy::set_sigs() {
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sigaction(SIGTERM, nullptr, &old);
    sa.sa_handler = sigtermSignalHandler;
    sa.sa_mask = old.sa_mask;
    sigaddset(&sa.sa_mask, SIGTRAP);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    // The frame blocked its signals for a signal thread this program does not run.
    sigset_t set;
    // The handler is in place before SIGTERM is unblocked, so a signal that is already pending
    // runs it instead of the default action.
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Only the first call does anything; a later one returns, so a caller that must not go on needs
// its own _exit, as becomeUserFailed has. Files are removed and stdio is flushed by hand because
// _exit does neither.
void ZvUserProxy::exit(int status) {
    if (exiting_) return;
    exiting_ = 1;
    removeTmpFile();
    std::fflush(nullptr);
    ::_exit(status);
}

void ZvUserProxy::setTmp(char* slot, const std::string& name) {
    std::snprintf(slot, 4096, "%s", name.c_str());
}

// Emptying each slot after its unlink makes a repeated call do nothing, which matters because
// several paths lead here: the SIGTERM handler, exit, the destructor and the atexit handler.
void ZvUserProxy::removeTmpFile() {
    if (tmp_file_[0]) {
        ::unlink(tmp_file_);
        tmp_file_[0] = '\0';
    }
    if (jcf_file_[0]) {
        ::unlink(jcf_file_);
        jcf_file_[0] = '\0';
    }
}

bool ZvUserProxy::sendInt(int v) {
    out_->encode();
    return out_->route(v) && out_->endofrecord(TRUE);
}

// ---- the identity

void ZvUserProxy::becomeUserFailed() {
    dprintfx(D_ALWAYS, "(VIDURU) %s: %s", myName(), message_.c_str());
    // This record takes the place of the 1 that startThreads sends: the scheduler reads 0 and then
    // the reason from the same record.
    out_->encode();
    int zero = 0;
    string text(message_.c_str());
    if (!(out_->route(zero) && out_->route(text) && out_->endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n", myName());
    exit(1);
    ::_exit(1);
}

// Used in the first run only. On success it does not return, because the exec replaces the process
// and the program started with -f sends the ready flag. Each failure up to and including the exec
// adds its text to the message and ends in becomeUserFailed.
void ZvUserProxy::becomeUser() {
    dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
    std::string me = prefix();
    in_->decode();
    Element* e = nullptr;
    if (!in_->skiprecord() || !Element::route_decode(*in_, e) || !e || e->sub_type() != ZV_CREDENTIAL) {
        if (e) e->deallocate();
        append(msg(45, "%s2539-870 Cannot read the user credentials from the Schedd.\n", me.c_str()));
        becomeUserFailed();
    }
    auto* cred = static_cast<Credential*>(e);
    string host = localHostName();
    // A job never runs as root: neither does its proxy.
    if (cred->isPrivileged()) {
        append(msg(46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", me.c_str(),
                   host.c_str(), "The user is root."));
        becomeUserFailed();
    }
    // The user's effective uid is tried here and given back below, because setting the groups and
    // the process credentials needs the privileges the process started with.
    int rc = cred->initGroupList();
    if (rc == 0) rc = cred->setUserEuid();
    if (rc != 0) {
        append(msg(46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", me.c_str(),
                   host.c_str(), cred->errorMsg(rc, myName()).c_str()));
        becomeUserFailed();
    }
    rc = cred->unsetUserEuid();
    if (rc != 0) {
        append(msg(47, "%s2539-872 Cannot set the user credentials. %s\n", me.c_str(),
                   cred->errorMsg(rc, myName()).c_str()));
        becomeUserFailed();
    }
    string mail = cred->mailMsg(myName());
    if (mail.length()) dprintfx(D_ALWAYS, "%s\n", mail.c_str());
    std::string debug = configString("ZV_COMMAND_DEBUG").c_str();
    std::vector<std::string> envs = {"USRENVIRON:"};
    if (!debug.empty()) envs.push_back("ZV_COMMAND_DEBUG=" + debug);
    std::vector<char*> envp;
    // The pointers are taken only once envs is complete, since a push_back could move the strings
    // and leave earlier pointers dangling.
    for (std::string& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::setpgid(0, ::getpid());
    // The groups come before the process credentials: once the uid is given up, the process may no
    // longer change its groups.
    rc = cred->setGroups();
    if (rc != 0) {
        append(msg(48, "%s2539-873 Cannot set the groups for the specified user on %s. %s\n", me.c_str(),
                   host.c_str(), cred->errorMsg(rc, myName()).c_str()));
        becomeUserFailed();
    }
    rc = cred->setProcessCredentials(256);
    if (rc != 0) {
        append(msg(49, "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n",
                   me.c_str(), host.c_str(), cred->errorMsg(rc, myName()).c_str()));
        becomeUserFailed();
    }
    std::string program = std::string(configString("BIN", "/usr/bin").c_str()) + "/zvuserproxy";
    std::string arg = pArg_;
    const char* copy = (mode_ & READ) && (mode_ & WRITE) ? "-rw"
                       : (mode_ & READ)                  ? "-r"
                       : (mode_ & WRITE)                 ? "-w"
                       : (mode_ & DELETE)                ? "-d"
                                                         : "";
    if (*copy) arg += (arg.empty() ? "" : " ") + std::string(copy);
    std::string f = "-f";
    // The whole option text is one argument, so the second run finds it at argv[2], where its -p
    // case looks. An example is -p /home/u 12 nodeA 2 a.out 5 -rw, which splits into eight words
    // there.
    std::vector<char*> argv = {program.data(), f.data(), arg.data(), nullptr};
    zvsetpenv(cred->user_name.c_str(), &cred->login(), 9, envp.data(), argv.data());
    int err = errno;
    append(msg(50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n", me.c_str(), program.c_str(),
               static_cast<long>(err), std::strerror(err)));
    dprintfx(D_ALWAYS, "%s", message_.c_str());
    becomeUserFailed();
}

// ---- the exchange

void ZvUserProxy::startThreads() {
    // The whole exchange runs from here and ends the process. Exit status 4 means that the ready
    // flag could not be sent, 8 that the file lists could not be read, and 10, 12, 14 and 16 that
    // the local copy, the sending, the receiving or the deleting failed; becomeUserFailed ends
    // with 1.
    if (mode_ & BECOME_USER) becomeUser();
    if (!sendInt(1)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", myName());
        exit(4);
    }
    if (mode_ & PARSE) {
        int rc = parseUsersJCF();
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(VIDURU) %s: parseUsersJCF failed, rc = %d.\n", myName(), rc);
            // A negative result reaches the parent as its low eight bits: -2 from a failed
            // transfer is seen as 254.
            exit(rc);
        }
    }
    int status = 0;
    if (mode_ & (READ | WRITE | DELETE)) {
        // ack is 1 for success, 0 for a failure whose text follows in the same record, and -1 when
        // the stream itself failed, in which case the text is only logged.
        int ack;
        if (!getFileLists()) {
            ack = 0;
            status = 8;
        } else if ((mode_ & READ) && (mode_ & WRITE)) {
            ack = localFileCopy();
            if (ack < 1) status = 10;
        } else if (mode_ & READ) {
            ack = writeFilesToPipe();
            if (ack < 1) status = 12;
        } else if (mode_ & WRITE) {
            ack = readFilesFromPipe();
            if (ack < 1) status = 14;
        } else {
            ack = deleteFiles();
            if (ack < 1) status = 16;
        }
        out_->encode();
        bool ok = out_->route(ack);
        if (ok && ack == 0) {
            string text(message_.c_str());
            ok = out_->route(text);
        } else if (ack == -1) {
            dprintfx(D_ALWAYS, "%s", message_.c_str());
        }
        if (!(ok && out_->endofrecord(TRUE)))
            dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", myName());
    }
    dprintfx(D_FULLDEBUG, "Calling exit\n");
    exit(status);
}

// The file made by parseUsersJCF is opened again by name, and O_NOFOLLOW refuses a symbolic link
// under that name. Nothing is sent when the open fails; parseUsersJCF then sends its 2 where the 1
// would have gone.
int ZvUserProxy::receiveUsersJCF(const char* name) {
    route_status_ = 1;
    int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    FileDesc f(fd, FileDesc::PLAIN_FILE);
    int ok = 1;
    if (!sendInt(1)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", myName(),
                 name);
        ok = 0;
    } else {
        in_->decode();
        in_->skiprecord();
        try {
            PipedNetFile pf(name, &f, *in_, *out_);
            pf.receiveFile();
        } catch (ZvError&) {
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", myName(), name, errno);
            ok = 0;
        }
    }
    return ok;
}

// Receives the user's job command file into a temporary file, parses and checks it, and sends the
// new job back. flag tells the scheduler the outcome: 1 means that the job follows, 2 that the
// receiving, the parse or the check failed, 3 that the step count differs. A result other than 0
// becomes the exit status of the process.
int ZvUserProxy::parseUsersJCF() {
    route_status_ = 1;
    std::string name;
    int fd = makeTemp("/tmp", "zv_proxy_UJCF." + std::to_string(::getpid()), 0700, name);
    int flag = 1, result = 0;
    Job* job = nullptr;
    if (fd >= 0) {
        setTmp(jcf_file_, name);
        ::close(fd);
    }
    if (fd < 0 || !receiveUsersJCF(name.c_str())) {
        dprintfx(D_ALWAYS,
                 "(VIDURU) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        flag = 2;
        result = -2;
    } else {
        ZvError* err = nullptr;
        int rc = zvparseM(name.c_str(), &job, nullptr, nullptr, 210, nullptr, jobid_, schedd_host_, nullptr,
                          &err, 0, submit_cwd_, executable_name_, 1);
        if (rc != 0) {
            flag = 2;
            result = rc;
        } else if (zvparseV(job, nullptr, &err, 0) != 0) {
            flag = 2;
            result = -1;
        } else if (job->stepCount() != step_count_) {
            dprintfx(
                D_ALWAYS,
                "(VIDURU) parseUsersJCF: The step count %d of the new job object does not match the original "
                "step count %d\n",
                job->stepCount(), step_count_);
            // With step_count_ at 3 and a new job of 2 steps, flag is 3 and result is -1, so no
            // job is sent.
            flag = 3;
            result = -1;
        }
        if (err) {
            dprintfx(D_ALWAYS, "%s", err->explain().c_str());
            delete err;
        }
    }
    if (jcf_file_[0]) {
        if (::unlink(jcf_file_) != 0)
            dprintfx(D_ALWAYS, "%s: Cannot remove %s: errno = %d\n", myName(), jcf_file_, errno);
        jcf_file_[0] = '\0';
    }
    if (!sendInt(flag)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n", myName());
        result = -3;
    }
    if (flag == 1 && result == 0) {
        out_->encode();
        out_->setRouteFlag(zv_route_word(ZV_ROUTE_COMMAND, ZV_ROUTE_SCHEDD, route_command_));
        if (Element::route_encode(*out_, job)) out_->endofrecord(TRUE);
    }
    // A failed check can leave a job behind, so the reference is dropped whether or not the job
    // was sent.
    if (job) job->rel_ref("zvparseM");
    return result;
}

// One record holds the lists, in the fixed order read, write, delete, and only those whose mode
// bit is set; with -rw it is two vectors. After one list fails the rest are not read, and no names
// are taken over from a partial record.
int ZvUserProxy::getFileLists() {
    route_status_ = 1;
    std::string me = prefix();
    in_->decode();
    if (!in_->skiprecord()) route_status_ = 0;
    Vector<string>* lists[3] = {nullptr, nullptr, nullptr};
    Vector<string> r, w, d;
    if (mode_ & READ) lists[0] = &r;
    if (mode_ & WRITE) lists[1] = &w;
    if (mode_ & DELETE) lists[2] = &d;
    for (Vector<string>* l : lists) {
        if (!l || !route_status_) continue;
        route_status_ &= l->route(*in_) ? 1 : 0;
    }
    if (!route_status_) {
        append(msg(38, "%s2539-863 Cannot read vector of filenames from the Schedd.\n", me.c_str()));
        return 0;
    }
    for (int i = 0; i < r.size(); ++i) read_.emplace_back(r[i].c_str());
    for (int i = 0; i < w.size(); ++i) write_.emplace_back(w[i].c_str());
    for (int i = 0; i < d.size(); ++i) delete_.emplace_back(d[i].c_str());
    return 1;
}

// For each file the scheduler gets 1 and then the contents, or 0 when the open failed. The first
// failure ends the loop, because result is tested at the top, and its text travels with the
// closing acknowledgement of startThreads. A result of -1 marks a broken stream.
int ZvUserProxy::writeFilesToPipe() {
    std::string me = prefix();
    int result = 1;
    for (const std::string& name : read_) {
        if (result <= 0) break;
        int ready = 1;
        int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            append(msg(43, "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n", me.c_str(),
                       name.c_str(), static_cast<long>(errno), std::strerror(errno)));
            ready = 0;
            result = 0;
        }
        bool sent = sendInt(ready);
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", myName(),
                     name.c_str());
            result = 0;
        }
        if (fd < 0) continue;
        FileDesc f(fd, FileDesc::PLAIN_FILE);
        // The scheduler sends nothing between the files: the lists were its last record.
        if (sent && result == 1) {
            try {
                PipedNetFile pf(name.c_str(), &f, *in_, *out_);
                pf.sendFile();
            } catch (ZvError& e) {
                append(e.explain().c_str());
                result = e.severity() == PipedNetFile::kStreamFailed ? -1 : 0;
            }
        }
    }
    return result;
}

// Each file is received into a temporary file and then renamed over its destination, so a transfer
// that fails leaves the destination as it was. The acknowledgements sent here are for single
// files; startThreads sends one more for the whole run.
int ZvUserProxy::readFilesFromPipe() {
    std::atexit(atExit);
    std::string me = prefix();
    int result = 1;
    for (const std::string& dest : write_) {
        if (result <= 0) break;
        int ready = 1, ack = 1;
        std::string tmp;
        // The temporary file sits in the destination's directory because rename works only within
        // one file system. For /data/out and process 412 its name is /data/412 with a random
        // ending.
        int fd = makeTemp(dirOf(dest), std::to_string(::getpid()), 0700, tmp);
        if (fd < 0) {
            append(msg(41, "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                       me.c_str(), tmp.c_str(), dest.c_str(), static_cast<long>(errno),
                       std::strerror(errno)));
            ready = 0;
            result = 0;
        } else {
            setTmp(tmp_file_, tmp);
            in_->decode();
            in_->skiprecord();
        }
        bool sent = sendInt(ready);
        if (!sent) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", myName(),
                     dest.c_str());
            result = 0;
        }
        if (fd >= 0) {
            FileDesc f(fd, FileDesc::PLAIN_FILE);
            if (sent && result == 1) {
                try {
                    PipedNetFile pf(dest.c_str(), &f, *in_, *out_);
                    pf.receiveFile();
                    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
                        int err = errno;
                        append(string::format("%s cannot rename %s to %s. errno = %d. (%s).\n", myName(),
                                              tmp.c_str(), dest.c_str(), err, std::strerror(err))
                                   .c_str());
                        ack = 0;
                        result = 0;
                    } else {
                        tmp_file_[0] = '\0';
                    }
                } catch (ZvError& e) {
                    append(e.explain().c_str());
                    result = e.severity() == PipedNetFile::kStreamFailed ? -1 : 0;
                    ack = 0;
                }
            }
            f.close();
            removeTmpFile();
        }
        out_->encode();
        bool ok = out_->route(ack);
        if (ok && ack == 0) {
            string text(message_.c_str());
            ok = out_->route(text);
        }
        if (!(ok && out_->endofrecord(TRUE)))
            dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", myName());
    }
    return result;
}

// Either puts the copy in place at to, or throws ZvError with the temporary file removed and the
// descriptors closed, so the caller only has to note the error.
void ZvUserProxy::directCopy(const std::string& from, const std::string& to) {
    struct stat st;
    // The file type and the sticky bit are masked off: a source mode of 0101644 gives 0644.
    mode_t mode = ::stat(from.c_str(), &st) == 0 ? (st.st_mode & 06777) : 06777;
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw ZvError(3, 1, nullptr, "%s is unable to open input file %s, errno = %ld (%s).\n", myName(),
                      from.c_str(), static_cast<long>(errno), std::strerror(errno));
    std::string tmp;
    int out = makeTemp(dirOf(to), std::to_string(::getpid()), mode, tmp);
    if (out < 0) {
        int err = errno;
        ::close(in);
        throw ZvError(3, 1, nullptr,
                      "%s is unable to open output file %s (temporary for %s), errno = %ld (%s).\n", myName(),
                      tmp.c_str(), to.c_str(), static_cast<long>(err), std::strerror(err));
    }
    setTmp(tmp_file_, tmp);
    // Does not return. The ZvError argument is built before the body runs, so its text holds the
    // errno of the failing call and not one left by unlink or close.
    auto fail = [&](ZvError&& e) {
        ::unlink(tmp.c_str());
        tmp_file_[0] = '\0';
        ::close(in);
        ::close(out);
        throw std::move(e);
    };
    // In the kernel where the file systems allow it, else by reads and writes.
    bool kernel = true;
    for (;;) {
        // Null offsets make the call use and advance the file offsets of both descriptors, so if
        // it gives up partway, the read and write loop goes on from the same place. Each call asks
        // for at most 1 GiB: a 2.5 GiB file needs at least three calls, and a final one answers 0
        // at the end.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            kernel = false;
            break;
        }
        fail(ZvError(
            0x800020002ULL, 1, nullptr,
            "%s encountered an error trying to write file %s (temporary for %s), rc = %d, errno = %ld "
            "(%s).\n",
            myName(), tmp.c_str(), to.c_str(), static_cast<int>(n), static_cast<long>(errno),
            std::strerror(errno)));
    }
    char buf[65536];
    while (!kernel) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            fail(ZvError(
                3, 1, nullptr, "%s encountered an error trying to read file %s, rc = %d, errno = %ld (%s).\n",
                myName(), from.c_str(), static_cast<int>(n), static_cast<long>(errno), std::strerror(errno)));
        if (n == 0) break;
        ssize_t w = ::write(out, buf, static_cast<size_t>(n));
        if (w != n)
            fail(ZvError(
                0x800020002ULL, 1, nullptr,
                "%s encountered an error trying to write file %s (temporary for %s), rc = %d, errno = %ld "
                "(%s).\n",
                myName(), tmp.c_str(), to.c_str(), static_cast<int>(w), static_cast<long>(errno),
                std::strerror(errno)));
    }
    if (::rename(tmp.c_str(), to.c_str()) != 0)
        fail(ZvError(3, 1, nullptr, "%s cannot rename %s to %s. errno = %d.\n", myName(), tmp.c_str(),
                     to.c_str(), errno));
    tmp_file_[0] = '\0';
    ::close(in);
    ::close(out);
}

// Source and destination are paired by index, so the counts must agree before anything is copied.
// A failed copy does not stop the loop: its text is added and the next pair is tried, so one run
// reports each failure.
int ZvUserProxy::localFileCopy() {
    if (read_.size() != write_.size()) {
        append(msg(
            39,
            "%s2539-864 The number of source files %d does not match the number of destination files %d.\n",
            "", static_cast<int>(read_.size()), static_cast<int>(write_.size())));
        return 0;
    }
    // Only what this run put in place is taken back when a copy fails.
    std::vector<size_t> placed;
    long lastFailed = -1;
    for (size_t i = 0; i < read_.size(); ++i) {
        // A file that would be copied onto itself is left alone and not recorded as placed;
        // otherwise the clean-up below could delete the user's only copy.
        if (read_[i] == write_[i]) continue;
        try {
            directCopy(read_[i], write_[i]);
            placed.push_back(i);
        } catch (ZvError& e) {
            append(e.explain().c_str());
            lastFailed = static_cast<long>(i);
        }
    }
    if (lastFailed < 0) return 1;
    // With copies 0 to 3 and a failure at 2, lastFailed is 2: files 0 and 1 are unlinked and file
    // 3 stays.
    for (size_t i : placed)
        if (static_cast<long>(i) <= lastFailed) ::unlink(write_[i].c_str());
    return 0;
}

// Goes through the whole list even after a failure, and answers 0 if an unlink failed. A file that
// is already missing counts as a failure too, since unlink then gives ENOENT.
int ZvUserProxy::deleteFiles() {
    int result = 1;
    for (const std::string& name : delete_) {
        if (::unlink(name.c_str()) != 0) {
            int err = errno;
            append(msg(40, "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n", "", name.c_str(), err,
                       std::strerror(err)));
            result = 0;
        }
    }
    return result;
}
