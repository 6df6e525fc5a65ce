// What the user's commands of platform/ share: finding the cluster's configuration
// and its scheduler and central manager, the texts for a configuration that is
// missing and a peer that cannot be reached, and the owner's job commands
// (zvcancel, zvhold, zvrelease, zvmodify) sent to the central manager stand-in as
// the calling user (OwnerJobCommand 9100, docs/submit.md).
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/zvstring.h"
#include "model/ReturnData.h"

class ZvConfig;
class OutboundTransAction;
class SynchronousQueue;

namespace zvcmd {

// The configuration (ZORV_CONFIG, else the default master file); null with why set
// when there is none. It is made current: the machines' configured addresses are
// where their names are reached.
std::unique_ptr<ZvConfig> readConfiguration(std::string& why);
// "<prog>: no Zorvane configuration: set ZORV_CONFIG or create <default> (<why>)".
std::string noConfiguration(const char* prog, const std::string& why);
// This machine when the configuration makes it a scheduler (SCHEDD_HOST), else the
// first scheduler machine; empty when none.
std::string schedulerHost(ZvConfig& cfg);
// The machine marked CENTRAL_MANAGER; empty when none.
std::string centralManagerHost(ZvConfig& cfg);
// "cannot reach the <what> at <host> port <port>: <reason>", the reason from the
// queue's last failure.
std::string unreachable(const char* what, const std::string& host, int port, const SynchronousQueue& q);
// Sends t once to the scheduler at host:port, holding a reference on it under prog
// for the send; delivered reads t's outcome before that reference goes. When it is
// false, "<prog>: cannot reach the scheduler ..." goes to the standard error.
// The sender check of an answer: from is one of host's addresses (its configured
// address when it has one).
bool sameHost(const sockaddr_storage& from, const std::string& host);
bool sendToScheduler(const char* prog, const std::string& host, int port, OutboundTransAction* t,
                     const std::function<bool()>& delivered);
// One RemoteReturnCmd (136) read from an accepted, authenticated connection fd, which
// it takes over, answered 1; null (answered 0 or not at all) when it is none.
ReturnDataPtr readReturnData(int fd);

// The actions of OwnerJobCommand (the same numbers as the stand-in's); OWNER_MODIFY
// lets zvmodify's -k keyword choose between priority and wall clock.
enum {
    OWNER_MODIFY = 0,
    OWNER_CANCEL = 1,
    OWNER_HOLD = 2,
    OWNER_RELEASE = 3,
    OWNER_PRIORITY = 4,
    OWNER_WALL_CLOCK = 5
};

struct OwnerLine {
    bool done = false;
    std::string text;
};

// Sends the action (Negotiator::OwnerAction numbers) with its value for the ids to
// host:port; false with why set when no answer came.
bool ownerCommand(const std::string& host, int port, int action, const std::string& value,
                  const std::vector<std::string>& ids, std::vector<OwnerLine>& lines, std::string& why);

// The main of zvcancel, zvhold, zvrelease and zvmodify: options, the configuration,
// one printed line per step ("<prog>: Job step <id> cancelled."); exit 0 only when
// every named job was acted on, 1 otherwise, 2 on bad usage.
int ownerMain(const char* prog, int action, int argc, char** argv);

}  // namespace zvcmd
