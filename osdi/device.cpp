// The OSDI functions of the korvel device: parameter access, set-up, the
// evaluation and the loads into the simulator's matrix and right-hand side.
//
// How a plug-in row k becomes OSDI residuals. The plug-in's row k stands for
//     0 = sum over its entries without flag 0x80 of value * x[col] + f_k(x) - r_k
// where r_k = -f_k(x0) at the present solution and the 0x80 entries are the
// derivatives of f_k. An entry with flag 0x01 holds c * in[3] and stands for
// c * d(x[col])/dt; evaluated with in[3] = 1 it holds c itself. So
//     resistive residual  R_k = sum over entries without 0x80 or 0x01 of value * x[col] - r_k
//     reactive residual   Q_k = sum over 0x01 entries of value * x[col]
//     resistive Jacobian  every entry without 0x01;  reactive Jacobian  the 0x01 entries,
// and row k reads R_k + dQ_k/dt = 0 (in Q_k, x[col] less its constant rest
// value: the heat contents are held from their rest, see find_rest_values).
// Rows 0 to 2 are the terminals: R_k is the current leaving the terminal into
// the device, the simulator's sign. The simulator's unknowns are
// y = (x - rest) / scale (scale: the device-judged branch currents).
#include "osdi/device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace korvel::osdi {

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

InstanceData& instance(void* p) {
    return *static_cast<InstanceData*>(p);
}

// The fields of the set-up list: the instance line's value, else the model
// card's, as exact text, else the catalogue's default text (which may name
// the circuit temperature).
std::string parameter_list(const ModelData& m, const InstanceData& d) {
    const DeviceTables& t = device_tables();
    std::string list;
    char number[32];
    for (uint32_t i = 0; i < kParameterCount; ++i) {
        if (i) list += ',';
        if (d.given[i] || m.given[i]) {
            std::snprintf(number, sizeof number, "%.17g", d.given[i] ? d.value[i] : m.value[i]);
            list += number;
        } else {
            list += t.default_texts[i];
        }
    }
    return list;
}

double smallest_step(const ModelData& m) {
    return m.given[kSmallestStepParam] ? m.value[kSmallestStepParam] : kDefaultSmallestStep;
}

// Rows of the unknowns that the DC kind does not have: each held at its tie.
void tie_static_unknowns(InstanceData& d, const double* x) {
    const DeviceTables& t = device_tables();
    for (int k = 3 + kKindCounts[ANALYSIS_DC].internal_count; k < kUnknowns; ++k) {
        const int tie = t.static_tie[k];
        d.resist_residual[k] = x[k] - (tie >= 0 ? x[tie] : 0.0);
        d.jacobian_resist[t.tie_diagonal[k]] += 1.0;
        if (tie >= 0) d.jacobian_resist[t.tie_partner[k]] -= 1.0;
    }
}

// Splits one evaluation into the four OSDI parts (conventions above).
void split(InstanceData& d, const PluginSession& s, const EvaluationView& v, const double* x) {
    const DeviceTables& t = device_tables();
    const int unknowns = 3 + kKindCounts[s.kind].internal_count;
    for (int k = 0; k < kUnknowns; ++k) {
        d.resist_residual[k] = k < unknowns ? -v.rhs[k] : 0.0;
        d.react_residual[k] = 0.0;
    }
    for (int j = 0; j < t.jacobian_count; ++j) d.jacobian_resist[j] = d.jacobian_react[j] = 0.0;
    if (s.kind == ANALYSIS_DC) tie_static_unknowns(d, x);
    for (int e = 0; e < v.entries; ++e) {
        const int j = t.jacobian_of[e], row = v.rows[e], col = v.cols[e];
        const double value = v.values[e];
        if (v.flags[e] & FLAG_DERIVATIVE_COEFFICIENT) {
            d.jacobian_react[j] += value;
            d.react_residual[row] += value * (x[col] - d.rest[col]);
        } else {
            d.jacobian_resist[j] += value;
            if (!(v.flags[e] & FLAG_LINEARISED)) d.resist_residual[row] += value * x[col];
        }
    }
    // The simulator's unknown is x / scale: its column carries the scale.
    for (int j = 0; j < t.jacobian_count; ++j) {
        d.jacobian_resist[j] *= t.scale[t.pair[j].node_2];
        d.jacobian_react[j] *= t.scale[t.pair[j].node_2];
    }
}

