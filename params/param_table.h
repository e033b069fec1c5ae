// The one table of the 70 model parameters: name, description, unit, default
// text, initial value, bounds and variable name. Set-up writes the initial
// values, the catalogue reports names, descriptions and default texts (or the
// variable names in the variable-name variant), and the range check compares
// with the bounds. Slot n is catalogue entry 33 + n and field n of the set-up
// list.
#pragma once

#include <array>

namespace korvel {

// Gives each parameter a slot number and, in the row at the same position, its texts, starting
// value and limits. A Param value converts to a plain index into kParams, and the same number plus
// 33 is the catalogue index, so the enum order and the row order have to change together. The
// table is a compile-time constant, so it needs no set-up call and can be read from several
// threads at once. The thresholds at the end turn the switch parameters, which are held as
// doubles, into modes.
enum Param : int {
    TYPE_BJT = 0,
    TYPE_FWD = 1,
    TYPE_THERM = 2,
    TYPE_DYN = 3,
    BN0 = 4,
    BI0 = 5,
    VEARLY = 6,
    M0 = 7,
    ISAT0 = 8,
    // Bulk resistance of the base junction; the resistance of the base connector is the separate
    // slot 16. Both have bounds 0 to 1000 Ohm, so the range check cannot tell when the two are
    // mixed up.
    RB0 = 9,
    M0_FWD = 10,
    ISAT0_FWD = 11,
    RB0_FWD = 12,
    // Slots 13 to 18 are inductance and resistance pairs for collector, base and emitter. All six
    // start at 0 and have 0 as lower bound, so a connector without either is in range. The default
    // texts "1n" and "1m" carry scale suffixes, which whoever parses them has to understand.
    LC = 13,
    RC = 14,
    LB = 15,
    RB = 16,
    LE = 17,
    RE = 18,
    // Slots 19 to 21 report the default text "TEMP", a name and not a number; the host's import
    // service resolves it to the circuit temperature in degC. The lower bound of -273.15 is
    // absolute zero.
    TEMPAMB = 19,
    TEMP0 = 20,
    TEMPJNCT0 = 21,
    VGAP = 22,
    VNOM = 23,
    INOM = 24,
    VBREAK_CE = 25,
    VBREAK_BE = 26,
    IBREAK_C = 27,
    IBREAK_B = 28,
    TEMPBREAK = 29,
    RFAULT_CE = 30,
    RFAULT_BE = 31,
    C_THERM_J = 32,
    // Both thermal resistances have a lower bound of 1e-6, so a value in range is above zero,
    // while the thermal capacitances may be exactly 0.
    R_THERM_I = 33,
    C_THERM_I = 34,
    R_THERM_C = 35,
    C_THERM_AMB = 36,
    // Coefficient and area both use cm2, so their product comes out in W/K: the default texts give
    // 1e-2 * 10 = 0.1 W/K, and the initial values 0.001 * 100 give the same. Moving one of them to
    // m2 means moving the other.
    ALPHA_CONV = 37,
    A_CONV = 38,
    SIGMA_RAD = 39,
    A_RAD = 40,
    G_COND_AMB = 41,
    // Three groups of four follow, for BE, BC and CE, each in the order reference capacitance,
    // diffusion potential, exponent, constant part; the same quantity of the next junction is
    // therefore 4 slots on. ALPHA_BE, ALPHA_BC and ALPHA_CE are capacitance exponents, unlike the
    // temperature coefficients from slot 57 on.
    C0_BE = 42,
    VDIFF_BE = 43,
    ALPHA_BE = 44,
    DELTA_BE = 45,
    C0_BC = 46,
    VDIFF_BC = 47,
    ALPHA_BC = 48,
    DELTA_BC = 49,
    C0_CE = 50,
    VDIFF_CE = 51,
    ALPHA_CE = 52,
    DELTA_CE = 53,
    TAU_BE = 54,
    TAU_BC = 55,
    DAMPING = 56,
    // Slots 57 to 69 are temperature coefficients, and all start at 0. Their bounds are -20 to 20,
    // except for the two saturation currents (slots 61 and 64), which get -100 to 100.
    ALPHA_BN = 57,
    ALPHA_BI = 58,
    ALPHA_VEARLY = 59,
    ALPHA_M = 60,
    ALPHA_ISAT = 61,
    ALPHA_RB = 62,
    ALPHA_M_FWD = 63,
    ALPHA_ISAT_FWD = 64,
    ALPHA_RB_FWD = 65,
    ALPHA_CBE = 66,
    ALPHA_CBC = 67,
    ALPHA_TAU_BE = 68,
    // Last slot, catalogue entry 33 + 69 = 102; the nodes follow directly at 103, so a parameter
    // added after it pushes them up by one.
    ALPHA_TAU_BC = 69,
};

// Rows are filled by position, so a field inserted in the middle shifts the values after it in all
// 70 rows. Neighbours of one type, such as initial, lower and upper, can trade places without a
// compile error.
struct ParamDef {
    const char* name;
    const char* description;
    // For readers of the table only: catalogue_entry does not copy it into the record.
    const char* unit;          // SI; thermal quantities in the network's units
    const char* default_text;  // reported by the catalogue
    // Independent of default_text: BI0 reports "5" but starts at 2, and VEARLY reports "1e3" but
    // starts at 1e6. Changing one leaves the other as it was.
    double initial;            // written by set-up
    // Some initial values lie exactly on a bound, such as LC at its lower bound 0 and C_THERM_J at
    // its upper bound 1, so a strict comparison would reject them.
    double lower;              // inclusive bounds of the range check
    double upper;
    // False for IBREAK_B alone. Its bounds are both 0 while it starts at 10, so turning the check
    // on would first need real bounds.
    bool checked;          // false: the range check skips the slot
    const char* variable;  // reported by the variable-name catalogue variant
};

// Row n has to describe the Param with value n: row 19 is TEMPAMB, which catalogue_entry reaches
// as index 52. A row too many fails to compile, but one too few would leave a last row with null
// texts.
inline constexpr std::array<ParamDef, 70> kParams = {{
    {"TYPE_BJT", "BJT type -1:pnp  1:npn", "", "1", 1, -1, 1, true, "typ_bjt"},
    {"TYPE_FWD", "FWD type 0:no  1:static", "", "0", 0, 0, 1, true, "typ_fwd"},
    {"TYPE_THERM", "0:isothermic  1:static  2:transient", "", "0", 0, 0, 2, true, "typ_therm"},
    {"TYPE_DYN", "0:static  1:transient", "", "1", 0, 0, 1, true, "typ_dyn"},
    {"BN0", "Normal Current Gain", "", "250", 250, 1, 10000, true, "Bn"},
    {"BI0", "Inverse Current Gain", "", "5", 2, 1e-9, 1000, true, "Bi"},
    {"VEARLY", "Abs. Value of Early Voltage", "V", "1e3", 1e6, 1, 1e18, true, "Uea"},
    {"M0", "Ideality Factor of Base Junction", "", "1.4", 1.35, 0.1, 20, true, "m_bjt"},
    {"ISAT0", "Saturation Current of Base Junction", "A", "1e-9", 1e-14, 1e-18, 1e-6, true, "Is_bjt"},
    {"RB0", "Bulk Resistance of Base Junction", "Ohm", "10e-3", 0.001, 0, 1000, true, "Rbb_bjt"},
    {"M0_FWD", "Ideality Factor of FWD", "", "1.4", 1.35, 0.1, 20, true, "m_fd"},
    {"ISAT0_FWD", "Saturation Current of FWD", "A", "1e-9", 1e-14, 1e-18, 1e-6, true, "Is_fd"},
    {"RB0_FWD", "Bulk Resistance of FWD", "Ohm", "10e-3", 0.001, 0, 1000, true, "Rbb_fd"},
    {"LC", "Collector Connector Inductance", "H", "1n", 0, 0, 1, true, "L_cc"},
    {"RC", "Collector Connector Resistance", "Ohm", "1m", 0, 0, 1000, true, "R_cc"},
    {"LB", "Base Connector Inductance", "H", "0", 0, 0, 1, true, "L_bb"},
    {"RB", "Base Connector Resistance", "Ohm", "1m", 0, 0, 1000, true, "R_bb"},
    {"LE", "Emitter Connector Inductance", "H", "0", 0, 0, 1, true, "L_ee"},
    {"RE", "Emitter Connector Resistance", "Ohm", "0", 0, 0, 1000, true, "R_ee"},
    {"TEMPAMB", "Ambient Temperature", "degC", "TEMP", 20, -273.15, 200, true, "Tc"},
    {"TEMP0", "Reference Temperature", "degC", "TEMP", 20, -273.15, 200, true, "Tc0"},
    {"TEMPJNCT0", "Junction Temperature at Simulation Start", "degC", "TEMP", 20, -273.15, 200, true, "Tcj0"},
    {"VGAP", "Band Gap Voltage", "V", "1.11", 1.1, 0.1, 10, true, "Ugap"},
    {"VNOM", "Nominal Voltage", "V", "10", 10, 1, 1e18, true, "U_nominal"},
    {"INOM", "Nominal Current", "A", "1", 10, 0.001, 1e18, true, "I_nominal"},
    {"VBREAK_CE", "Breakthrough Collector-Emitter Voltage", "V", "1e4", 2000, 1, 1e18, true, "Uce_br"},
    {"VBREAK_BE", "Breakthrough Base-Emitter Voltage", "V", "1e4", 100, 1, 1e18, true, "Ube_br"},
    {"IBREAK_C", "Breakthrough Collector Current", "A", "1e3", 1000, 0.001, 1e18, true, "Ic_br"},
    {"IBREAK_B", "Breakthrough Base Current", "A", "1e3", 10, 0, 0, false, "Ib_br"},
    {"TEMPBREAK", "Breakthrough Junction Temperature", "degC", "1e3", 150, 0, 1000, true, "Tj_br"},
    {"RFAULT_CE", "Collector-Emitter Resistance after Fault", "Ohm", "1e-3", 0.001, 1e-6, 1e18, true, "Rce_br"},
    {"RFAULT_BE", "Collector-Emitter Resistance after Fault", "Ohm", "1e-3", 0.001, 1e-6, 1e18, true, "Rbe_br"},
    {"C_THERM_J", "Thermal Junction Capacitance", "J/K", "2e-2", 1, 0, 1, true, "C_th_j"},
    {"R_THERM_I", "Thermal Resistance Junction to Case", "K/W", "0.2", 0.001, 1e-6, 1e6, true, "R_th_i"},
    {"C_THERM_I", "Thermal Intrinsic Capacitance", "J/K", "5e-2", 1, 0, 10, true, "C_th_i"},
    {"R_THERM_C", "Thermal Resistance Case to Ambient", "K/W", "0.5", 1, 1e-6, 1e6, true, "R_th_c"},
    {"C_THERM_AMB", "Thermal Ambient Capacitance", "J/K", "0.5", 1, 0, 100, true, "C_th_a"},
    {"ALPHA_CONV", "Convection Number (>= 1m)", "W/(cm2 K)", "1e-2", 0.001, 0, 1e6, true, "alpha_th"},
    {"A_CONV", "Convection Area", "cm2", "10.0", 100, 0, 1e6, true, "A_k"},
    {"SIGMA_RAD", "Radiation Number (>= 5.7p)", "W/(cm2 K4)", "5.7e-12", 5.7e-12, 0, 5.7e-12, true, "sigma_th"},
    {"A_RAD", "Radiation Area", "cm2", "10.0", 100, 0, 1e6, true, "A_s"},
    {"G_COND_AMB", "Thermal Conductivity to Ambient", "W/K", "2.0", 0, 0, 1000, true, "G_leit"},
    {"C0_BE", "Base-Emitter Reference Capacitance", "F", "1e-9", 1e-10, 0, 1, true, "C0_be"},
    {"VDIFF_BE", "Diffusion Potential of BE Capacitance", "V", "0.5", 0.6, 0.001, 100, true, "Ud_be"},
    {"ALPHA_BE", "Capacitance Exponent of BE Capacitance", "", "0.5", 0.5, 0, 2, true, "alpha_be"},
    {"DELTA_BE", "Const. part of BE Capacitance", "", "0.1", 0.6, 0, 1, true, "delta_be"},
    {"C0_BC", "Base-Collector Reference Capacitance", "F", "20e-12", 1e-11, 0, 1, true, "C0_bc"},
    {"VDIFF_BC", "Diffusion Potential of BC Capacitance", "V", "0.5", 0.6, 0.001, 100, true, "Ud_bc"},
    {"ALPHA_BC", "Capacitance Exponent of BC Capacitance", "", "0.5", 0.5, 0, 2, true, "alpha_bc"},
    {"DELTA_BC", "Const. part of BC Capacitance", "", "0.01", 0.1, 0, 1, true, "delta_bc"},
    {"C0_CE", "Collector-Emitter Reference Capacitance", "F", "100e-12", 1e-10, 0, 1, true, "C0_ce"},
    {"VDIFF_CE", "Diffusion Potential of CE Capacitance", "V", "0.5", 0.6, 0.001, 100, true, "Ud_ce"},
    {"ALPHA_CE", "Capacitance Exponent of CE Capacitance", "", "0.5", 0.5, 0, 2, true, "alpha_ce"},
    {"DELTA_CE", "Const. part of CE Capacitance", "", "0.5", 0.4, 0, 1, true, "delta_ce"},
    {"TAU_BE", "Carrier Lifetime BE junction", "s", "100e-9", 1e-9, 0, 1, true, "tau_be"},
    {"TAU_BC", "Carrier Lifetime of BC junction", "s", "100e-9", 1e-9, 0, 1, true, "tau_bc"},
    {"DAMPING", "Damping Factor", "", "2.0", 2, 0, 1e9, true, "damping"},
    {"ALPHA_BN", "Exp. temp. coeff. of BN", "", "0", 0, -20, 20, true, "alpha_Bn"},
    {"ALPHA_BI", "Exp. temp. coeff. of BI", "", "0", 0, -20, 20, true, "alpha_Bi"},
    {"ALPHA_VEARLY", "Exp. temp. coeff. of VEARLY", "", "0", 0, -20, 20, true, "alpha_Uea"},
    {"ALPHA_M", "Exp. temp. coeff. of M_BJT", "", "0", 0, -20, 20, true, "alpha_mbjt"},
    {"ALPHA_ISAT", "Exp. temp. coeff. of IS_BJT", "", "0", 0, -100, 100, true, "alpha_Isbjt"},
    {"ALPHA_RB", "Exp. temp. coeff. of RB_BJT", "", "0", 0, -20, 20, true, "alpha_Rbjt"},
    {"ALPHA_M_FWD", "Exp. temp. coeff. of M_FWD", "", "0", 0, -20, 20, true, "alpha_mfd"},
    {"ALPHA_ISAT_FWD", "Exp. temp. coeff. of IS_FWD", "", "0", 0, -100, 100, true, "alpha_Isfd"},
    {"ALPHA_RB_FWD", "Exp. temp. coeff. of RB_FWD", "", "0", 0, -20, 20, true, "alpha_Rbfd"},
    {"ALPHA_CBE", "Exp. temp. coeff. of C_BE", "", "0", 0, -20, 20, true, "alpha_Cbe"},
    {"ALPHA_CBC", "Exp. temp. coeff. of C_BC", "", "0", 0, -20, 20, true, "alpha_Cbc"},
    {"ALPHA_TAU_BE", "Exp. temp. coeff. of TAU_BE", "", "0", 0, -20, 20, true, "alpha_Taube"},
    {"ALPHA_TAU_BC", "Exp. temp. coeff. of TAU_BC", "", "0", 0, -20, 20, true, "alpha_Taubc"},
}};

// Thresholds by which the four switches select the model's modes.
inline constexpr double kSwitchOn = 0.5;
// Halfway between 1 and 2, so of the TYPE_THERM values 0, 1 and 2 only the transient 2 lies above
// it, while 1 lies above kSwitchOn alone.
inline constexpr double kThermTransient = 1.5;

}  // namespace korvel
