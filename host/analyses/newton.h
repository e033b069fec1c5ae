// Newton's iteration over a compiled circuit, with the operating point's
// fall-backs: gmin stepping (a shunt from every node to ground, relaxed decade
// by decade), then source stepping. The elements stamp J(x_k) x_{k+1} =
// b(x_k); the step dx solves J(x_k) dx = b(x_k) - J(x_k) x_k and x_{k+1} =
// x_k + dx. An iteration has converged when no element limited its step and
// every unknown passes the convergence criterion (convergence.h).
#pragma once

#include <string>
#include <vector>

#include "host/analyses/convergence.h"
#include "host/analyses/simulator.h"
#include "host/circuit/circuit.h"
#include "host/solver/sparse.h"

namespace korvel::sim {

enum class NewtonStatus { Converged, NoConvergence, Singular, StepRequest };

struct NewtonSettings {
    int max_iterations = 100;
    double time = 0.0, a0 = 0.0, hmin = 0.0;
    const double* hist = nullptr;
    bool transient = false, waveforms = false, uic_start = false, nodeset = false;
    double gshunt = 0.0, source_scale = 1.0;
};

struct NewtonOutcome {
    NewtonStatus status = NewtonStatus::NoConvergence;
    int iterations = 0;
    int worst = -1;     // unknown that moved most against its tolerance
    int singular = -1;  // singular column
    double proposal = 0.0;
    std::string request_from;
    bool runaway = false;  // a node voltage ran away (or became NaN)
};

class Engine {
public:
    Engine(Circuit& c, const SimOptions& o, HostContext& h);

    // Newton from x (the initial guess and the result).
    NewtonOutcome newton(std::vector<double>& x, const NewtonSettings& s);
    // The operating point with its fall-backs; x is the initial guess and the result.
    NewtonOutcome operating_point(std::vector<double>& x, NewtonSettings s, AnalysisResult& stats);
    std::string failure_text(const NewtonOutcome& r) const;
    // Whether the circuit holds nodes for .nodeset cards (start_from_nodesets).
    bool has_nodesets() const { return ckt_.nodesets > 0; }

    std::vector<double> state;  // present values of the extra states (diode charges)
    long total_iterations = 0;

private:
    LoadContext load_context(const std::vector<double>& x, const NewtonSettings& s, int iteration);
    // Solves the loaded system for Newton's step from x and leaves the next iterate x + dx in b_ (the
    // system's part, then the eliminated unknowns); false: singular.
    bool solve(const std::vector<double>& x, NewtonOutcome& r);
    // A converged node voltage beyond any circuit's reach: the matrix was singular in all but rounding.
    bool ran_away(const std::vector<double>& x, NewtonOutcome& r) const;
    // Moves the plug-in's junction currents of the next iterate b_ from x along their law (rising, in time
    // steps) or bounds their fall (in operating points); true if a fall was bounded.
    bool limit_junction_currents(const std::vector<double>& x, bool time_step);
    bool gmin_stepping(std::vector<double>& x, const NewtonSettings& s);
    bool source_stepping(std::vector<double>& x, const NewtonSettings& s);

    Circuit& ckt_;
    const SimOptions& opt_;
    HostContext& host_;
    LinearSolver solver_;
    ConvergenceTest convergence_;
    std::vector<int> nodes_;              // the node voltages
    std::vector<int> junction_currents_;  // the plug-in's junction and free-wheeling diode currents
    bool limit_junctions_ = false;        // inside operating_point()
    std::vector<double> b_;
};

// With .nodeset cards: x becomes the operating point with the nodesets held, the guess from which the
// caller solves with them released.
void start_from_nodesets(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r);

// The operating point from the guess x (after the nodesets); when it does not converge, r is
// marked incomplete with `what` and the engine's account of where it stopped.
bool solve_operating_point(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r,
                           const char* what);

}  // namespace korvel::sim
