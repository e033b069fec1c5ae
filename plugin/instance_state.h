// InstanceState: everything korvel remembers about one placed transistor
// between two requests. The host allocates the block (state_size bytes) and
// passes its handle with every UDMMain call; the layout is the host's record
// and is asserted group by group below. Groups 1 to 6 keep their offsets in
// every build; only the pointer array of group 6 grows with the pointer size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel {

#pragma pack(push, 4)

// Group 1: the integer words.
struct IntegerWords {
    int32_t trace[8];  // output channels TRACE0..TRACE7
    int32_t step_count;
    int32_t rise_count;
    int32_t fall_count;
    uint32_t setup_mark;      // kSetUpMark once set-up has written the block (plugin/setup.cpp)
    uint32_t setup_instance;  // the InstanceState handle that set-up wrote it through
    int32_t pattern_entries;
    int32_t stamp_entries;
    int32_t pattern_spare;
    int32_t stamp_spare;
    int32_t ac_pattern_entries;
    int32_t ac_stamp_spare;
};

// Set-up's mark: a block whose two words do not hold it and the handle it
// comes with was never written by set-up, and its name pointers are not
// korvel's to free.
inline constexpr uint32_t kSetUpMark = 0x4B52564Cu;

// Group 3: the flag words, each 0 or 1.
struct FlagWords {
    int16_t step_clock;
    int16_t init_done;
    int16_t knee_memo_valid;     // bits 1, 2, 4: junctions whose knee inputs below are set; 8: model/stamps.cpp
    int16_t scaling_memo_valid;  // 1: scaling_memo_* below hold a settled scaling (model/evaluate.cpp)
    int16_t charge_memo;         // bits: what the charge rows keep (model/charges.cpp)
    int16_t fault_vce;
    int16_t fault_vbe;
    int16_t fault_ic;
    int16_t fault_ib;
    int16_t fault_temp;
    int16_t param_notes;  // bits kNothingNamed, kRangeChecked, kNoConnectorImpedance below
    int16_t fwd_on;
    int16_t therm_on;
    int16_t therm_transient;
    int16_t new_step;
    int16_t dyn_on;
    int16_t charge;
    int16_t charge_prev;
    int16_t named_span;  // named slots lie in first * 128 + end (set-up; 0: not known, scan all)
    int16_t cap_off;
};

// Bits of param_notes: set-up found a number in every slot (no name to
// refresh); the range check has seen the values as they are (the parameter
// values have not changed since it last ran); the connectors' stamps have
// found every connector resistance and inductance negligible in the values as
// they are (model/stamps.cpp).
inline constexpr int16_t kNothingNamed = 1;
inline constexpr int16_t kRangeChecked = 2;
inline constexpr int16_t kNoConnectorImpedance = 4;

inline void set_param_note(FlagWords& flags, int16_t bits) {
    flags.param_notes = static_cast<int16_t>(flags.param_notes | bits);
}
inline void clear_param_note(FlagWords& flags, int16_t bits) {
    flags.param_notes = static_cast<int16_t>(flags.param_notes & ~bits);
}

// named_span's scale: first * kNamedSpanScale + end.
inline constexpr int kNamedSpanScale = 128;

// Bit of knee_memo_valid: the base-collector and base-emitter knees are in
// place for the scaled values the instance holds (model/stamps.cpp).
inline constexpr int16_t kKneeInputsCurrent = 8;

// What an instance keeps from its parameter values (a settled temperature
// scaling and the switches it set, the knees' note above, the charge laws'
// constants, the range check's and the connectors' notes) holds only while
// those values stay as they were: forgotten whenever a value may have changed
// after set-up (name resolution, a refreshed named value that came back
// different).
inline void forget_parameter_derived(FlagWords& flags) {
    clear_param_note(flags, kRangeChecked | kNoConnectorImpedance);
    flags.scaling_memo_valid = 0;
    flags.knee_memo_valid = static_cast<int16_t>(flags.knee_memo_valid & ~kKneeInputsCurrent);
    flags.charge_memo = 0;
}

