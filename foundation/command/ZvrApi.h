// The command API's error reporting and calls shared by the administration commands
// (cluster keys, spool moves). Every call takes the API version 410 first and leaves
// its failure, as a ZvError chain the caller deletes, in *error.
#pragma once

#include "base/zverror.h"

constexpr int ZVR_API_VERSION = 410;

// Prints the chain held in *error (newest first) on the default printer, as errors
// with flag 1, as plain messages with 0, and answers the printed text (malloc'd, the
// caller frees it; an empty text without an error). The error stays with the caller.
char* zvr_error(ZvError** error, int flag);

// zvr_cluster_auth's request: the action (0: create the cluster's key material) and a
// field kept for later actions.
struct ZvClusterAuthRequest {
    int* action = nullptr;
    void* reserved = nullptr;
};

// Creates the cluster's key material in the configured key directory (CLUSTER_KEY_DIR):
// see docs/admin.md. Root only. 0 on success; -1 with *error set otherwise.
int zvr_cluster_auth(int version, ZvClusterAuthRequest* request, ZvError** error);
