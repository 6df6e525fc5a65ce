/*
 * Maps enum values to fixed strings by switch. Each switch lists its enumerators without a
 * default, so a compiler that checks enum switches can point out a missing one, and a value
 * outside the enum reaches the return at the end. The results are string literals, so callers must
 * not free them.
 */
#include "base/EnumNames.h"

const char* enum_to_string(RSetSupportType t) {
    switch (t) {
        case RSET_MCM_AFFINITY:
            return "RSET_MCM_AFFINITY";
        case RSET_CONSUMABLE_CPUS:
            return "RSET_CONSUMABLE_CPUS";
        case RSET_USER_DEFINED:
            return "RSET_USER_DEFINED";
        case RSET_NONE:
            return "RSET_NONE";
    }
    return "RSET_NONE";
}

const char* enum_to_string(SmtStateType t) {
    switch (t) {
        case SMT_DISABLED:
            return "SMT_DISABLED";
        case SMT_ENABLED:
            return "SMT_ENABLED";
        case SMT_NOT_SUPPORT:
            return "SMT_NOT_SUPPORT";
        case SMT2_ENABLED:
            return "SMT2_ENABLED";
    }
    return "SMT_NOT_SUPPORT";
}

const char* enum_to_string(QwConnectionType c) {
    switch (c) {
        // The strings drop the QW_ prefix here, while the two functions above return the
        // enumerator's full spelling.
        case QW_MESH:
            return "MESH";
        case QW_TORUS:
            return "TORUS";
        case QW_PREFER_TORUS:
            return "PREFER_TORUS";
    }
    return "UNKNOWN";
}

const char* enum_to_env_string(QwPartitionType t) {
    switch (t) {
        case QW_HPC:
            return "HPC";
        case QW_SMP:
            return "SMP";
        case QW_DUAL:
            return "DUAL";
        case QW_VN:
            return "VN";
    }
    return "UNKNOWN";
}
