#include "command/AcctMrgCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "RouteWord.h"
#include "TransAction.h"
#include "base/HistoryPermission.h"
#include "base/dprintf.h"
#include "cmds/JobCmds.h"
#include "config/ZvConfig.h"
#include "frame/SingleThread.h"
#include "net/NetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

// Copies the whole of from (size bytes) to to at offset at; 0, or -errno.
int appendAll(int from, int to, long long size, off_t at) {
    off_t in = 0;
    long long left = size;
    while (left > 0) {
        ssize_t n = ::copy_file_range(from, &in, to, &at, static_cast<size_t>(left), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        if (n <= 0) return n < 0 ? -errno : -EIO;
        left -= n;
    }
    char buf[1 << 16];
    while (left > 0) {
        ssize_t r = ::pread(from, buf, sizeof buf, in);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r < 0 ? -errno : -EIO;
        for (ssize_t w = 0; w < r;) {
            ssize_t k = ::pwrite(to, buf + w, static_cast<size_t>(r - w), at);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return k < 0 ? -errno : -EIO;
            w += k;
            at += k;
        }
        in += r;
        left -= r;
    }
    return 0;
}

// GetHistory 49 as the collection command sends it.
class GetHistoryOutbound : public OutboundTransAction {
public:
    GetHistoryOutbound(AcctMrgCommand& cmd, int selector, int mode)
        : OutboundTransAction(CMD_GetHistory, ZV_STREAM_SOCKET), cmd_(cmd), selector_(selector), mode_(mode) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    void do_command() override {
        cmd_.status = -1;
        result = 0;
        ZvStream& s = *stream;
        s.encode();
        if (!s.route(selector_) || !s.endofrecord(TRUE)) return;
        s.decode();
        int answer = 0;
        if (!s.skiprecord() || !s.route(answer)) return;
        result = 1;
        switch (answer) {
            case 1:
                break;
            case -1:
                cmd_.status = -3;
                return;
            case -2:
                cmd_.status = -4;
                return;
            case -3:
                cmd_.status = -6;
                return;
            default:
                cmd_.status = -5;
                return;
        }
        // The scheduler empties its file only on a non-zero acknowledgement. Every other
        // outcome answers 0, so that nothing else written on the connection (the end of
        // the transmission) can be read as one.
        int ack = receive(s) ? 1 : 0;
        s.encode();
        if ((!s.route(ack) || !s.endofrecord(TRUE)) && ack)
            dprintfx(D_ALWAYS, "%s: Cannot acknowledge the history file.\n", "zvracctmrg");
    }
    // One connection attempt: a scheduler that is not there is reported as such.
    int reInit(int) override { return 0; }

private:
    // Receives the history into the global file; true when it is there, whole and synced.
    bool receive(ZvStream& s) {
        cmd_.status = -5;
        string tmpl = cmd_.directory + "/.zvracctmrg.XXXXXX";
        std::string path = tmpl.c_str();
        int fd = ::mkstemp(path.data());
        if (fd < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot create a temporary file in %s: errno = %d\n", "zvracctmrg",
                     cmd_.directory.c_str(), errno);
            return false;
        }
        struct Remove {
            std::string p;
            int fd;
            ~Remove() {
                ::close(fd);
                ::unlink(p.c_str());
            }
        } rm{path, fd};
        FileDesc out(fd, FileDesc::PLAIN_FILE);
        NetFile nf(path.c_str(), &out, s);
        // The temporary copy and the appended one exist together.
        nf.setSizeCheck([&](long long size) {
            struct statvfs v;
            if (::fstatvfs(fd, &v) != 0) return 0;
            unsigned long long room = static_cast<unsigned long long>(v.f_bavail) * v.f_frsize;
            return static_cast<unsigned long long>(size) * 2 > room ? 1 : 0;
        });
        long long got = nf.receive();
        out.release();
        if (got == -ENOSPC) {
            cmd_.status = -2;
            return false;
        }
        if (got < 0) return false;
        cmd_.bytes = got;
        // The temporary copy needs no fsync of its own: only the global file must be
        // on the disk before the acknowledgement, and it is fsynced after the append.
        // Only whole histories in the global file: a failed append is cut off again.
        int g = ::open(cmd_.fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode_);
        if (g < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot open %s: errno = %d\n", "zvracctmrg", cmd_.fileName.c_str(),
                     errno);
            return false;
        }
        struct stat st;
        bool ok = ::fstat(g, &st) == 0 && ::fchmod(g, static_cast<mode_t>(mode_)) == 0;
        off_t before = ok ? st.st_size : 0;
        ok = ok && appendAll(fd, g, got, before) == 0 && ::fsync(g) == 0;
        if (!ok) {
            int err = errno;
            if (::ftruncate(g, before) == 0) (void)::fsync(g);
            ::close(g);
            dprintfx(D_ALWAYS, "%s: Cannot add the history to %s: errno = %d\n", "zvracctmrg",
                     cmd_.fileName.c_str(), err);
            return false;
        }
        ::close(g);
        cmd_.status = 1;
        return true;
    }

    AcctMrgCommand& cmd_;
    int selector_;
    int mode_;
};

}  // namespace

AcctMrgCommand::AcctMrgCommand(const char* program, int reservation)
    : control_(std::make_unique<ControlCommand>(program)), reservation_(reservation) {
    directory = control_->setting("GLOBAL_HISTORY");
    permission_ = CheckSetHistoryPermission(control_->setting("HISTORY_PERMISSION"));
}

AcctMrgCommand::~AcctMrgCommand() = default;

void AcctMrgCommand::buildFileName() {
    time_t now = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
    fileName = directory + "/" + (reservation_ ? "reservation_globalhist." : "globalhist.") + stamp;
}

int AcctMrgCommand::sendTransaction(int daemon, const char* host) {
    status = 0;
    bytes = 0;
    ZvConfig* cfg = control_->config();
    if (daemon != 1 || !host || !cfg) return 0;  // 1: the scheduler
    int port = cfg->intValue(cfg->cluster(), "SCHEDD_STREAM_PORT");
    auto* t = new GetHistoryOutbound(*this, reservation_ ? 1 : 0, permission_);
    t->get_ref("AcctMrgCommand::sendTransaction");
    SynchronousQueue q(host, port, ZV_STREAM_SOCKET);
    q.send(t);
    t->rel_ref("AcctMrgCommand::sendTransaction");
    return status == 1 ? 1 : 0;
}
