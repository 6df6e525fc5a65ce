/*
 * Loads the configuration for a command process, decides whether the caller is an administrator,
 * and exchanges single transactions with the master and the resource manager. The constructor
 * records a load failure instead of throwing it on, and verifyConfig reports it, so callers check
 * that before sending. Each request is a transaction object whose do_command writes the request,
 * reads the reply and leaves the outcome in its own fields. The sending method holds a reference
 * on that object, copies the outcome after the queue returns, and only then releases it.
 */
#include "command/ControlCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include "CmdParms.h"
#include "RouteWord.h"
#include "TransAction.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "cmds/AdminCmds.h"
#include "cmds/QueryCmds.h"
#include "command/CommandLine.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "config/ZvMasterConfig.h"
#include "config/ZvStanza.h"
#include "frame/NetProcess.h"
#include "frame/SingleThread.h"
#include "model/MachineRouter.h"
#include "stream/ZvStream.h"

namespace {

constexpr int kControl = CMD_MasterControl;

// Control 71 as the command sends it: the parameters, then the master's answer.
class ControlOutbound : public OutboundTransAction {
public:
    // The transaction takes its own reference on the parameters and drops it in the destructor, so
    // they stay valid for a resend.
    explicit ControlOutbound(CtlParms* p) : OutboundTransAction(kControl, ZV_STREAM_SOCKET), parms_(p) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_MASTER;
        parms_->get_ref("ControlOutbound");
    }
    ~ControlOutbound() override { parms_->rel_ref("ControlOutbound"); }
    void do_command() override {
        stream->encode();
        if (!parms_->route(*stream) || !stream->endofrecord(TRUE)) {
            result = 0;
            return;
        }
        if (!readAnswer(answer)) {
            result = 0;
            return;
        }
        result = 1;
    }
    // One connection attempt and one resend: the master is either there or not.
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    // The value -99 means that no answer was read; sendTransaction treats it as a failure even
    // when the queue reports success.
    int answer = -99;

private:
    CtlParms* parms_;
};

// QueryMachines (32) for every machine; the answer's machine names.
class MachineNamesOutbound : public OutboundTransAction {
public:
    MachineNamesOutbound() : OutboundTransAction(CMD_QueryMachines, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_CM;
    }
    void do_command() override {
        // Failure is assumed first, so each early return below leaves result at 0 and answered
        // false.
        result = 0;
        stream->encode();
        if (!parms.route(*stream) || !stream->endofrecord(TRUE)) return;
        // The request must be complete before the stream turns to decoding, and skiprecord moves
        // to the reply record before the router reads it.
        stream->decode();
        MachineRouter router;
        if (!stream->skiprecord() || !router.route(*stream)) return;
        names = router.names();
        answered = true;
        result = 1;
    }
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    QueryParms parms;
    std::vector<string> names;
    bool answered = false;
};

// QueryRegisteredHosts (223): the count, then each registered host's name.
class RegisteredHostsOutbound : public OutboundTransAction {
public:
    RegisteredHostsOutbound() : OutboundTransAction(CMD_QueryRegisteredHosts, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_CM;
    }
    void do_command() override {
        result = 0;
        stream->encode();
        if (!stream->endofrecord(TRUE)) return;
        stream->decode();
        int count = 0;
        // The count comes from the peer, so it is bounded before it drives the loop: negative
        // values and those above 1000000 are refused, while 0 is a valid empty list.
        if (!stream->skiprecord() || !stream->route(count) || count < 0 || count > 1000000) return;
        for (int i = 0; i < count; ++i) {
            string n;
            // A list that breaks off leaves partial names behind, but answered stays false and the
            // caller does not copy them.
            if (!stream->route(n)) return;
            names.push_back(n);
        }
        answered = true;
        result = 1;
    }
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    std::vector<string> names;
    bool answered = false;
};

// The first machine of the configuration that may run the resource manager, "" when none.
string resourceManagerHost(ZvConfig* c) {
    // The default stanza is skipped because it supplies values for machines and is not a host to
    // connect to.
    if (c)
        for (ZvStanza* m : c->stanzas(ZV_MachineType))
            if (!m->isDefault() && c->boolValue(m, "RESOURCE_MANAGER")) return m->name();
    return string();
}