// A step request abandons this time point: the simulator rejects it when the
// bound is shorter than its step and repeats it from the last accepted point.
// As in korvel-sim the bound also holds for the step after the repetition, so
// that each new step over a threshold is shorter again until the latch sets.
void bound_next_step(InstanceData& d, double time, const EvaluationView& v) {
    if (time > d.last_time && time > d.bound_until) d.bound_step = kNever;
    if (v.step_request) {
        d.bound_step = v.proposed_step;
        d.bound_until = time;
    }
}

// The junction's heat source follows the loss power of the previous
// iterate, so in a static analysis the electro-thermal loop converges
// linearly, not quadratically, and ngspice's criterion for a potential
// (reltol |dT| + vntol) would stop it a thousandth of the rise short. The
// device reports itself unconverged until the rises settle to kRiseSettle.
constexpr double kRiseSettle = 1e-9, kRiseFloor = 1e-12;
bool rises_moving(InstanceData& d, const double* x) {
    const DeviceTables& t = device_tables();
    bool moving = false;
    for (int k = 0; k < kUnknowns; ++k) {
        if (!t.thermal[k]) continue;
        const double limit = kRiseSettle * std::max(std::fabs(x[k]), std::fabs(d.last_rise[k])) + kRiseFloor;
        moving = moving || std::fabs(x[k] - d.last_rise[k]) > limit;
        d.last_rise[k] = x[k];
    }
    return moving;
}

// The case's convection and radiation laws are not smooth at zero rise, and
// a case a microkelvin above ambient can leave Newton in a cycle of two
// iterates a few microkelvin apart, over ngspice's vntol. As korvel-sim
// damps a late iteration that moves no less than the one before, the device
// takes its thermal unknowns (temperature rises, radiated power, heat
// contents) half way from the fifth evaluation of a time point on when their
// step did not shrink; the simulator hears of it as a limited step, and the
// right-hand side is formed at the damped point.
constexpr int kDampAfter = 4;
bool damp_thermal_unknowns(InstanceData& d, double* x, double time) {
    const DeviceTables& t = device_tables();
    if (time != d.last_time) d.iterations = 0;
    if (++d.iterations == 1) {
        d.thermal_step = 0.0;
        return false;
    }
    // The step against ngspice's default criterion for a potential (reltol
    // 1e-3, vntol 1 uV): a cycle within it ends the iteration by itself.
    double step = 0.0;
    for (int k = 0; k < kUnknowns; ++k)
        if (t.thermal_state[k])
            step = std::max(step, std::fabs(x[k] - d.x_eval[k]) /
                                      (1e-3 * std::max(std::fabs(x[k]), std::fabs(d.x_eval[k])) + 1e-6));
    const bool damp = d.iterations > kDampAfter && step > 1.0 && step >= 0.5 * d.thermal_step;
    d.thermal_step = step;
    if (!damp) return false;
    for (int k = 0; k < kUnknowns; ++k)
        if (t.thermal_state[k]) x[k] = 0.5 * (x[k] + d.x_eval[k]);
    return true;
}

// A capacitor branch current is a0 C times a difference of node voltages at
// tens of volts, so at the short steps after an edge it carries their
// iteration noise times a0 C: on the half-bridge's turn-ons 9e-6 A in 0.17 A
// from one iterate to the next while the switch node moved 1.7e-5 V, twice
// ngspice's reltol |i| + vntol, and its Newton gave up ("timestep too
// small") at 50 us or 100 us. As korvel-sim judges such a current against
// reltol times the largest internal current of its instance, so does the
// device, on the move between two evaluations of a time point, and while one
// moved more it reports itself unconverged. The floor is the one ngspice
// applied before (vntol, 1 uA): the solver's rounding at the first steps
// (4e-8 A at 7e-6 A) needs it. OSDI 0.3 in ngspice 46 does not pass reltol or
// vntol: ngspice's defaults.
constexpr double kReltol = 1e-3, kCurrentFloor = 1e-6;
bool branch_currents_moving(const InstanceData& d, const double* x) {
    const DeviceTables& t = device_tables();
    if (d.iterations < 2) return false;
    double largest = 0.0;
    for (int k = 0; k < kUnknowns; ++k)
        if (t.internal_current[k]) largest = std::max(largest, std::fabs(x[k]));
    for (int k = 0; k < kUnknowns; ++k)
        if (t.device_judged[k] &&
            std::fabs(x[k] - d.x_eval[k]) >
                kReltol * std::max({std::fabs(x[k]), std::fabs(d.x_eval[k]), largest}) + kCurrentFloor)
            return true;
    return false;
}

