// The fixed set of requests whose results the bitwise-identity test compares
// with the recorded reference (tests/perf/reference_data.h): forward active,
// saturation, cut-off, the knee, pnp, the free-wheeling diode, the static and
// transient thermal network, faults with step requests, named parameters,
// range messages, hostile solutions, two instances evaluated in turn, many
// successive evaluations with advancing time, and kinds 0, 1 and 2.
//
// After every request the recorder takes, as raw bit patterns: the result
// code, out[0] and out[1], every entry value, every flag byte, every
// right-hand-side element, the 51 output channels, the messages sent since
// the previous frame, and the state groups 1 to 4 of the instance. Both the
// test and the generator (perf_record_reference) run exactly this code.
#pragma once

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "params/param_table.h"
#include "plugin/host_interface.h"
#include "tests/fixture/test_host.h"

namespace korvel::perf {

using korvel::testing::TestHost;

// One recorded request: its label and the words taken after it, each with
// the name of the field it came from (for the test's failure messages).
struct Frame {
    std::string label;
    std::vector<uint64_t> words;
    std::vector<std::string> fields;
};

class Recorder {
public:
    std::vector<Frame> frames;

    void word(const std::string& field, uint64_t w) {
        frames.back().words.push_back(w);
        frames.back().fields.push_back(field);
    }
    // A NaN's sign and payload are left open by the arithmetic that makes it
    // (they follow the order of the operands the compiler chose), so every
    // NaN is taken as the one quiet NaN; every other value bit for bit.
    static uint64_t bits(double v) { return std::isnan(v) ? 0x7ff8000000000000ull : std::bit_cast<uint64_t>(v); }
    void real(const std::string& field, double v) { word(field, bits(v)); }

    // Hash of raw bytes (FNV-1a, 64 bits).
    static uint64_t hash(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
        return h;
    }

    // Hash of a group of doubles, each as `bits` takes it.
    static uint64_t hash_doubles(const void* data, size_t bytes) {
        uint64_t h = hash(nullptr, 0);
        for (size_t offset = 0; offset + sizeof(double) <= bytes; offset += sizeof(double)) {
            double v;
            std::memcpy(&v, static_cast<const char*>(data) + offset, sizeof v);
            const uint64_t w = bits(v);
            h = hash(&w, sizeof w, h);
        }
        return h;
    }

