/*
 * Keeps the rule of the command each thread is running and puts rules into words for log lines. A
 * SenderRuleScope saves the thread's rule when built, installs its own and restores the saved one
 * when destroyed. Nested scopes must therefore end in reverse order, on the thread that built
 * them; currentSenderRule reads whichever is innermost.
 */
#include "SenderRule.h"

namespace {
thread_local SenderRule t_rule = SenderRule::Anyone;
}  // namespace

const char* senderRuleText(SenderRule rule) {
    switch (rule) {
        case SenderRule::Anyone:
            return "an authenticated peer";
        case SenderRule::ClusterDaemon:
            return "a daemon of this cluster";
        case SenderRule::CentralManager:
            return "the central manager";
        case SenderRule::AnyCentralManager:
            return "a central manager of the configuration";
        case SenderRule::Administrator:
            return "an administrator";
        case SenderRule::LocalMaster:
            return "the local master";
        case SenderRule::StepMachine:
            return "a machine of the step";
        case SenderRule::StepStarter:
            return "a starter on a machine of the step";
        case SenderRule::Self:
            return "this daemon";
        case SenderRule::LocalMasterOrSelf:
            return "the local master or this daemon";
        case SenderRule::LocalStarter:
            return "a starter of this machine";
        case SenderRule::ManagerCandidate:
            return "the master of this machine or of a manager candidate";
        case SenderRule::JoinedClusterScheduler:
            return "a scheduler of a joined cluster";
    }
    // Reached only by a number cast to SenderRule that matches no enumerator, since every
    // enumerator returns above.
    return "unknown";
}

bool senderRuleTakesTls(SenderRule rule) {
    // The other rules name a uid, which a TLS peer does not have.
    return rule == SenderRule::JoinedClusterScheduler;
}

namespace zv {
SenderRule currentSenderRule() { return t_rule; }

// previous_ is initialised before the body overwrites t_rule, so it holds the outer rule.
SenderRuleScope::SenderRuleScope(SenderRule rule) : previous_(t_rule) { t_rule = rule; }

SenderRuleScope::~SenderRuleScope() { t_rule = previous_; }
}  // namespace zv