// A failed stat counts as absence whatever its cause, and an empty path is absent without asking
// the system.
bool exists(const string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The checks run from the master file to the configuration it names, so that a missing file (-8)
// is told apart from one that cannot be loaded (-1). On -8, configFile_ names the file that was
// missing, which is why it is replaced when the second file is the absent one.
ControlCommand::ControlCommand(const char* program) : program_(program ? program : "command") {
    hostName_ = ZvNetProcess::localHostName();
    configFile_ = ZvMasterConfig::defaultPath();
    if (!exists(configFile_)) {
        loadResult_ = -8;
        why_ = string::format("%s not found", configFile_.c_str());
        return;
    }
    auto probe = std::make_unique<ZvConfig>();
    ZvMasterConfig* mc = probe->masterConfig();
    if (!mc) {
        loadResult_ = -1;
        why_ = probe->masterError();
        return;
    }
    sourceFlags_ = mc->flags;
    if ((mc->flags & ZvMasterConfig::FILE_SOURCE) && !mc->configFile.empty() && !exists(mc->configFile)) {
        configFile_ = mc->configFile;
        loadResult_ = -8;
        why_ = string::format("%s not found", configFile_.c_str());
        return;
    }
    // Direct parsing needs both the force flag and a file source; in every other case the reader
    // supplies the configuration.
    if (ZvConfig::configurator_force_parse && (mc->flags & ZvMasterConfig::FILE_SOURCE)) {
        try {
            probe->getRawConfigFromFiles();
            probe->refineConfigObjects();
            // Ownership moves only after both parsing steps succeed. If either throws, config_
            // stays null and the check below turns that into -1.
            config_ = std::move(probe);
        } catch (ZvError& raised) {
            why_ = raised.explain();
        }
    } else {
        config_ = ZvConfigReader::load(why_);
    }
    if (!config_) {
        loadResult_ = -1;
        return;
    }
    // Host name completion borrows this pointer, so from here until the destructor it depends on
    // config_ staying in place.
    config_->makeCurrent();
    setHostnameConfiguration(config_.get());
}

// The destructor body runs before the members are destroyed, so the borrowed pointer is cleared
// while the configuration still exists.
ControlCommand::~ControlCommand() { setHostnameConfiguration(nullptr); }

string ControlCommand::setting(const char* key) const { return config_ ? config_->global(key) : string(); }

int ControlCommand::isSet(const char* key) const {
    return config_ && config_->cluster() && config_->cluster()->find(key) ? 1 : 0;
}

// The order decides the code returned: a load failure wins over everything, and an empty
// administrator list gives -2 even to root. Root is accepted before the user database is
// consulted, so that lookup cannot lock it out; other users must match a listed name exactly.
int ControlCommand::verifyConfig() {
    if (loadResult_) return loadResult_;
    if (!config_) return -1;
    std::vector<string> admins = config_->listValue(config_->cluster(), "ADMINISTRATORS");
    if (admins.empty()) return -2;
    uid_t uid = ::getuid();
    if (uid == 0) return 0;
    ZvPasswd pw;
    if (getpwuid_zv(uid, pw) != 0) return -3;
    for (const string& a : admins)
        if (a == pw.name) return 0;
    return -3;
}

// The return value tells whether the master answered, and status tells what it said. An answer of
// 0 gives return 1 with status 0, an answer of 5 gives return 1 with status -3, and no answer
// gives return 0 with status -1.
int ControlCommand::sendTransaction(CtlParms* p, int daemon, const char* host) {
    status = 0;
    if (!p || daemon != 3 || !host || !config_) {  // 3: the master
        status = -1;
        return 0;
    }
    uid_t uid = ::getuid();
    // The caller's identity is written over whatever p held, using the real user id.
    p->user_id = static_cast<int>(uid);
    p->user_name = userNameOf(uid);
    int port = config_->intValue(config_->cluster(), "MASTER_STREAM_PORT");
    auto* t = new ControlOutbound(p);
    t->get_ref("ControlCommand::sendTransaction");
    SynchronousQueue q(host, port, ZV_STREAM_SOCKET);
    int sent = q.send(t);
    int answer = t->answer;
    t->rel_ref("ControlCommand::sendTransaction");
    if (!sent || answer == -99) {
        status = -1;
        return 0;
    }
    status = answer == 0 ? 0 : -3;
    return 1;
}

int ControlCommand::getClusterMachineNamesFromResd(std::vector<string>& names) {
    names.clear();
    string host = resourceManagerHost(config_.get());
    if (host.empty()) return 0;
    // A non-empty host can only come from a loaded configuration, so config_ needs no null test
    // here.
    int port = config_->intValue(config_->cluster(), "RESOURCE_MGR_PORT");
    auto* t = new MachineNamesOutbound;
    t->get_ref("ControlCommand::getClusterMachineNamesFromResd");
    uid_t uid = ::getuid();
    t->parms.user_id = static_cast<int>(uid);
    t->parms.user_name = userNameOf(uid);
    t->parms.flags = QueryParms::QUERY_ALL;
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    q.send(t);
    // The queue's own result is not used; answered is set only after the whole reply has been
    // read.
    int ok = t->answered ? 1 : 0;
    if (ok) names = t->names;
    t->rel_ref("ControlCommand::getClusterMachineNamesFromResd");
    return ok;
}

int ControlCommand::getRegisteredHostNames(std::vector<string>& names) {
    names.clear();
    string host = resourceManagerHost(config_.get());
    if (host.empty()) return -1;
    int port = config_->intValue(config_->cluster(), "RESOURCE_MGR_PORT");
    auto* t = new RegisteredHostsOutbound;
    t->get_ref("ControlCommand::getRegisteredHostNames");
    SynchronousQueue q(host.c_str(), port, ZV_STREAM_SOCKET);
    q.send(t);
    // Zero registered hosts is a successful answer, so failure needs the separate value -1.
    int n = t->answered ? static_cast<int>(t->names.size()) : -1;
    if (n >= 0) names = t->names;
    t->rel_ref("ControlCommand::getRegisteredHostNames");
    return n;
}
