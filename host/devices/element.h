// The element interface of korvel-sim: what every element of a circuit does
// (reserve its matrix positions, bind them, stamp a load of the real or the
// small-signal system) and the contexts a load sees and reports into.
//
// Dynamic quantities are written as time derivatives of states: state j < n
// is unknown j, states from n on are the diode charges. The integrator gives
// d(state)/dt = a0 * state + hist[state] for the present step (a0 = 0 and
// hist = 0 for DC), so a capacitor, an inductor and every plug-in entry with
// flag 0x01 need nothing but a0 and the history of the state it
// differentiates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/solver/sparse.h"

namespace korvel::sim {

enum class Quantity { Voltage, Current, Charge, Temperature, Power, Energy };

struct UnknownInfo {
    std::string name;  // "v(out)", "i(v1)", "nq1#7"
    Quantity quantity = Quantity::Voltage;
    bool is_node = false;
    std::string meaning;  // plug-in unknowns of a known layout: what they stand for
};

// What one load of the real system sees and reports.
struct LoadContext {
    const double* x = nullptr;     // present iterate
    double* a = nullptr;           // matrix values
    double* b = nullptr;           // right-hand side
    double* state = nullptr;       // present values of the extra states (diode charges)
    const double* hist = nullptr;  // history terms per state (null: none)
    double time = 0.0;             // in[1]: 0 throughout .op and .dc
    double a0 = 0.0;               // in[3]: integration coefficient, 0 outside transients
    double hmin = 0.0;             // in[5]
    double source_scale = 1.0;     // source stepping
    double gshunt = 0.0;           // gmin stepping: conductance from every node to ground
    double gmin = 1e-12;           // across junctions
    bool transient = false;        // dynamic elements take part
    bool waveforms = false;        // sources follow their waveforms (transient and its start)
    bool uic_start = false;        // initial conditions of C and L are imposed
    bool nodeset = false;          // .nodeset holds take part
    bool first_iteration = false;  // junction limiting starts from the previous point
    // A plug-in instance whose inputs moved less than its bypass tolerance since its last evaluation in this
    // Newton iteration's time point may re-stamp that evaluation's linear model (PluginDevice::set_bypass).
    bool may_bypass = false;
    bool limited = false;       // an element limited its step: not converged yet
    bool step_request = false;  // a plug-in asked for a shorter step
    int singular = -1;          // an unknown whose instance found its internal block singular
    double step_proposal = 0.0;
    std::string step_from;
    // The truncation-error control of the transient, per state (null: none): the largest coefficient c of
    // the state's derivative seen (c d(state)/dt is a current or a voltage), which an element raises, and
    // whether the error of the state is controlled at all, which an element may switch on.
    double* lte_scale = nullptr;
    uint8_t* lte_enabled = nullptr;
};

struct AcContext {
    double omega = 0.0;
    double frequency = 0.0;
    const double* op = nullptr;  // the operating point (real)
    double* a = nullptr;         // complex pairs
    double* b = nullptr;         // complex pairs
};

struct WaveContext {
    double tstep = 0.0, tstop = 0.0;
};

class Element {
public:
    virtual ~Element() = default;
    // Reserves matrix positions; bind() turns the reservations into positions after finalize().
    virtual void reserve(SparseMatrix& m) = 0;
    virtual void bind(const SparseMatrix& m) = 0;
    virtual void load(LoadContext& c) = 0;
    virtual void load_ac(AcContext& c) = 0;
    virtual void breakpoints(const WaveContext&, std::vector<double>&) const {}
    // Extra states are numbered after all unknowns, which are known only once every element exists.
    virtual void place_states(int /*first_extra_state*/) {}
    // Plug-in instances only: the device behind the element.
    virtual class PluginDevice* plugin() { return nullptr; }
    std::string name;
};

}  // namespace korvel::sim
