// A hand-built evaluation for the thermal, loss and fault steps: an instance
// record with the parameter table's initial values, the host's vectors and
// entry arrays as plain arrays, and the thermal steps run in the order of the
// evaluation sequence. The electrical steps are not part of it; a test sets
// the quantities they would leave (Ube, Uce, I_bb, I_cc) by hand.
//
// ThermalNewton solves the thermal rows (14..17, and 22..24 in the transient
// kind) through the row convention: row k reads 0 = sum of its entries
// without bit 0x80 times x[column] - r_k, the 0x80 entries being the slopes
// of the part that r_k holds negated; a 0x01 entry gets the backward-Euler
// history term -value * x_previous[column].
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "model/evaluation.h"
#include "model/steps.h"
#include "params/param_table.h"
#include "plugin/host_interface.h"
#include "thermal/faults.h"
#include "thermal/losses.h"
#include "thermal/thermal_network.h"

namespace korvel::testing {

struct PatternEntry {
    Entry entry;
    Unknown row;
    Unknown column;
};

// Rows and columns of the thermal entries 51..71, as the pattern declares them.
inline constexpr PatternEntry kThermalPattern[] = {
    {Entry::ThermJunctionJunction, Unknown::RiseJunction, Unknown::RiseJunction},
    {Entry::ThermJunctionChip, Unknown::RiseJunction, Unknown::RiseChip},
    {Entry::ThermChipJunction, Unknown::RiseChip, Unknown::RiseJunction},
    {Entry::ThermChipChipInner, Unknown::RiseChip, Unknown::RiseChip},
    {Entry::ThermChipChipCase, Unknown::RiseChip, Unknown::RiseChip},
    {Entry::ThermChipCase, Unknown::RiseChip, Unknown::RiseCase},
    {Entry::ThermCaseChip, Unknown::RiseCase, Unknown::RiseChip},
    {Entry::ThermCaseCaseChip, Unknown::RiseCase, Unknown::RiseCase},
    {Entry::ThermCaseAmbient, Unknown::RiseCase, Unknown::RiseCase},
    {Entry::ThermCaseRadiated, Unknown::RiseCase, Unknown::RadiatedPower},
    {Entry::RadiationRowCase, Unknown::RadiatedPower, Unknown::RiseCase},
    {Entry::RadiationRowOwn, Unknown::RadiatedPower, Unknown::RadiatedPower},
    {Entry::StoreJunctionNode, Unknown::RiseJunction, Unknown::HeatJunction},
    {Entry::StoreJunctionRowNode, Unknown::HeatJunction, Unknown::RiseJunction},
    {Entry::StoreJunctionRowOwn, Unknown::HeatJunction, Unknown::HeatJunction},
    {Entry::StoreChipNode, Unknown::RiseChip, Unknown::HeatChip},
    {Entry::StoreChipRowNode, Unknown::HeatChip, Unknown::RiseChip},
    {Entry::StoreChipRowOwn, Unknown::HeatChip, Unknown::HeatChip},
    {Entry::StoreCaseNode, Unknown::RiseCase, Unknown::HeatCase},
    {Entry::StoreCaseRowNode, Unknown::HeatCase, Unknown::RiseCase},
    {Entry::StoreCaseRowOwn, Unknown::HeatCase, Unknown::HeatCase},
};

class ThermalBench {
public:
    explicit ThermalBench(int kind = ANALYSIS_DC) : kind_(kind) {
        std::memset(&st, 0, sizeof st);
        for (int i = 0; i < 70; ++i) {
            st.params[i].numeric = 1;
            st.params[i].value = kParams[i].initial;
        }
        // What set-up leaves in the temperatures.
        st.s.temp_jnct = st.s.temp_intr = st.s.temp_case = st.s.temp_intr0 = st.s.temp_case0 = 20.0;
        // Bit 0x80 of the radiation row, as the pattern declares it.
        flags[index_of(Entry::RadiationRowCase)] = FLAG_LINEARISED;
        flags[index_of(Entry::RadiationRowOwn)] = FLAG_LINEARISED;
    }

    InstanceState st;
    double in[8] = {};
    double out[8] = {};
    std::array<double, 30> x{};
    std::array<double, 30> rhs{};
    std::array<double, 105> values{};
    std::array<uint8_t, 105> flags{};

    int kind() const { return kind_; }
    int unknowns() const { return kind_ == ANALYSIS_TRANSIENT ? kTransientUnknowns : kDcUnknowns; }
    void set(Param p, double value) { st.params[p].value = value; }
    double param(Param p) const { return st.params[p].value; }
    double& xv(Unknown u) { return x[index_of(u)]; }
    double& r(Unknown u) { return rhs[index_of(u)]; }
    double& v(Entry e) { return values[index_of(e)]; }
    uint8_t flag(Entry e) const { return flags[index_of(e)]; }

    // Loss power (x2 - x1) x7 of the next evaluations.
    void set_loss(double voltage, double current) {
        xv(Unknown::Emitter) = 0.0;
        xv(Unknown::Collector) = voltage;
        xv(Unknown::EmitterCurrent) = current;
    }

