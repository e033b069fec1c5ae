// The independent sources V and I with their waveforms (PULSE, SIN, EXP,
// PWL with SPICE defaults) and the corners the transient must hit.
#pragma once

#include <complex>
#include <vector>

#include "host/devices/ordinary_elements.h"
#include "host/netlist/cards.h"

namespace korvel::sim {

// Source waveform value at time t (for the transient), SPICE defaults from w.
double waveform_value(const SourceCard& s, double t, const WaveContext& w, bool transient);
// The phasor of a source's AC magnitude and phase.
std::complex<double> ac_phasor(const SourceCard& s);

class VoltageSource : public Branch {
public:
    VoltageSource(int p, int q, int k, SourceCard s) : Branch(p, q, k), s_(std::move(s)) {}
    void load(LoadContext& c) override {
        stamp_incidence(c.a);
        double v = c.waveforms ? waveform_value(s_, c.time, *wave, true) : dc_value();
        add(c.b, k_, v * c.source_scale);
    }
    void load_ac(AcContext& c) override {
        stamp_incidence_z(c.a);
        add(c.b, k_, ac_phasor(s_));
    }
    void breakpoints(const WaveContext& w, std::vector<double>& out) const override;
    double dc_value() const { return s_.dc; }
    SourceCard s_;
    const WaveContext* wave = nullptr;
    bool use_waveform = false;
};

class CurrentSource : public Element {
public:
    CurrentSource(int p, int q, SourceCard s) : p_(p), q_(q), s_(std::move(s)) {}
    void reserve(SparseMatrix&) override {}
    void bind(const SparseMatrix&) override {}
    void load(LoadContext& c) override {
        double i = c.waveforms ? waveform_value(s_, c.time, *wave, true) : s_.dc;
        i *= c.source_scale;
        add(c.b, p_, -i);
        add(c.b, q_, i);
    }
    void load_ac(AcContext& c) override {
        auto i = ac_phasor(s_);
        add(c.b, p_, -i);
        add(c.b, q_, i);
    }
    void breakpoints(const WaveContext& w, std::vector<double>& out) const override;
    int p_, q_;
    SourceCard s_;
    const WaveContext* wave = nullptr;
};

}  // namespace korvel::sim
