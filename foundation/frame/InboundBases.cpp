#include "frame/InboundBases.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/UserDb.h"
#include "base/dprintf.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {
string userOf(unsigned uid) { return userNameOf(static_cast<uid_t>(uid)); }

bool userExists(const char* name, uid_t& uid) {
    ZvPasswd pw;
    if (getpwnam_zv(name, pw) != 0) return false;
    uid = pw.uid;
    return true;
}
}  // namespace

int InboundCmTransAction::peerIs(const char* host) {
    // A daemon there: root, not any user of that machine.
    if (!stream || !stream->peer_authenticated || stream->peer_uid != 0 || !peer || !host || !*host) return 1;
    ZvNetProcess* frame = opaque ? static_cast<ZvNetProcess*>(opaque) : ZvNetProcess::theZvNetProcess;
    if (frame) return frame->machineIs(peer, host) ? 0 : 1;
    return Machine::nameCompare(peer, host);
}

int InboundCmTransAction::commandFilter() {
    // Rows of this family carry a central-manager rule, which the frame has checked.
    SenderRule rule = zv::currentSenderRule();
    if (rule == SenderRule::CentralManager || rule == SenderRule::AnyCentralManager) return 0;
    // Registered under a wider rule or run outside a frame: the check is made here.
    ZvNetProcess* frame = opaque ? static_cast<ZvNetProcess*>(opaque) : ZvNetProcess::theZvNetProcess;
    if (!frame) return 1;
    string cm = frame->centralManagerName();
    return peerIs(cm.c_str());
}

int ZvUserCommand::initialize_for_usercommand(CmdParms*) {
    if (!stream || !stream->peer_authenticated) return 0;
    if (user_name.empty()) user_name = userOf(stream->peer_uid);
    uid_t uid = 0;
    if (user_name.empty() || !userExists(user_name.c_str(), uid)) return 0;
    return (stream->peer_uid == 0 || stream->peer_uid == uid) ? 1 : 0;
}

int ZvUserCommand::check_permission(string& user, Step*) {
    if (!stream || !stream->peer_authenticated) return 0;
    if (stream->peer_uid == 0) return 1;
    uid_t uid = 0;
    return userExists(user.c_str(), uid) && uid == stream->peer_uid ? 1 : 0;
}