    // Everything the request left behind in the host's blocks and outputs.
    void capture(const std::string& label, TestHost& host, int32_t result, const double* out = nullptr) {
        frames.push_back({label, {}, {}});
        word("result", static_cast<uint64_t>(static_cast<uint32_t>(result)));
        const double* o = out != nullptr ? out : host.out;
        real("out[0]", o[0]);
        real("out[1]", o[1]);
        const int pair = host.kind() == ANALYSIS_AC ? 2 : 1;
        for (int e = 0; e < host.entries() * pair; ++e) real("value[" + std::to_string(e) + "]", host.values()[e]);
        if (host.kind() != ANALYSIS_AC) {
            for (int e = 0; e < host.entries(); e += 8) {
                uint64_t packed = 0;
                for (int b = 0; b < 8 && e + b < host.entries(); ++b)
                    packed |= static_cast<uint64_t>(host.flags()[e + b]) << (8 * b);
                word("flags[" + std::to_string(e) + ".." + std::to_string(e + 7) + "]", packed);
            }
        }
        for (int u = 0; u < host.unknowns() * pair; ++u) real("rhs[" + std::to_string(u) + "]", host.rhs()[u]);
        messages();
        // The state groups 1 to 4 (integer words, dd, flags, state doubles),
        // hashed: the output channels below read most of them.
        const InstanceState& st = host.state();
        // Set-up's mark holds the instance's handle, which depends on what
        // was allocated before: hashed as if the block had none.
        IntegerWords words = st.words;
        words.setup_mark = words.setup_instance = 0;
        word("state words", hash(&words, sizeof words));
        word("state dd", hash_doubles(&st.dd, sizeof st.dd));
        // The memo is bookkeeping, not a result, and so are set-up's notes
        // that the list named nothing or where its names lie: they are hashed
        // as set-up leaves them. Every place of the record that carries
        // nothing for the host is left out with them.
        FlagWords flags = st.flags;
        flags.memo_valid = flags.memo_charge_signs = flags.reserved_5 = 0;
        flags.param_notes = 0;
        flags.named_span = 0;
        StateDoubles doubles = st.s;
        for (size_t memo : {offsetof(StateDoubles, memo_scaling_temp), offsetof(StateDoubles, memo_scaling_is),
                            offsetof(StateDoubles, memo_scaling_bn), offsetof(StateDoubles, memo_scaling_bi),
                            offsetof(StateDoubles, memo_knee_is), offsetof(StateDoubles, memo_knee_mvt),
                            offsetof(StateDoubles, memo_knee_r), offsetof(StateDoubles, memo_charge_tau_be),
                            offsetof(StateDoubles, memo_charge_tau_bc), offsetof(StateDoubles, memo_charge_tau_ce),
                            offsetof(StateDoubles, memo_knee_fd_is), offsetof(StateDoubles, memo_knee_fd_mvt),
                            offsetof(StateDoubles, memo_knee_fd_r)})
            std::memset(reinterpret_cast<char*>(&doubles) + memo, 0, sizeof(double));
        word("state flags", hash(&flags, sizeof flags));
        word("state doubles", hash_doubles(&doubles, sizeof doubles));
        // The 51 output channels through request 6 of the instance's kind.
        uint64_t codes = hash(nullptr, 0);
        for (int channel = 1; channel <= 51; ++channel) {
            double value = 0.0;
            const int32_t code = host.read_channel(channel, value);
            codes = hash(&code, sizeof code, codes);
            real("channel " + std::to_string(channel), value);
        }
        word("channel result codes", codes);
    }

    // Messages sent since the last look, as count, severities and text hashes.
    void messages() {
        auto& list = korvel::testing::services().messages;
        word("message count", list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            word("message " + std::to_string(i) + " severity", static_cast<uint32_t>(list[i].severity));
            word("message " + std::to_string(i) + " text", hash(list[i].text.data(), list[i].text.size()));
        }
        list.clear();
    }

