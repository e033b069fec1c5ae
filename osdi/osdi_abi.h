// The records of the Open Source Device Interface, version 0.3, as a
// simulator reads them from a device library: the version words, the table of
// device descriptors and the log hook it fills in, and the descriptor with its
// node, Jacobian and parameter tables and function slots. Field order and
// types are fixed by the interface (plain C layout, 64-bit pointers); nothing
// here is korvel's.
#pragma once

#include <cstdint>

extern "C" {

inline constexpr uint32_t OSDI_NONE = 0xFFFFFFFFu;  // an offset or index that is not there

// Parameter and operating-point variable flags: the value type in the low
// bits, the kind in the top two.
inline constexpr uint32_t PARA_TY_REAL = 0;
inline constexpr uint32_t PARA_KIND_MODEL = 0u << 30;
inline constexpr uint32_t PARA_KIND_INST = 1u << 30;
inline constexpr uint32_t PARA_KIND_OPVAR = 2u << 30;

inline constexpr uint32_t ACCESS_FLAG_SET = 1;
inline constexpr uint32_t ACCESS_FLAG_INSTANCE = 4;

inline constexpr uint32_t JACOBIAN_ENTRY_RESIST = 4;
inline constexpr uint32_t JACOBIAN_ENTRY_REACT = 8;

// What the simulator asks of one eval call, and the analysis it runs.
inline constexpr uint32_t CALC_RESIST_RESIDUAL = 1;
inline constexpr uint32_t CALC_REACT_RESIDUAL = 2;
inline constexpr uint32_t CALC_RESIST_JACOBIAN = 4;
inline constexpr uint32_t CALC_REACT_JACOBIAN = 8;
inline constexpr uint32_t CALC_OP = 32;
inline constexpr uint32_t ANALYSIS_DC = 2048;
inline constexpr uint32_t ANALYSIS_AC = 4096;
inline constexpr uint32_t ANALYSIS_TRAN = 8192;
inline constexpr uint32_t ANALYSIS_IC = 16384;
inline constexpr uint32_t ANALYSIS_STATIC = 32768;

inline constexpr uint32_t EVAL_RET_FLAG_LIM = 1;  // not converged yet: the simulator iterates on
inline constexpr uint32_t EVAL_RET_FLAG_FATAL = 2;

inline constexpr uint32_t LOG_LVL_DISPLAY = 1;
inline constexpr uint32_t LOG_LVL_INFO = 2;
inline constexpr uint32_t LOG_LVL_WARN = 3;
inline constexpr uint32_t LOG_LVL_ERR = 4;

inline constexpr uint32_t INIT_ERR_OUT_OF_BOUNDS = 1;

struct OsdiSimParas {
    char** names;  // simulator parameters by name, null-terminated lists
    double* vals;
    char** names_str;
    char** vals_str;
};

struct OsdiSimInfo {
    OsdiSimParas paras;
    double abstime;      // present simulation time (s)
    double* prev_solve;  // the simulator's present solution, by its node numbers
    double* prev_state;
    double* next_state;
    uint32_t flags;  // CALC_* and ANALYSIS_* bits
};

struct OsdiInitError {
    uint32_t code;
    uint32_t parameter_id;
};

struct OsdiInitInfo {
    uint32_t flags;
    uint32_t num_errors;
    OsdiInitError* errors;
};

struct OsdiNodePair {
    uint32_t node_1;  // row
    uint32_t node_2;  // column
};

struct OsdiJacobianEntry {
    OsdiNodePair nodes;
    uint32_t react_ptr_off;  // instance offset of the reactive entry's matrix pointer, or OSDI_NONE
    uint32_t flags;          // JACOBIAN_ENTRY_* bits
};

struct OsdiNode {
    const char* name;
    const char* units;
    const char* residual_units;
    uint32_t resist_residual_off;  // instance offsets of the node's residuals (doubles)
    uint32_t react_residual_off;   // OSDI_NONE: no reactive residual
    uint32_t resist_limit_rhs_off;
    uint32_t react_limit_rhs_off;
    bool is_flow;  // the unknown is a current (a flow), not a potential
};

struct OsdiParamOpvar {
    const char** name;  // the name, then num_alias aliases
    uint32_t num_alias;
    const char* description;
    const char* units;
    uint32_t flags;
    uint32_t len;  // 0: a scalar
};

struct OsdiNoiseSource {
    const char* name;
    OsdiNodePair nodes;
};

struct OsdiDescriptor {
    const char* name;

    uint32_t num_nodes;
    uint32_t num_terminals;
    OsdiNode* nodes;

    uint32_t num_jacobian_entries;
    OsdiJacobianEntry* jacobian_entries;

    uint32_t num_collapsible;
    OsdiNodePair* collapsible;
    uint32_t collapsed_offset;

    OsdiNoiseSource* noise_sources;
    uint32_t num_noise_src;

    uint32_t num_params;  // instance parameters first, then model parameters
    uint32_t num_instance_params;
    uint32_t num_opvars;
    OsdiParamOpvar* param_opvar;  // num_params + num_opvars records

    uint32_t node_mapping_offset;         // instance offset of num_nodes simulator node numbers
    uint32_t jacobian_ptr_resist_offset;  // instance offset of num_jacobian_entries matrix pointers

    uint32_t num_states;
    uint32_t state_idx_off;

    uint32_t bound_step_offset;  // instance offset of the double bounding the next step, or OSDI_NONE

    uint32_t instance_size;
    uint32_t model_size;

    void* (*access)(void* inst, void* model, uint32_t id, uint32_t flags);
    void (*setup_model)(void* handle, void* model, OsdiSimParas* sim_params, OsdiInitInfo* res);
    void (*setup_instance)(void* handle, void* inst, void* model, double temperature, uint32_t num_terminals,
                           OsdiSimParas* sim_params, OsdiInitInfo* res);
    uint32_t (*eval)(void* handle, void* inst, void* model, OsdiSimInfo* info);
    void (*load_noise)(void* inst, void* model, double freq, double* noise_dens, double* ln_noise_dens);
    void (*load_residual_resist)(void* inst, void* model, double* dst);
    void (*load_residual_react)(void* inst, void* model, double* dst);
    void (*load_limit_rhs_resist)(void* inst, void* model, double* dst);
    void (*load_limit_rhs_react)(void* inst, void* model, double* dst);
    void (*load_spice_rhs_dc)(void* inst, void* model, double* dst, double* prev_solve);
    void (*load_spice_rhs_tran)(void* inst, void* model, double* dst, double* prev_solve, double alpha);
    void (*load_jacobian_resist)(void* inst, void* model);
    void (*load_jacobian_react)(void* inst, void* model, double alpha);
    void (*load_jacobian_tran)(void* inst, void* model, double alpha);
};

}  // extern "C"

static_assert(sizeof(OsdiNode) == 48);
static_assert(sizeof(OsdiJacobianEntry) == 16);
static_assert(sizeof(OsdiParamOpvar) == 40);

// The simulator's log, filled in by the simulator after it has loaded the
// library; null before.
extern "C" void (*osdi_log)(void* handle, const char* message, uint32_t level);
