// Waveforms and breakpoints of the independent sources.
#include "host/devices/sources.h"

#include <cmath>

namespace korvel::sim {

namespace {

// Computes what an independent source delivers: its waveform at a time, its AC phasor, and the
// corner times for the transient. Corners and values are worked out separately from the same
// argument list, so argument positions and substituted defaults have to agree in both, or the
// reported corners would miss the real edges. Arguments left out become zero or a value taken from
// the step and stop times in WaveContext.
constexpr double kPi = 3.14159265358979323846;

void source_breakpoints(const SourceCard& s, const WaveContext& w, std::vector<double>& out) {
    const auto& a = s.wave.args;
    auto arg = [&](size_t i, double d) { return i < a.size() ? a[i] : d; };
    switch (s.wave.shape) {
        case Waveform::Shape::Pulse: {
            double td = arg(2, 0), tr = arg(3, 0), tf = arg(4, 0), pw = arg(5, 0), per = arg(6, 0);
            if (tr <= 0) tr = w.tstep;
            if (tf <= 0) tf = w.tstep;
            if (pw <= 0) pw = w.tstop;
            if (per <= 0) per = w.tstop;
            // With td=1n, tr=tf=1n, pw=3n and per=10n the corners are 1n, 2n, 5n, 6n, then 11n and
            // so on. Only a period's start is held against tstop, so its later corners may lie
            // beyond.
            for (double t0 = td; t0 <= w.tstop; t0 += per) {
                for (double t : {t0, t0 + tr, t0 + tr + pw, t0 + tr + pw + tf}) out.push_back(t);
                // The limit counts everything in `out`, including points that were there before
                // this call.
                if (out.size() > 2000000) break;
            }
            break;
        }
        case Waveform::Shape::Pwl:
            for (size_t i = 0; i + 1 < a.size(); i += 2) out.push_back(a[i]);
            break;
        case Waveform::Shape::Exp:
            out.push_back(arg(2, 0));
            out.push_back(arg(4, arg(2, 0) + w.tstep));
            break;
        case Waveform::Shape::Sin:
            out.push_back(arg(3, 0));
            break;
        default:
            break;
    }
}

}  // namespace

std::complex<double> ac_phasor(const SourceCard& s) {
    return std::polar(s.ac_magnitude, s.ac_phase_deg * kPi / 180.0);
}

void VoltageSource::breakpoints(const WaveContext& w, std::vector<double>& out) const {
    source_breakpoints(s_, w, out);
}
void CurrentSource::breakpoints(const WaveContext& w, std::vector<double>& out) const {
    source_breakpoints(s_, w, out);
}

double waveform_value(const SourceCard& s, double t, const WaveContext& w, bool transient) {
    if (!transient || s.wave.shape == Waveform::Shape::Constant) return s.dc;
    const auto& a = s.wave.args;
    auto arg = [&](size_t i, double d) { return i < a.size() ? a[i] : d; };
    switch (s.wave.shape) {
        case Waveform::Shape::Pulse: {
            double v1 = arg(0, 0), v2 = arg(1, 0), td = arg(2, 0), tr = arg(3, 0), tf = arg(4, 0), pw = arg(5, 0),
                   per = arg(6, 0);
            // Zero or negative times count as absent, with the same substitutes as in
            // source_breakpoints.
            if (tr <= 0) tr = w.tstep;
            if (tf <= 0) tf = w.tstep;
            if (pw <= 0) pw = w.tstop;
            if (per <= 0) per = w.tstop;
            if (t < td) return v1;
            double tt = std::fmod(t - td, per);
            // fmod can return per itself through rounding; a time just past a period start belongs to the new period.
            if (tt < 0 || tt >= per) tt = 0;
            // tt is the time into the period: with v1=0, v2=5, tr=tf=1n and pw=3n, tt=0.5n gives
            // 2.5 on the rise and tt=4.5n gives 2.5 on the fall.
            if (tt < tr) return v1 + (v2 - v1) * tt / tr;
            if (tt <= tr + pw) return v2;
            if (tt < tr + pw + tf) return v2 + (v1 - v2) * (tt - tr - pw) / tf;
            return v1;
        }
        case Waveform::Shape::Sin: {
            double vo = arg(0, 0), va = arg(1, 0), f = arg(2, w.tstop > 0 ? 1 / w.tstop : 0), td = arg(3, 0),
                   theta = arg(4, 0), ph = arg(5, 0) * kPi / 180.0;
            // Holds the value the sine has at t=td, so the start is continuous.
            if (t < td) return vo + va * std::sin(ph);
            return vo + va * std::exp(-(t - td) * theta) * std::sin(2 * kPi * f * (t - td) + ph);
        }
        case Waveform::Shape::Exp: {
            double v1 = arg(0, 0), v2 = arg(1, 0), td1 = arg(2, 0), tau1 = arg(3, w.tstep);
            double td2 = arg(4, td1 + w.tstep), tau2 = arg(5, w.tstep);
            double v = v1;
            if (t > td1) v += (v2 - v1) * (1 - std::exp(-(t - td1) / tau1));
            // Added to the first exponential, which keeps running, rather than replacing it.
            if (t > td2) v += (v1 - v2) * (1 - std::exp(-(t - td2) / tau2));
            return v;
        }
        case Waveform::Shape::Pwl: {
            if (t <= a[0]) return a[1];
            // The first point at or after t ends the segment. At a repeated time the earlier value
            // wins: 0 0 1 0 1 5 gives 0 at t=1 and 5 past it.
            for (size_t i = 2; i + 1 < a.size(); i += 2)
                if (t <= a[i]) {
                    double t0 = a[i - 2], v0 = a[i - 1], t1 = a[i], v1 = a[i + 1];
                    return t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v1;
                }
            return a[a.size() - 1];
        }
        default:
            return s.dc;
    }
}

}  // namespace korvel::sim