extern "C" void* korvel_access(void* inst, void* model, uint32_t id, uint32_t flags) {
    auto* m = static_cast<ModelData*>(model);
    if (id < kParameterCount && (flags & ACCESS_FLAG_INSTANCE)) {
        if (!inst) return nullptr;
        InstanceData& d = instance(inst);
        if (flags & ACCESS_FLAG_SET) d.given[id] = true;
        return &d.value[id];
    }
    if (id < kModelParams) {
        if (!m) return nullptr;
        if (flags & ACCESS_FLAG_SET) m->given[id] = true;
        return &m->value[id];
    }
    const DeviceTables& t = device_tables();
    const uint32_t k = id - kModelParams;
    if (!inst || k >= t.channel.size()) return nullptr;
    InstanceData& d = instance(inst);
    d.opvar[k] = d.active ? channel_value(*d.active, t.channel[k], d.context) : 0.0;
    return &d.opvar[k];
}

extern "C" void korvel_setup_model(void*, void* model, OsdiSimParas*, OsdiInitInfo* res) {
    auto* m = static_cast<ModelData*>(model);
    if (!m->given[kSmallestStepParam]) m->value[kSmallestStepParam] = kDefaultSmallestStep;
    *res = OsdiInitInfo{0, 0, nullptr};
}

// The heat stored at a node is C (temperature - reference), and the chip's
// and the case's references are the catalogue's 20 degrees, not the ambient:
// at 25 degrees the case of the half-bridge holds 2.5 J at rest. ngspice
// solves for the iterate, so with a0 = 1.4e10 at the short steps of an edge
// the case row carried a0 times 2.5 J, 3.5e10 W, and the case rise came out
// of it with a microkelvin of rounding, over vntol: ngspice's Newton gave up
// at 800 us of the half-bridge. The simulator therefore holds each heat
// content as its move from its value at zero rise, which the storage row's
// right-hand side states (stored heat = C rise - r); a scratch instance of
// the same parameters, evaluated once at rest and silenced, gives it.
void find_rest_values(InstanceData& d, const std::string& list) {
    const DeviceTables& t = device_tables();
    CallContext quiet = d.context;
    quiet.quiet = true;
    PluginSession scratch{};
    open_session(scratch, ANALYSIS_TRANSIENT, list, quiet);
    const double zero[kUnknowns] = {};
    const EvaluationView v = evaluate_session(scratch, zero, 0.0, 0.0, quiet);
    for (int k = 0; k < kUnknowns; ++k) d.rest[k] = t.stored_heat[k] ? -v.rhs[k] : 0.0;
    close_session(scratch);
}

extern "C" void korvel_setup_instance(void* handle, void* inst, void* model, double temperature, uint32_t,
                                      OsdiSimParas*, OsdiInitInfo* res) {
    InstanceData& d = instance(inst);
    d.context.temperature_celsius = temperature - 273.15;
    d.context.log_handle = handle;
    const std::string list = parameter_list(*static_cast<ModelData*>(model), d);
    open_session(d.transient, ANALYSIS_TRANSIENT, list, d.context);
    open_session(d.dc, ANALYSIS_DC, list, d.context);
    find_rest_values(d, list);
    d.active = nullptr;
    d.bound_step = kNever;
    d.bound_until = -kNever;
    d.last_time = -kNever;
    *res = OsdiInitInfo{0, 0, nullptr};
}

extern "C" uint32_t korvel_eval(void* handle, void* inst, void* model, OsdiSimInfo* info) {
    InstanceData& d = instance(inst);
    d.context.log_handle = handle;
    double x[kUnknowns];
    const DeviceTables& t = device_tables();
    for (int k = 0; k < kUnknowns; ++k) x[k] = info->prev_solve[d.node_mapping[k]] * t.scale[k] + d.rest[k];
    // As in korvel-sim: operating points and sweeps in the DC kind; a
    // transient, its operating point and the small-signal analysis (from the
    // Jacobians at the operating point) in the transient kind. Static
    // analyses run at time 0 with no smallest step.
    // (The simulator's analysis bits are the global names; korvel's analysis
    // kinds share two of them in namespace korvel.)
    const bool transient = (info->flags & ::ANALYSIS_TRAN) && !(info->flags & ::ANALYSIS_STATIC);
    PluginSession& s = (info->flags & (::ANALYSIS_TRAN | ::ANALYSIS_AC)) ? d.transient : d.dc;
    d.active = &s;
    const double time = transient ? info->abstime : 0.0;
    const double hmin = transient ? smallest_step(*static_cast<ModelData*>(model)) : 0.0;
    const bool damped = damp_thermal_unknowns(d, x, time);
    const bool moving = transient && branch_currents_moving(d, x);
    std::memcpy(d.x_eval, x, sizeof x);
    EvaluationView v = evaluate_session(s, x, time, hmin, d.context);
    if (transient) bound_next_step(d, time, v);
    // The request ended the evaluation before its stamps; the same time point
    // again (no new step, so no fault test) gives them.
    if (v.step_request) v = evaluate_session(s, x, time, hmin, d.context);
    d.last_time = time;
    split(d, s, v, x);
    return damped || moving || (s.kind == ANALYSIS_DC && rises_moving(d, x)) ? EVAL_RET_FLAG_LIM : 0;
}

