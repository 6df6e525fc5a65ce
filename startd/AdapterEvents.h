// Switch adapter events on the node: the starter's report of a switch table whose
// windows could not be cleaned (SwitchTableFailureCmd 92), the list of bad switch
// adapters, the switch-table error (one mail to the administrators, the configured
// ACTION_ON_SWITCH_TABLE_ERROR, and with DRAIN_ON_SWITCH_TABLE_ERROR a drain for the
// error), the bad adapters' windows restored on every poll, the review at
// reconfiguration, and the node's return to service when the last bad adapter
// recovers (RESUME_ON_SWITCH_TABLE_ERROR_CLEAR). The adapters themselves are the
// switch adapter layer's (SwitchAdapters.h).
//
// Locks: the bad list only under Startd::bad_adapters_lock; no adapter operation
// runs while it is held.
#pragma once

#include <memory>

class ZvNetProcess;
class SwitchAdapter;

void zv_register_adapter_commands(ZvNetProcess* d);
// The hooks the adapter layer calls.
void zv_adapterFailure(const std::shared_ptr<SwitchAdapter>& a);
void zv_adapterRecovery(const std::shared_ptr<SwitchAdapter>& a);
// Number of bad switch adapters.
int zv_badAdaptersSize();
// A switch-table error (adapter may be null: no mail); once until a resume.
void zv_handleSWTBLerror(SwitchAdapter* a);
// Every poll: the bad adapters try to restore their windows.
void zv_restoreWindows();
// At reconfiguration: adapters no longer configured leave the bad list.
void zv_reviewWindows();
// The cluster settings of the switch-table error.
bool zv_drainOnSwitchTableError();
bool zv_resumeOnSwitchTableErrorClear();