    Evaluation evaluation() { return {st, kind_, in, out, x.data(), rhs.data(), values.data(), flags.data()}; }

    // The thermal steps of one evaluation at `time`, in the sequence's order.
    EvalOutcome evaluate(double time = 0.0, double coefficient = 0.0, double smallest_step = 0.0) {
        in[1] = time;
        in[3] = coefficient;
        in[5] = smallest_step;
        Evaluation ev = evaluation();
        set_switches(st);
        step_bookkeeping(ev);
        clear_rhs(ev);
        read_temperatures(ev);
        loss_power(ev);
        heat_flows_and_source(ev);
        cycle_accounting(ev);
        if (fault_checks(ev) == EvalOutcome::StepRequest) return EvalOutcome::StepRequest;
        stamp_fault_resistances(ev);
        stamp_thermal_network(ev);
        if (kind_ == ANALYSIS_TRANSIENT) stamp_thermal_storage(ev);
        return EvalOutcome::Completed;
    }

private:
    int kind_;
};

// Dense Newton solve of the thermal rows through the bench's evaluations.
class ThermalNewton {
public:
    explicit ThermalNewton(ThermalBench& bench) : b_(bench) {
        rows_ = {Unknown::RadiatedPower, Unknown::RiseJunction, Unknown::RiseChip, Unknown::RiseCase};
        if (bench.kind() == ANALYSIS_TRANSIENT)
            rows_.insert(rows_.end(), {Unknown::HeatJunction, Unknown::HeatChip, Unknown::HeatCase});
        previous_ = bench.x;
    }

    // Newton iterations at one time point; returns the number of evaluations,
    // or -1 without convergence. `damping` scales every correction.
    int solve(double time, double coefficient = 0.0, int max_iterations = 100, double damping = 1.0) {
        for (int it = 1; it <= max_iterations; ++it) {
            b_.evaluate(time, coefficient);
            const double step = newton_step(damping);
            if (step < 1e-12 && it > 1) return it;
        }
        return -1;
    }

    // One backward-Euler step of length h to time t: the history terms take
    // the solution of the previous step.
    int time_step(double t, double h) {
        const int iterations = solve(t, 1.0 / h);
        previous_ = b_.x;
        return iterations;
    }

private:
    int position(Unknown u) const {
        for (size_t i = 0; i < rows_.size(); ++i)
            if (rows_[i] == u) return static_cast<int>(i);
        return -1;
    }

    // Assembles the thermal rows at the bench's last evaluation, applies the
    // correction, returns its largest magnitude.
    double newton_step(double damping) {
        const size_t n = rows_.size();
        std::vector<double> jac(n * n, 0.0);
        std::vector<double> f(n, 0.0);
        for (size_t i = 0; i < n; ++i) f[i] = -b_.rhs[index_of(rows_[i])];
        const int entries = b_.kind() == ANALYSIS_TRANSIENT ? kTransientEntries : kDcEntries;
        for (const PatternEntry& p : kThermalPattern) {
            const int e = index_of(p.entry);
            if (e >= entries) continue;
            const int i = position(p.row);
            const int j = position(p.column);
            const double value = b_.values[e];
            const double xc = b_.x[index_of(p.column)];
            jac[i * n + j] += value;
            if (!(b_.flags[e] & FLAG_LINEARISED)) f[i] += value * xc;
            if (b_.flags[e] & FLAG_DERIVATIVE_COEFFICIENT) f[i] -= value * previous_[index_of(p.column)];
        }
        // Gaussian elimination with partial pivoting on J dx = -f.
        std::vector<double> dx(n);
        for (size_t i = 0; i < n; ++i) dx[i] = -f[i];
        for (size_t c = 0; c < n; ++c) {
            size_t pivot = c;
            for (size_t r = c + 1; r < n; ++r)
                if (std::fabs(jac[r * n + c]) > std::fabs(jac[pivot * n + c])) pivot = r;
            for (size_t k = 0; k < n; ++k) std::swap(jac[c * n + k], jac[pivot * n + k]);
            std::swap(dx[c], dx[pivot]);
            for (size_t r = c + 1; r < n; ++r) {
                const double m = jac[r * n + c] / jac[c * n + c];
                for (size_t k = c; k < n; ++k) jac[r * n + k] -= m * jac[c * n + k];
                dx[r] -= m * dx[c];
            }
        }
        for (size_t c = n; c-- > 0;) {
            for (size_t k = c + 1; k < n; ++k) dx[c] -= jac[c * n + k] * dx[k];
            dx[c] /= jac[c * n + c];
        }
        double largest = 0.0;
        for (size_t i = 0; i < n; ++i) {
            b_.x[index_of(rows_[i])] += damping * dx[i];
            largest = std::max(largest, std::fabs(dx[i]) / (1.0 + std::fabs(b_.x[index_of(rows_[i])])));
        }
        return largest;
    }

    ThermalBench& b_;
    std::vector<Unknown> rows_;
    std::array<double, 30> previous_{};
};

}  // namespace korvel::testing
