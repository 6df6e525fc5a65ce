// Intermediate inbound bases: commands that only the current central manager may
// send, and commands sent on behalf of a user. Their filters judge the peer by the
// connection's authenticated identity, never by names the request carries.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class CmdParms;
class Step;

// Runs only when the authenticated peer is a daemon (root) on the frame's current
// central manager. Register its rows with SenderRule::CentralManager (or
// AnyCentralManager for the widened commands, whose filters narrow it again): the
// frame then checks the sender once and this filter admits; under any other rule, or
// run outside a frame, the filter makes the check itself.
class InboundCmTransAction : public InboundTransAction {
public:
    InboundCmTransAction(ZvStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    // 0 when the peer is root on the central manager (Machine::nameCompare), else nonzero.
    int commandFilter() override;

protected:
    // 0 when the peer is root on the machine of that name over an authenticated connection.
    int peerIs(const char* host);
};

// A command on behalf of a user; the user is the connection's authenticated uid.
class ZvUserCommand : public InboundTransAction {
public:
    ZvUserCommand(ZvStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
    // 0 when the user is not valid on this host or is not the authenticated peer
    // (root may act for any user); 1 otherwise. When the user-name text is empty
    // it becomes the authenticated user's name.
    virtual int initialize_for_usercommand(CmdParms* parms);
    // 0 = not authorised. The base authorises the named user when it is the
    // authenticated peer, and root for anyone; subclasses add ownership checks.
    virtual int check_permission(string& user, Step* step);
    const string& userName() const { return user_name; }

protected:
    string user_name;
};
