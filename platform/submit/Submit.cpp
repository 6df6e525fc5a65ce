/*
 * Carries one job to the scheduler over a single connection. submit queues a transaction whose
 * do_command runs the whole exchange: it reads a job number, sends the job built with that number,
 * waits for the first answer, sends the files and reads the second answer. Each step depends on
 * the one before, and the outcome is left in the SubmitResult that submit returns.
 */
#include "Submit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "RouteWord.h"
#include "TransAction.h"
#include "base/UserDb.h"
#include "base/version.h"
#include "cmds/JobCmds.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "net/NetFile.h"
#include "route/Element.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace zvsubmit {

namespace {

// Sends one file as its own record; false when it could not be read or sent.
bool sendFile(ZvStream& s, const std::string& path, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    FileDesc f(fd, FileDesc::PLAIN_FILE);
    NetFile nf(path.c_str(), &f, s);
    long long n = nf.send();
    if (n < 0) {
        // A negative result is an errno value with its sign turned, so it is negated for strerror.
        why = "cannot send " + path + ": " + std::strerror(static_cast<int>(-n));
        return false;
    }
    return true;
}

// Holds references to the caller's spec, options and result, so these must outlive the exchange.
class SubmitTransaction : public OutboundTransAction {
public:
    SubmitTransaction(const JobSpec& spec, const SubmitOptions& o, SubmitResult& r)
        : OutboundTransAction(CMD_GetJobid, ZV_STREAM_SOCKET), spec_(spec), o_(o), r_(r) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_SCHEDD;
    }
    int reInit(int) override { return 0; }

    void do_command() override {
        result = 0;
        ZvStream& s = *stream;
        if (!s.endofrecord(TRUE)) return fail("cannot send GetJobid");
        s.decode();
        string host;
        int number = -1;
        if (!s.skiprecord() || !s.route(host) || !s.route(number))
            return fail("no job number from the scheduler");
        // A negative number means that no job number was given; the host text then carries the
        // reason.
        if (number < 0) {
            return fail(host == "Drained" ? "the scheduler is drained and takes no jobs"
                                          : "the scheduler could not give a job number");
        }
        Job* job = buildJob(spec_, host.c_str(), number, o_.jcfPath);
        job->get_ref("zvsubmit");
        if (o_.returnPort > 0) job->frontend_port_ = o_.returnPort;
        if (o_.alterJob) o_.alterJob(job);
        // Copied after alterJob and before the send, so the id is that of the job as sent, is
        // known to the caller even when a later step fails, and does not depend on job after its
        // release.
        r_.jobId = job->id().c_str();
        int version = o_.protocolVersion > 0 ? o_.protocolVersion : ZV_PROTOCOL_VERSION;
        unsigned word = zv_route_word(senderType, receiverType,
                                      o_.arrivalCommand > 0 ? o_.arrivalCommand : CMD_JobArrived);
        s.encode();
        s.setRouteFlag(word);
        bool sent = s.route(version) && s.route(word) && Element::route_encode(s, job) && s.endofrecord(TRUE);
        // Released before sent is looked at, so the failure path gives the reference back too; job
        // must not be used below.
        job->rel_ref("zvsubmit");
        if (!sent) return fail("cannot send the job");
        s.decode();
        int first = -1;
        if (!s.skiprecord() || !s.route(first)) return fail("no answer to the job");
        r_.firstAnswer = first;
        if (first != 1) return fail("the scheduler refused the job (see its log)");
        if (o_.beforeFiles) o_.beforeFiles();
        std::string why;
        int n = 0;
        for (const StepSpec& st : spec_.steps) {
            // n counts from 0, so the default of -1 matches no step. The announced size is 1048576
            // bytes, but 100 follow before the record ends.
            if (n++ == o_.abortExecutable) {
                long long size = 1 << 20;
                std::vector<char> part(100, 'x');
                s.encode();
                s.route(size);
                s.routeBytes(part);
                s.endofrecord(TRUE);
                return fail("transfer broken off");
            }
            if (!sendFile(s, st.executable, why)) return fail(why);
        }
        // Tests the version written in the header, not this build's: a caller that asks for 99
        // ends after the executables, while 100 adds the flag record and, for flag 1, the file.
        if (version > 99) {
            int flag = o_.jcfPath.empty() ? 0 : 1;
            s.encode();
            if (!s.route(flag) || !s.endofrecord(TRUE)) return fail("cannot send the job command file flag");
            if (flag && !sendFile(s, o_.jcfPath, why)) return fail(why);
        }
        s.decode();
        int second = -1;
        if (!s.skiprecord() || !s.route(second)) {
            // The scheduler may have stored the job before it could answer.
            r_.mayBeQueued = true;
            return fail("no answer after the files: the job may have been queued; check with zvq");
        }
        r_.secondAnswer = second;
        // Answer 2 comes with a text for the user; ok and result keep their failure values.
        if (second == 2) {
            string text;
            s.route(text);
            r_.message = text.c_str();
            return;
        }
        if (second != 1) return fail("the scheduler could not take the job's files (see its log)");
        r_.ok = true;
        result = 1;
    }

private:
    // The first reason is kept, so a later failure cannot hide it.
    void fail(const std::string& why) {
        if (r_.message.empty()) r_.message = why;
        result = 0;
    }
    const JobSpec& spec_;
    const SubmitOptions& o_;
    SubmitResult& r_;
};

}  // namespace

// r is read right after send, so do_command must have finished by then. The reference taken here
// keeps t usable until it is released.
SubmitResult submit(const JobSpec& spec, const SubmitOptions& options) {
    SubmitResult r;
    auto* t = new SubmitTransaction(spec, options, r);
    t->get_ref("zvsubmit");
    SynchronousQueue q(options.host.c_str(), options.port, ZV_STREAM_SOCKET);
    q.send(t);
    t->rel_ref("zvsubmit");
    // An empty message means that do_command reported nothing, which is taken as a connection that
    // never came about; the queue's own reason is added when it has one.
    if (!r.ok && r.message.empty()) {
        r.message = "cannot reach the scheduler at " + options.host + " port " + std::to_string(options.port);
        if (q.failure().length()) r.message += std::string(": ") + q.failure().c_str();
    }
    return r;
}

}  // namespace zvsubmit