    void file(const std::string& label, const std::string& path) {
        frames.push_back({label, {}, {}});
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        word("file size", text.size());
        word("file text", hash(text.data(), text.size()));
    }
};

// A set-up list giving the listed slots their values; other fields are empty.
inline std::string list_of(const std::vector<std::pair<Param, double>>& values) {
    std::vector<std::string> fields;
    for (const auto& [slot, value] : values) {
        if (fields.size() <= static_cast<size_t>(slot)) fields.resize(slot + 1);
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", value);
        fields[slot] = text;
    }
    std::string list;
    for (size_t i = 0; i < fields.size(); ++i) list += (i ? "," : "") + fields[i];
    return list;
}

// A transistor with every part switched on: connector R and L, base bulk,
// capacitances and diffusion charges, an Early voltage, temperature
// exponents (so the power laws and the band gap take part).
inline std::vector<std::pair<Param, double>> full_device(double type = 1.0) {
    return {{TYPE_BJT, type}, {TYPE_DYN, 1},     {BN0, 120},        {BI0, 3},          {VEARLY, 60},
            {M0, 1.2},        {ISAT0, 1e-14},    {RB0, 2},          {LC, 2e-9},        {RC, 0.05},
            {LB, 1e-9},       {RB, 0.5},         {LE, 3e-9},        {RE, 0.02},        {C0_BE, 2e-11},
            {C0_BC, 5e-12},   {C0_CE, 1e-12},    {TAU_BE, 4e-10},   {TAU_BC, 2e-8},    {ALPHA_BN, 1.5},
            {ALPHA_M, 0.3},   {ALPHA_RB, 0.8},   {ALPHA_CBE, 0.2},  {ALPHA_TAU_BE, 1}, {ALPHA_VEARLY, -0.5},
            {ALPHA_BI, 0.4},  {ALPHA_CBC, -0.3}, {ALPHA_TAU_BC, 2}, {TEMPAMB, 27}};
}

inline std::vector<std::pair<Param, double>> with(std::vector<std::pair<Param, double>> base,
                                                  const std::vector<std::pair<Param, double>>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Solution vectors in npn orientation (s = -1 negates voltages and currents).
inline std::vector<double> forward_active(double s = 1.0) {
    std::vector<double> x(30, 0.0);
    x[0] = 0.72 * s, x[1] = 0.0, x[2] = 5.0 * s;
    x[3] = 0.71 * s, x[4] = 0.001 * s, x[5] = 4.9 * s, x[6] = 0.715 * s;
    x[7] = 1.2e-3 * s, x[8] = 1e-5 * s, x[9] = 1.19e-3 * s;
    x[10] = 1e-5, x[11] = -2e-12, x[12] = -1e-9, x[13] = 0.709;
    x[18] = 4.85 * s, x[19] = 4.95 * s, x[20] = 1e-6, x[21] = -1e-7;
    x[25] = -1e-12, x[26] = -2e-11, x[27] = -5e-12, x[28] = 4e-15, x[29] = 0.0;
    return x;
}

inline std::vector<double> saturation() {
    std::vector<double> x(30, 0.0);
    x[0] = 0.8, x[2] = 0.12, x[3] = 0.78, x[4] = 0.002, x[5] = 0.1, x[6] = 0.79;
    x[7] = 0.02, x[8] = 1e-3, x[9] = 0.019;
    x[10] = 1.5e-3, x[11] = 6e-4, x[12] = -1e-6, x[13] = 0.77;
    x[18] = 0.3, x[19] = 0.05, x[25] = 3e-12, x[26] = 1e-12, x[27] = -1e-13, x[28] = 6e-13, x[29] = 1.2e-11;
    return x;
}

inline std::vector<double> cut_off() {
    std::vector<double> x(30, 0.0);
    x[0] = -2.0, x[2] = 12.0, x[3] = -1.9, x[4] = 0.0, x[5] = 11.9, x[6] = -1.95;
    x[7] = -1e-12, x[8] = -2e-12, x[9] = 1e-12;
    x[10] = -1.9e-9, x[11] = -1.38e-8, x[12] = -1e-3, x[13] = -1.9;
    x[18] = 11.0, x[19] = 11.5, x[25] = -4e-11, x[26] = -3e-11, x[27] = -1e-11;
    return x;
}

// Reverse conduction through the free-wheeling diode: the collector below
// the emitter, the diode current positive.
inline std::vector<double> diode_on() {
    std::vector<double> x(30, 0.0);
    x[0] = 0.0, x[1] = 0.0, x[2] = -0.75, x[3] = 0.0, x[4] = 0.01, x[5] = -0.74, x[6] = 0.0;
    x[7] = -0.5, x[9] = -0.5, x[10] = -1e-9, x[11] = 1e-4, x[12] = 0.5;
    x[18] = -0.7, x[19] = -0.72;
    return x;
}

inline std::vector<double> hostile() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x(30, 0.0);
    x[0] = 1e300, x[1] = -1e300, x[2] = inf, x[3] = 1e300, x[4] = -0.0, x[5] = -inf, x[6] = 5e-324;
    x[7] = 1e308, x[8] = -1e-308, x[10] = 1e300, x[11] = 1e-300, x[12] = 1e300, x[15] = 1e5, x[16] = -1e5;
    x[17] = 1e300, x[25] = 1e300, x[29] = -1e300;
    return x;
}

inline std::vector<double> not_a_number() {
    std::vector<double> x = forward_active();
    x[3] = std::numeric_limits<double>::quiet_NaN();
    x[10] = std::numeric_limits<double>::quiet_NaN();
    x[15] = std::numeric_limits<double>::quiet_NaN();
    return x;
}

inline std::vector<double> with_rises(std::vector<double> x, double junction, double chip, double the_case) {
    x[14] = 0.01, x[15] = junction, x[16] = chip, x[17] = the_case, x[22] = 0.4, x[23] = 0.3, x[24] = 0.2;
    return x;
}

inline std::string scratch_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("korvel_perf_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

// Sets up, resolves and returns an instance; the two requests are recorded.
inline void start(Recorder& rec, TestHost& host, const std::string& label, const std::string& list) {
    rec.capture(label + " setup", host, host.setup(list));
    rec.capture(label + " resolve", host, host.resolve());
}

// Called before every evaluation request when set: the memo test forces the
// instance's memo off there (tests/perf/memo_differential_test.cpp).
inline void (*before_evaluation)(TestHost& host) = nullptr;

inline void evaluate(Recorder& rec, TestHost& host, const std::string& label, const std::vector<double>& x,
                     double time = 0.0, double coefficient = 0.0, double smallest = 0.0) {
    host.set_solution(x);
    if (before_evaluation != nullptr) before_evaluation(host);
    rec.capture(label, host, host.evaluate(time, coefficient, smallest));
}

inline void run_scenarios(Recorder& rec) {
    korvel::testing::install();
    auto& services = korvel::testing::services();
    using V = std::vector<double>;

    // Transient kind, npn, everything on: the three regions at t = 0, then a
    // run of time steps with several Newton iterations each.
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "tran npn", list_of(full_device()));
        evaluate(rec, host, "tran npn forward active t=0", forward_active(), 0.0, 0.0);
        evaluate(rec, host, "tran npn saturation t=0", saturation(), 0.0, 0.0);
        evaluate(rec, host, "tran npn cut-off t=0", cut_off(), 0.0, 0.0);
        double t = 0.0;
        for (int step = 1; step <= 8; ++step) {
            const double h = 1e-10 * step;
            t += h;
            for (int iteration = 0; iteration < 3; ++iteration) {
                V x = step % 3 == 0 ? saturation() : forward_active();
                for (double& v : x) v *= 1.0 + 0.01 * iteration + 0.003 * step;
                evaluate(rec, host, "tran npn step " + std::to_string(step) + " it " + std::to_string(iteration), x, t,
                         1.0 / h, 1e-15);
            }
        }
        // The same solution twice in a row, and back to an earlier one.
        evaluate(rec, host, "tran npn repeat a", forward_active(), t, 2.0 / 1e-10);
        evaluate(rec, host, "tran npn repeat b", forward_active(), t, 2.0 / 1e-10);
        evaluate(rec, host, "tran npn cut-off again", cut_off(), t + 1e-10, 1e10);
        rec.capture("tran npn release", host, host.release());
    }