// Group 4: the state doubles, named after the model's variables; the suffix
// _T marks temperature-scaled values. The knee_* doubles sit in places no
// request reports: each junction's knee search inputs of the evaluation that
// found I_knee_*, so that the next evaluation reuses the knee when all three
// are bitwise the same (set-up clears them with knee_memo_valid).
struct StateDoubles {
    double bjt_sign;           // +1 npn, -1 pnp
    double scaling_memo_temp;  // junction temperature of the remembered scaling
    double t_prev;
    double t_now;
    double delta_t;
    double delta_t_prev;
    double t_cycle_start;
    double t_cycle;
    double knee_bc_is;
    double knee_bc_mvt;
    double knee_bc_r;
    double U_nodes;
    double U_early;
    double knee_be_is;
    double Ube;
    double Ube_prev;
    double Ubc;
    double Uce;
    double Uce_prev;
    double Uce_prev2;
    double U_fd;
    double I_be;
    double knee_be_mvt;
    double I_knee_be;
    double I_bc;
    double knee_be_r;
    double I_knee_bc;
    double knee_fd_is;
    double I_c;
    double I_knee_fd;
    double I_fd;
    double I_cc_prev2;
    double I_cc_prev;
    double I_cc;
    double I_bb_prev4;
    double I_bb_prev3;
    double I_bb_prev2;
    double I_bb_prev;
    double I_bb;
    double I_b;
    double knee_fd_mvt;
    double g_fwd;
    double g_be;
    double g_bc;
    double g_ce;
    double S_bjt;
    double knee_fd_r;
    double Bn;
    double Bi;
    double scaling_memo_is;     // its Is_bjt_T
    double charge_memo_tau_be;  // forward voltage constant of the base-emitter depletion law
    double p_cond;
    double p_conv;
    double p_rad;
    double p_el;
    double p_el_prev;
    double temp_jnct_prev;
    double temp_jnct;
    double temp_intr;
    double temp_intr0;
    double temp_case;
    double temp_case0;
    double e_switch;
    double p_switch;
    double e_tot;
    double p_tot;
    double C_be;
    double C_bc;
    double C_ce;
    double C0_be_T;
    double C0_bc_T;
    double C0_ce_T;
    double i_edge;
    double tau_be_T;
    double tau_bc_T;
    double Uea_T;
    double m_bjt_T;
    double charge_memo_tau_bc;  // forward voltage constant of the base-collector depletion law
    double Rbb_bjt_T;
    double m_fd_T;
    double Is_fd_T;
    double Rbb_fd_T;
    double Rs_ce;
    double Rs_bc;
};

// Group 5: one record per parameter slot.
struct ParamSlot {
    uint8_t reserved[32];  // never read or written
    uint8_t numeric;       // 1: value is a number; 0: a name the host resolves
    int32_t host_ref[2];   // the host's reference to a named quantity
    double value;
};

struct InstanceState {
    IntegerWords words;          // group 1
    double dd[10];               // group 2, channels DD0..DD9; set-up leaves it alone
    FlagWords flags;             // group 3
    StateDoubles s;              // group 4
    ParamSlot params[70];        // group 5
    char* param_names[70];       // group 6, heap copies of named fields
    int16_t range_reported[70];  // group 7, once-only flags of the range check
};

#pragma pack(pop)

static_assert(sizeof(IntegerWords) == 76);
static_assert(sizeof(FlagWords) == 40);
static_assert(sizeof(StateDoubles) == 672);
static_assert(sizeof(ParamSlot) == 52);
static_assert(offsetof(ParamSlot, numeric) == 32);
static_assert(offsetof(ParamSlot, host_ref) == 36);
static_assert(offsetof(ParamSlot, value) == 44);
static_assert(offsetof(InstanceState, words) == 0);
static_assert(offsetof(InstanceState, dd) == 76);
static_assert(offsetof(InstanceState, flags) == 156);
static_assert(offsetof(InstanceState, s) == 196);
static_assert(offsetof(InstanceState, params) == 868);
static_assert(offsetof(InstanceState, param_names) == 4508);
static_assert(offsetof(InstanceState, range_reported) == (sizeof(void*) == 4 ? 4788 : 5068));
static_assert(sizeof(InstanceState) == (sizeof(void*) == 4 ? 4928 : 5208));
static_assert(offsetof(StateDoubles, temp_jnct) == 57 * 8);
static_assert(offsetof(StateDoubles, Rs_bc) == 83 * 8);

inline constexpr uint16_t kStateSize = sizeof(InstanceState);

}  // namespace korvel