extern "C" void korvel_load_residual_resist(void* inst, void*, double* dst) {
    InstanceData& d = instance(inst);
    for (int k = 0; k < kUnknowns; ++k) dst[d.node_mapping[k]] += d.resist_residual[k];
}

extern "C" void korvel_load_residual_react(void* inst, void*, double* dst) {
    InstanceData& d = instance(inst);
    for (int k = 0; k < kUnknowns; ++k) dst[d.node_mapping[k]] += d.react_residual[k];
}

extern "C" void korvel_load_limit_rhs(void*, void*, double*) {}

// SPICE's right-hand side of a Newton step: J y0 - R(x0) in the simulator's
// unknowns y = (x - rest) / scale, the reactive Jacobian scaled by the integration
// coefficient alpha; the simulator adds the integrated charge derivative
// itself.
void load_rhs(InstanceData& d, double* dst, double alpha) {
    const DeviceTables& t = device_tables();
    for (int k = 0; k < kUnknowns; ++k) dst[d.node_mapping[k]] -= d.resist_residual[k];
    for (int j = 0; j < t.jacobian_count; ++j) {
        const double g = d.jacobian_resist[j] + alpha * d.jacobian_react[j];
        const int col = t.pair[j].node_2;
        dst[d.node_mapping[t.pair[j].node_1]] += g * ((d.x_eval[col] - d.rest[col]) / t.scale[col]);
    }
}

// The linearisation point is the evaluation's: the simulator's solution but
// for damped thermal unknowns.
extern "C" void korvel_load_spice_rhs_dc(void* inst, void*, double* dst, double*) {
    load_rhs(instance(inst), dst, 0.0);
}

extern "C" void korvel_load_spice_rhs_tran(void* inst, void*, double* dst, double*, double alpha) {
    load_rhs(instance(inst), dst, alpha);
}

extern "C" void korvel_load_jacobian_resist(void* inst, void*) {
    InstanceData& d = instance(inst);
    const int n = device_tables().jacobian_count;
    for (int j = 0; j < n; ++j) *d.resist_ptr[j] += d.jacobian_resist[j];
}

extern "C" void korvel_load_jacobian_react(void* inst, void*, double alpha) {
    InstanceData& d = instance(inst);
    const DeviceTables& t = device_tables();
    for (int j = 0; j < t.jacobian_count; ++j)
        if (t.reactive[j]) *d.react_ptr[j] += alpha * d.jacobian_react[j];
}

extern "C" void korvel_load_jacobian_tran(void* inst, void*, double alpha) {
    InstanceData& d = instance(inst);
    const int n = device_tables().jacobian_count;
    for (int j = 0; j < n; ++j) *d.resist_ptr[j] += d.jacobian_resist[j] + alpha * d.jacobian_react[j];
}

extern "C" void korvel_load_noise(void*, void*, double, double*, double*) {}

}  // namespace

OsdiDescriptor korvel_device() {
    OsdiDescriptor o = korvel_descriptor();
    o.access = &korvel_access;
    o.setup_model = &korvel_setup_model;
    o.setup_instance = &korvel_setup_instance;
    o.eval = &korvel_eval;
    o.load_noise = &korvel_load_noise;
    o.load_residual_resist = &korvel_load_residual_resist;
    o.load_residual_react = &korvel_load_residual_react;
    o.load_limit_rhs_resist = &korvel_load_limit_rhs;
    o.load_limit_rhs_react = &korvel_load_limit_rhs;
    o.load_spice_rhs_dc = &korvel_load_spice_rhs_dc;
    o.load_spice_rhs_tran = &korvel_load_spice_rhs_tran;
    o.load_jacobian_resist = &korvel_load_jacobian_resist;
    o.load_jacobian_react = &korvel_load_jacobian_react;
    o.load_jacobian_tran = &korvel_load_jacobian_tran;
    return o;
}

}  // namespace korvel::osdi