    // Near the knee of each junction: exactly at, just above and below.
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "knee", list_of(with(full_device(), {{TYPE_FWD, 1}, {ISAT0_FWD, 1e-13}})));
        evaluate(rec, host, "knee first", forward_active());
        const double be = host.state().s.I_knee_be, bc = host.state().s.I_knee_bc, fd = host.state().s.I_knee_fd;
        int n = 0;
        for (double f : {0.0, 1.0, -1.0, 2.0}) {
            const auto near = [f](double k) {
                if (f == 0.0) return k;
                return f > 1.5 ? k * 1.000001 : std::nextafter(k, f > 0 ? 1.0 : -1.0);
            };
            V x = forward_active();
            x[10] = near(be), x[11] = near(bc), x[12] = near(fd);
            evaluate(rec, host, "knee " + std::to_string(n++), x);
        }
        rec.capture("knee release", host, host.release());
    }

    // pnp in both large-signal kinds, the mirror of the npn points.
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "tran pnp", list_of(full_device(-1.0)));
        evaluate(rec, host, "tran pnp forward active", forward_active(-1.0), 0.0, 0.0);
        evaluate(rec, host, "tran pnp step", forward_active(-1.0), 1e-9, 1e9, 1e-15);
        evaluate(rec, host, "tran pnp step iteration", forward_active(-1.0), 1e-9, 1e9, 1e-15);
        host.release();
    }
    {
        TestHost host(ANALYSIS_DC);
        start(rec, host, "dc pnp", list_of(full_device(-1.0)));
        evaluate(rec, host, "dc pnp forward active", forward_active(-1.0));
        evaluate(rec, host, "dc pnp again", forward_active(-1.0));
        host.release();
    }

    // DC kind, npn: the three regions; default parameters too.
    {
        TestHost host(ANALYSIS_DC);
        start(rec, host, "dc npn", list_of(full_device()));
        evaluate(rec, host, "dc npn forward active", forward_active());
        evaluate(rec, host, "dc npn saturation", saturation());
        evaluate(rec, host, "dc npn cut-off", cut_off());
        evaluate(rec, host, "dc npn forward active again", forward_active());
        host.release();
    }
    {
        TestHost host(ANALYSIS_DC);
        start(rec, host, "dc defaults", "");
        evaluate(rec, host, "dc defaults forward active", forward_active());
        evaluate(rec, host, "dc defaults saturation", saturation());
        host.release();
    }
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "tran defaults", "");
        evaluate(rec, host, "tran defaults forward active", forward_active(), 0.0, 1e9);
        evaluate(rec, host, "tran defaults step", forward_active(), 1e-9, 1e9);
        host.release();
    }

    // Constant and vanishing capacitances: an exponent of 0 and a constant
    // part of 1 (infinite forward voltage constant), a reference value of
    // exactly 1e-15 F, each junction in forward and reverse bias; the same
    // device without dynamics in the transient kind.
    for (double dyn : {1.0, 0.0}) {
        const std::string name = dyn > 0 ? "constant caps" : "constant caps static";
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, name,
              list_of(with(
                  full_device(),
                  {{TYPE_DYN, dyn}, {ALPHA_BE, 0}, {DELTA_BC, 1}, {C0_CE, 1e-15}, {ALPHA_CBE, 0}, {ALPHA_CBC, 0}})));
        V forward = forward_active();
        forward[19] = -0.3;  // collector-emitter capacitance forward biased
        evaluate(rec, host, name + " forward", forward, 0.0, 1e9);
        evaluate(rec, host, name + " saturation", saturation(), 1e-9, 1e9);
        evaluate(rec, host, name + " cut-off", cut_off(), 2e-9, 1e9);
        host.release();
    }

    // The free-wheeling diode conducting and blocking, npn and pnp.
    for (double type : {1.0, -1.0}) {
        const std::string name = type > 0 ? "diode npn" : "diode pnp";
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, name, list_of(with(full_device(type), {{TYPE_FWD, 1}, {RB0_FWD, 0.01}, {ALPHA_M_FWD, 0.5}})));
        V on = diode_on();
        if (type < 0)
            for (int u : {0, 1, 2, 3, 4, 5, 6, 7, 9, 18, 19}) on[u] = -on[u];
        evaluate(rec, host, name + " on", on, 0.0, 1e9);
        evaluate(rec, host, name + " off", forward_active(type), 1e-9, 1e9);
        evaluate(rec, host, name + " on again", on, 2e-9, 1e9);
        host.release();
    }

    // Thermal network, static (DC and transient kinds) and transient, with
    // the junction temperature moving away from the reference.
    {
        TestHost host(ANALYSIS_DC);
        start(rec, host, "dc thermal static",
              list_of(with(full_device(), {{TYPE_THERM, 1}, {R_THERM_I, 0.5}, {R_THERM_C, 2}, {G_COND_AMB, 0.1}})));
        evaluate(rec, host, "dc thermal static cold", with_rises(forward_active(), 0.0, 0.0, 0.0));
        evaluate(rec, host, "dc thermal static warm", with_rises(forward_active(), 12.5, 8.0, 3.0));
        evaluate(rec, host, "dc thermal static hot", with_rises(saturation(), 60.0, 40.0, 20.0));
        host.release();
    }
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "tran thermal static", list_of(with(full_device(), {{TYPE_THERM, 1}, {R_THERM_I, 0.5}})));
        evaluate(rec, host, "tran thermal static", with_rises(forward_active(), 5.0, 3.0, 1.0), 0.0, 1e9);
        evaluate(rec, host, "tran thermal static step", with_rises(forward_active(), 5.5, 3.2, 1.1), 1e-9, 1e9);
        host.release();
    }
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "tran thermal transient",
              list_of(with(full_device(), {{TYPE_THERM, 2},
                                           {C_THERM_J, 1e-3},
                                           {C_THERM_I, 1e-2},
                                           {R_THERM_I, 0.5},
                                           {TEMPJNCT0, 30},
                                           {ALPHA_RB_FWD, 1},
                                           {ALPHA_ISAT_FWD, 3}})));
        double t = 0.0;
        for (int step = 0; step < 10; ++step) {
            const double rise = 0.7 * step;
            for (int iteration = 0; iteration < 2; ++iteration) {
                V x = with_rises(step % 4 == 3 ? saturation() : forward_active(), rise + 0.01 * iteration, 0.6 * rise,
                                 0.2 * rise);
                evaluate(rec, host,
                         "tran thermal transient step " + std::to_string(step) + " it " + std::to_string(iteration), x,
                         t, 1e8, 1e-15);
            }
            t += 1e-8;
        }
        host.release();
    }

    // The first evaluation away from the reference temperature (the ideality
    // factors are still 0), and exponents that drive the factors to their
    // clamps.
    {
        TestHost host(ANALYSIS_DC);
        start(rec, host, "dc hot start",
              list_of(with(full_device(), {{TEMPAMB, 150}, {ALPHA_BN, 20}, {ALPHA_RB, -20}, {ALPHA_M, 1}})));
        evaluate(rec, host, "dc hot start first", forward_active());
        evaluate(rec, host, "dc hot start second", forward_active());
        host.release();
    }

    // Named parameters refreshed at every evaluation; an out-of-range value
    // reported once.
    {
        services.define("AMBIENT", 20.0);
        services.define("GAIN", 80.0);
        TestHost host(ANALYSIS_TRANSIENT);
        std::string list = list_of(with(full_device(), {{BN0, 0.5}}));
        // TEMPAMB and VEARLY given as names of host quantities.
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1)
            fields.push_back(list.substr(from, comma - from));
        fields.push_back(list.substr(from));
        fields[TEMPAMB] = "AMBIENT";
        fields[VEARLY] = "GAIN";
        list.clear();
        for (size_t i = 0; i < fields.size(); ++i) list += (i ? "," : "") + fields[i];
        start(rec, host, "named", list);
        evaluate(rec, host, "named 20 degC", forward_active(), 0.0, 1e9);
        services.set("AMBIENT", 75.0);
        services.set("GAIN", 40.0);
        evaluate(rec, host, "named 75 degC", forward_active(), 1e-9, 1e9);
        evaluate(rec, host, "named 75 degC again", forward_active(), 1e-9, 1e9);
        rec.capture("named release", host, host.release());
    }

    // Faults: a trip asks for a halved step until the smallest step is
    // reached, then the latch switches the fault resistors in.
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "fault",
              list_of(with(full_device(), {{VBREAK_BE, 0.5}, {IBREAK_C, 1e-3}, {VBREAK_CE, 3}, {TEMPBREAK, 100}})));
        evaluate(rec, host, "fault t=0", forward_active(), 0.0, 1e9);
        evaluate(rec, host, "fault step request", forward_active(), 1e-9, 1e9, 1e-12);
        evaluate(rec, host, "fault latched", forward_active(), 2e-9, 1e9, 1e-8);
        evaluate(rec, host, "fault next", forward_active(), 3e-9, 1e9, 1e-8);
        evaluate(rec, host, "fault after", saturation(), 4e-9, 1e9, 1e-8);
        host.release();
    }

    // Switching cycles: a base current that changes sign every few steps.
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "cycles", list_of(full_device()));
        double t = 0.0;
        for (int step = 0; step < 24; ++step) {
            V x = (step / 4) % 2 == 0 ? forward_active() : cut_off();
            x[8] = (step / 4) % 2 == 0 ? 2e-3 : -2e-3;
            evaluate(rec, host, "cycles step " + std::to_string(step), x, t, 1e9, 1e-15);
            t += 1e-9;
        }
        host.release();
    }

    // Hostile solutions.
    {
        TestHost host(ANALYSIS_TRANSIENT);
        start(rec, host, "hostile", list_of(with(full_device(), {{TYPE_THERM, 2}, {TYPE_FWD, 1}})));
        evaluate(rec, host, "hostile large", hostile(), 0.0, 1e9);
        evaluate(rec, host, "hostile nan", not_a_number(), 1e-9, 1e9);
        evaluate(rec, host, "hostile recovery", forward_active(), 2e-9, 1e9);
        host.release();
    }

    // Two instances with different parameters evaluated in turn, as a host's
    // load loop does.
    {
        TestHost a(ANALYSIS_TRANSIENT, 0, "QA");
        TestHost b(ANALYSIS_TRANSIENT, 0, "QB");
        start(rec, a, "pair a", list_of(full_device()));
        start(rec, b, "pair b", list_of(with(full_device(), {{ISAT0, 3e-15}, {M0, 1.05}, {RB0, 0.5}})));
        for (int round = 0; round < 4; ++round) {
            const double t = 1e-9 * round;
            evaluate(rec, a, "pair a round " + std::to_string(round), round % 2 ? saturation() : forward_active(), t,
                     1e9);
            evaluate(rec, b, "pair b round " + std::to_string(round), forward_active(), t, 1e9);
        }
        a.release();
        b.release();
    }

    // Small-signal kind around a quiescent point written by a large-signal run.
    {
        const std::string path = scratch_path("qp.txt");
        {
            TestHost dc(ANALYSIS_DC);
            start(rec, dc, "qp source", list_of(with(full_device(), {{TYPE_FWD, 1}})));
            evaluate(rec, dc, "qp source forward active", forward_active());
            std::vector<char> text(path.begin(), path.end());
            text.push_back('\0');
            rec.capture("qp write", dc, dc.request(REQUEST_WRITE_QP, text.data()));
            rec.file("qp file", path);
            dc.release();
        }
        TestHost ac(ANALYSIS_AC);
        rec.capture("ac setup", ac, ac.setup(list_of(with(full_device(), {{TYPE_FWD, 1}}))));
        rec.capture("ac resolve", ac, ac.resolve(path.c_str()));
        for (double frequency : {0.0, 1.0, 1e3, 1e6, 1e9}) {
            std::vector<double> x(10, 0.0);
            x[0] = 1e-3, x[2] = -0.1, x[3] = 9e-4, x[5] = -0.09;
            ac.set_solution(x);
            if (before_evaluation != nullptr) before_evaluation(ac);
            rec.capture("ac " + std::to_string(frequency) + " Hz", ac, ac.evaluate(frequency));
        }
        ac.release();
        std::filesystem::remove(path);
    }
    services.clear();
}

}  // namespace korvel::perf
