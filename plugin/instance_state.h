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

// Group 3: the flag words, each 0 or 1 unless said otherwise.
struct FlagWords {
    int16_t step_clock;
    int16_t init_done;
    int16_t memo_valid;         // bits kMemo* below: which parts of the memo hold
    int16_t memo_charge_signs;  // the memo's: kChargeShape*Negative bits below
    int16_t reserved_5;
    int16_t fault_vce;
    int16_t fault_vbe;
    int16_t fault_ic;
    int16_t fault_ib;
    int16_t fault_temp;
    int16_t param_notes;  // kNothingNamed: set-up found a number in every slot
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

// What set-up finds in the list holds until the next set-up, because only
// set-up decides which slots are named: the note that nothing is named (no
// value to refresh) and the span of slots that holds every name.
inline constexpr int16_t kNothingNamed = 1;
inline constexpr int kNamedSpanScale = 128;  // named_span = first * 128 + end

// The memo: what an instance remembers between evaluations to skip work. Its
// fields sit in the places of the record that carry nothing for the host (the
// memo_* doubles below, memo_valid and memo_charge_signs); the host's layout
// leaves no run of spare words long enough for them to lie side by side.
//
// Validity: a part holds only while its bit in memo_valid is set, and a bit is
// set only by the evaluation that stored the part from the parameter values
// as they are. Every writer of a parameter value after set-up (resolution, a
// refreshed named value that came back different, the isothermal junction
// start) calls forget_memos; set-up clears the record with the rest. Within
// that, the scaled values and the knees are further keyed: each applies only
// to the inputs stored beside it, bit for bit.
//   kMemoRangeChecked  the range check has seen the values as they are
//   kMemoScaling       memo_scaling_*: the scaling at memo_scaling_temp, whose
//                      transistor ideality factor had settled (model/evaluate.cpp)
//   kMemoKneeBc, kMemoKneeBe
//                      the knee stored in I_knee_bc or I_knee_be was searched
//                      at the transistor's inputs memo_knee_is, _mvt, _r,
//                      which both junctions share (model/stamps.cpp)
//   kMemoKneeFd        memo_knee_fd_*: the diode's last knee search inputs,
//                      for the knee stored in I_knee_fd (model/stamps.cpp)
//   kMemoChargeLaws    memo_charge_tau_*: the three depletion laws' forward
//                      voltage constants, and in memo_charge_signs the signs
//                      of their lower limits per unit capacitance, kept only
//                      when those are zeros (model/charges.cpp)
//   kMemoIsothermalFlows
//                      p_cond, p_conv, p_rad are the heat flows of an
//                      isothermal device, which sits at TEMPAMB
//                      (thermal/thermal_network.cpp)
inline constexpr int16_t kMemoRangeChecked = 1;
inline constexpr int16_t kMemoScaling = 2;
inline constexpr int16_t kMemoKneeBc = 4;
inline constexpr int16_t kMemoKneeBe = 8;
inline constexpr int16_t kMemoKneeFd = 16;
inline constexpr int16_t kMemoChargeLaws = 32;
inline constexpr int16_t kMemoIsothermalFlows = 64;
// Bits of memo_charge_signs: the lower limit per unit capacitance of that law
// is -0 rather than +0.
inline constexpr int16_t kChargeShapeBeNegative = 1;
inline constexpr int16_t kChargeShapeBcNegative = 2;
inline constexpr int16_t kChargeShapeCeNegative = 4;

inline bool memo_holds(const FlagWords& flags, int16_t part) {
    return (flags.memo_valid & part) != 0;
}
inline void memo_keep(FlagWords& flags, int16_t part) {
    flags.memo_valid = static_cast<int16_t>(flags.memo_valid | part);
}
inline void memo_drop(FlagWords& flags, int16_t part) {
    flags.memo_valid = static_cast<int16_t>(flags.memo_valid & ~part);
}

// Group 4: the state doubles, named after the model's variables; the suffix
// _T marks temperature-scaled values. The memo_* doubles are the memo's (see
// above), in places no request reports.
struct StateDoubles {
    double bjt_sign;           // +1 npn, -1 pnp
    double memo_scaling_temp;  // junction temperature of the remembered scaling
    double t_prev;
    double t_now;
    double delta_t;
    double delta_t_prev;
    double t_cycle_start;
    double t_cycle;
    double memo_knee_is;   // the transistor's knee inputs: Is_bjt_T,
    double memo_knee_mvt;  // mVt of the transistor
    double memo_knee_r;    // and the bulk share in its laws
    double U_nodes;
    double U_early;
    double memo_charge_tau_be;
    double Ube;
    double Ube_prev;
    double Ubc;
    double Uce;
    double Uce_prev;
    double Uce_prev2;
    double U_fd;
    double I_be;
    double memo_charge_tau_bc;
    double I_knee_be;
    double I_bc;
    double memo_charge_tau_ce;
    double I_knee_bc;
    double memo_knee_fd_is;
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
    double memo_knee_fd_mvt;
    double g_fwd;
    double g_be;
    double g_bc;
    double g_ce;
    double S_bjt;
    double memo_knee_fd_r;
    double Bn;
    double Bi;
    double memo_scaling_is;  // its Is_bjt_T
    double memo_scaling_bn;  // its power-law Bn, before the Early law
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
    double memo_scaling_bi;  // its power-law Bi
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

inline void forget_memos(InstanceState& st) {
    st.flags.memo_valid = 0;
}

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
