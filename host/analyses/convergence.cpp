// Newton's convergence criterion (see convergence.h).
#include "host/analyses/convergence.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace korvel::sim {

ConvergenceTest::ConvergenceTest(const Circuit& c, const SimOptions& options) : opt_(options), size_(c.size()) {
    // The internal branch currents and charges of each plug-in instance.
    device_of_.assign(size_, -1);
    for (size_t g = 0; g < c.plugins.size(); ++g) {
        const PluginDevice& device = *c.plugins[g];
        for (int j = device.terminals(); j < device.unknowns(); ++j) {
            const int k = device.map(j);
            if (k >= 0 && (c.unknowns[k].quantity == Quantity::Current || c.unknowns[k].quantity == Quantity::Charge))
                device_of_[k] = static_cast<int>(g);
        }
    }
    device_current_.assign(c.plugins.size(), 0.0);
    abstol_.resize(size_);
    kind_.resize(size_);
    for (int k = 0; k < size_; ++k) {
        const Quantity q = c.unknowns[k].quantity;
        abstol_[k] = absolute_tolerance(q, opt_);
        const bool internal = device_of_[k] >= 0;
        if (q == Quantity::Charge)
            kind_[k] = internal ? kDeviceCharge : kCharge;
        else
            kind_[k] = internal && q == Quantity::Current ? kDeviceCurrent : kPlain;
        if (kind_[k] == kDeviceCurrent) internal_currents_.push_back({k, device_of_[k]});
        if (kind_[k] >= kCharge) charges_.push_back(k);
        if (kind_[k] == kPlain) narrow_.push_back(k);
    }
}

void ConvergenceTest::measure_device_currents(const double* b, const StepTerms& step) {
    std::fill(device_current_.begin(), device_current_.end(), 0.0);
    if (step.a0 > 0)
        for (auto [k, g] : internal_currents_)
            if (std::isfinite(b[k])) device_current_[g] = std::max(device_current_[g], std::fabs(b[k]));
}

inline double ConvergenceTest::tolerance(int k, double bk, double xk, const StepTerms& step) const {
    const double reltol = opt_.reltol;
    const uint8_t kind = kind_[k];
    double tol = kind == kDeviceCurrent ? common_tolerance(std::max(std::fabs(bk), std::fabs(xk)),
                                                           device_current_[device_of_[k]], abstol_[k])
                                        : common_tolerance(std::fabs(bk), std::fabs(xk), abstol_[k]);
    if (step.a0 > 0 && step.hist && kind >= kCharge) {
        double current = std::fabs(step.a0 * bk + step.hist[k]);
        if (kind == kDeviceCharge) current = std::max(current, device_current_[device_of_[k]]);
        const double floor = opt_.vntol * std::max(std::fabs(bk), std::fabs(xk));
        tol = std::min(tol, std::max((reltol * current + opt_.abstol) / step.a0, floor));
    }
    return tol;
}

int ConvergenceTest::first_not_finite(const double* b) const {
    // Every iteration checks every unknown, so the scan takes blocks without a test per unknown: a value is
    // not finite when its exponent bits are all set, and adding one to the exponent then carries into the
    // sign bit; the OR of those sums over a block says whether it holds one, which is then looked for in it.
    constexpr uint64_t kExponent = 0x7ff0000000000000u, kOne = 0x0010000000000000u, kCarry = 0x8000000000000000u;
    constexpr int kBlock = 256;
    for (int start = 0; start < size_; start += kBlock) {
        const int end = std::min(size_, start + kBlock);
        uint64_t carries = 0;
        for (int k = start; k < end; ++k) carries |= (std::bit_cast<uint64_t>(b[k]) & kExponent) + kOne;
        if (carries & kCarry)
            for (int k = start; k < end; ++k)
                if (!std::isfinite(b[k])) return k;
    }
    return -1;
}

inline bool ConvergenceTest::fails(int k, const double* x, const double* b, const StepTerms& step) const {
    if (step.a0 > 0 && kind_[k] != kPlain) return std::fabs(b[k] - x[k]) > tolerance(k, b[k], x[k], step);
    return !(std::fabs(b[k] - x[k]) <= common_tolerance(std::fabs(b[k]), std::fabs(x[k]), abstol_[k]));
}

bool ConvergenceTest::all_within(const double* x, const double* b, const StepTerms& step, int& bad) {
    // The verdict is that of every unknown (all finite, each within its tolerance), so the order of the look
    // is free; the unknown that is not finite is the first of b.
    if ((bad = first_not_finite(b)) >= 0) return false;
    const bool wide = step.a0 > 0;
    bool measured = false;
    if (last_failed_ >= 0) {
        if (wide && kind_[last_failed_] != kPlain) measure_device_currents(b, step), measured = true;
        if (fails(last_failed_, x, b, step)) return false;
    }
    auto failed = [this](int k) {
        last_failed_ = k;
        return false;
    };
    auto within_common = [&](int k) {
        return std::fabs(b[k] - x[k]) <= common_tolerance(std::fabs(b[k]), std::fabs(x[k]), abstol_[k]);
    };
    if (!wide) {
        for (int k = 0; k < size_; ++k)
            if (!within_common(k)) return failed(k);
        last_failed_ = -1;
        return true;
    }
    for (const int k : narrow_)
        if (!within_common(k)) return failed(k);
    if (!measured) measure_device_currents(b, step);
    // The wide ones by kind, the branch currents with their instance's largest at hand (tolerance()'s sum).
    for (const auto& [k, g] : internal_currents_) {
        const double size = std::max(std::fabs(b[k]), std::fabs(x[k]));
        if (std::fabs(b[k] - x[k]) > common_tolerance(size, device_current_[g], abstol_[k])) return failed(k);
    }
    for (const int k : charges_)
        if (std::fabs(b[k] - x[k]) > tolerance(k, b[k], x[k], step)) return failed(k);
    last_failed_ = -1;
    return true;
}

MoveTest ConvergenceTest::check(const double* x, const double* b, const StepTerms& step, bool can_converge,
                                bool measure) {
    MoveTest t;
    if (!can_converge && !measure) {
        t.bad = first_not_finite(b);
        return t;
    }
    // (A time step without history terms judges its charges as plain unknowns: the sizes' pass below.)
    if (!measure && (step.a0 <= 0 || step.hist)) {
        t.converged = all_within(x, b, step, t.bad);
        return t;
    }
    measure_device_currents(b, step);
    t.converged = can_converge;
    double largest = 0.0;
    for (int k = 0; k < size_; ++k) {
        const double bk = b[k], xk = x[k];
        if (!std::isfinite(bk)) {
            t.bad = k;
            t.converged = false;
            return t;
        }
        const double d = std::fabs(bk - xk);
        const double tol = tolerance(k, bk, xk, step);
        if (d > tol) t.converged = false;
        if (!measure) continue;
        const double ratio = d / tol;
        t.norm = std::max(t.norm, ratio);
        if (ratio > largest) largest = ratio, t.worst = k;
    }
    return t;
}

}  // namespace korvel::sim
