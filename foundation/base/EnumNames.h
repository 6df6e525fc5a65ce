// The enumerations whose names the logs, environments and listings print, with
// their names (enum_to_string; enum_to_env_string for the partition types as a
// block-machine step's environment gives them).
#pragma once

// Resource set support of a machine (RSET_SUPPORT).
enum RSetSupportType {
    RSET_MCM_AFFINITY = 0,
    RSET_CONSUMABLE_CPUS = 1,
    RSET_USER_DEFINED = 2,
    RSET_NONE = 3
};
// SMT state of a machine: off, on, no SMT, the two-thread mode.
enum SmtStateType { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2, SMT2_ENABLED = 3 };
// Connection and partition types of a block-machine step's partition.
enum QwConnectionType { QW_MESH = 0, QW_TORUS = 1, QW_PREFER_TORUS = 2 };
enum QwPartitionType { QW_HPC = 0, QW_SMP = 1, QW_DUAL = 2, QW_VN = 3 };

// "RSET_MCM_AFFINITY" ...; "RSET_NONE" for any other value.
const char* enum_to_string(RSetSupportType t);
// "SMT_DISABLED", "SMT_ENABLED", "SMT_NOT_SUPPORT", "SMT2_ENABLED"; "SMT_NOT_SUPPORT" for
// any other value.
const char* enum_to_string(SmtStateType t);
// "MESH", "TORUS", "PREFER_TORUS"; "UNKNOWN" for any other value.
const char* enum_to_string(QwConnectionType c);
// "HPC", "SMP", "DUAL", "VN"; "UNKNOWN" for any other value.
const char* enum_to_env_string(QwPartitionType t);
