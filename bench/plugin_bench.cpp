// Google Benchmarks of the plug-in's hot paths, with a closing table of the
// targets.
//
// The requests go through UDMMain of the shared library (loaded with dlopen,
// as a host loads it) on blocks of the global-memory stand-in: request 3
// (transient kind) and 12 (DC kind) in forward active, saturation and
// cut-off, isothermal and with the thermal network, and request 21 (the
// small-signal kind). Beside them: the evaluation without the frame (the
// static archive's evaluate on blocks locked once), a lock/unlock pair, the
// range check and the named-parameter refresh, and the pure laws. At the end,
// unless --no_ngspice is given, ngspice runs the 201-stage ring oscillator of
// bench/circuits with `rusage`, and the table sets request 3 against
// ngspice's load time per transistor and Newton iteration, measured in the
// same run. The table takes the median CPU time of the repetitions (5 unless
// the Google Benchmark flags say otherwise), as ngspice's rusage counts CPU
// time too.
//
//   plugin_bench [--no_ngspice] [--ngspice_runs=N] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/capacitance.h"
#include "model/junction.h"
#include "model/temperature.h"
#include "params/param_table.h"
#include "platform/globalmem.h"
#include "plugin/handlers.h"
#include "plugin/host_interface.h"
#include "plugin/instance_state.h"

#ifndef KORVEL_PLUGIN_PATH
// Used when the build defines no path. The name holds no slash, so dlopen searches the loader's
// library path for it rather than opening a file relative to the current directory.
#define KORVEL_PLUGIN_PATH "libkorvel.so"
#endif
#ifndef KORVEL_SOURCE_DIR
#define KORVEL_SOURCE_DIR "."
#endif

namespace {

using namespace korvel;

// ---------------------------------------------------------------------------
// The plug-in as a host sees it.

struct Plugin {
    UDMMainFn main = nullptr;

    // Resolves the entry points and runs the handshake: GetPlugIn fills in the address of the init
    // function, which is then called with a message callback, a service callback and a record to
    // fill. The library handle is not kept and there is no dlclose, so main stays callable until
    // the process ends.
    Plugin() {
        void* handle = dlopen(KORVEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        auto get_plugin = reinterpret_cast<GetPlugInFn>(dlsym(handle, "GetPlugIn"));
        main = reinterpret_cast<UDMMainFn>(dlsym(handle, "UDMMain"));
        if (get_plugin == nullptr || main == nullptr) throw std::runtime_error("plug-in exports missing");
        UDMInitFn init = nullptr;
        get_plugin(&init);
        ModelInitRecord record{};
        // Both callbacks are lambdas without captures, since just those convert to plain function
        // pointers. Messages are dropped and the service answers 1 to every request. The parameter
        // lists built by list_of hold numbers and no names, so the benchmarks ask for no host
        // quantity by name.
        init([](int32_t, const char*) {}, [](int32_t, char*, void*, void*) -> int32_t { return 1; }, &record);
    }
};

// The library is loaded at the first call, not at program start, because a static inside a
// function is constructed when control first reaches it. Later calls return the same object, so
// every Instance shares one loaded library and one handshake.
Plugin& plugin() {
    static Plugin p;
    return p;
}

void* address(uint32_t handle) {
    // The stand-in never moves a block, so a lock/unlock pair gives an
    // address that stays valid.
    void* p = GlobalLock(handle);
    GlobalUnlock(handle);
    return p;
}

// One instance with its four blocks, laid out as korvel-sim lays them out.
class Instance {
public:
    // `resolve_text`: the QP file of the small-signal kind.
    Instance(int kind, const std::string& list, const std::string& resolve_text = "") : kind_(kind) {
        entries_ = kKindCounts[kind].entry_count;
        unknowns_ = 3 + kKindCounts[kind].internal_count;
        // The small-signal kind works on complex numbers, a real and an imaginary double in 16
        // bytes; the other kinds use one double of 8 bytes.
        const size_t size = kind == ANALYSIS_AC ? 16 : 8;
        state_ = GlobalAlloc(GHND, sizeof(InstanceState));
        record_ = GlobalAlloc(GHND, sizeof(HostCallRecord));
        vectors_ = GlobalAlloc(GHND, 2 * unknowns_ * size);
        // Four arrays lie back to back: rows and columns with 4 bytes per entry each, the values,
        // and one flag byte per entry, plus 8 spare bytes. With 105 entries and 8-byte values the
        // columns start at 420, the values at 840 and the flags at 1680, and the block has 1793
        // bytes.
        matrix_ = GlobalAlloc(GHND, 8 * entries_ + entries_ * size + entries_ + 8);
        auto* r = static_cast<HostCallRecord*>(address(record_));
        r->vector_block = vectors_;
        r->solution_offset = 0;
        // The record stores 16-bit offsets, so each array has to start below 65536 bytes. With 30
        // unknowns of 8 bytes the right-hand side starts at 240. The cast would cut a larger
        // offset without a message.
        r->rhs_offset = static_cast<uint16_t>(unknowns_ * size);
        r->matrix_block = matrix_;
        r->row_offset = 0;
        r->column_offset = static_cast<uint16_t>(4 * entries_);
        r->value_offset = static_cast<uint16_t>(8 * entries_);
        r->flag_offset = static_cast<uint16_t>(8 * entries_ + entries_ * size);
        // The request takes a writable char pointer, so the list is copied into a vector and
        // closed with its own terminator instead of handing out the string's constant buffer.
        std::vector<char> text(list.begin(), list.end());
        text.push_back('\0');
        call(request_code(PHASE_SETUP, kind), text.data());
        std::vector<char> path(resolve_text.begin(), resolve_text.end());
        path.push_back('\0');
        // An empty resolve_text is passed as a null pointer rather than as an empty path; the real
        // kinds have no QP file to read.
        call(request_code(PHASE_RESOLVE, kind), resolve_text.empty() ? nullptr : path.data());
    }
    // The release request comes first because it still works on the state and record blocks. The
    // handles may be freed only after it has returned.
    ~Instance() {
        call(request_code(PHASE_RELEASE, kind_), nullptr);
        for (uint32_t h : {matrix_, vectors_, record_, state_}) GlobalFree(h);
    }
    // A copy would hold the same four handles, and its destructor would release and free them a
    // second time.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    int32_t call(int32_t request, char* text) { return plugin().main(request, text, in, out, state_, record_); }
    int32_t evaluate() { return plugin().main(request_code(PHASE_EVALUATE, kind_), nullptr, in, out, state_, record_); }
    void set_solution(const std::vector<double>& x) {
        auto* v = static_cast<double*>(address(vectors_));
        // In the small-signal kind the unknowns are pairs of doubles, so unknown u has its real
        // part at index 2u; the imaginary parts are left as they are. Values beyond the kind's
        // unknowns are dropped: of the 30 values from solution(), a DC instance with 18 unknowns
        // takes the first 18.
        const int stride = kind_ == ANALYSIS_AC ? 2 : 1;
        for (int u = 0; u < unknowns_ && u < static_cast<int>(x.size()); ++u) v[stride * u] = x[u];
    }
    InstanceState& state() const { return *static_cast<InstanceState*>(address(state_)); }
    const HostCallRecord& record() const { return *static_cast<const HostCallRecord*>(address(record_)); }
    uint8_t* vectors() const { return static_cast<uint8_t*>(address(vectors_)); }
    uint8_t* matrix() const { return static_cast<uint8_t*>(address(matrix_)); }
    uint32_t vector_handle() const { return vectors_; }
    int kind() const { return kind_; }

    // The inputs stay in place between requests, so a benchmark sets time, coefficient and
    // smallest step once and then calls evaluate() in its loop without refilling them.
    double in[8] = {};
    double out[8] = {};

private:
    int kind_;
    int entries_ = 0;
    int unknowns_ = 0;
    uint32_t state_ = 0, record_ = 0, vectors_ = 0, matrix_ = 0;
};

// ---------------------------------------------------------------------------
// The device and its operating points: the transistor of the benchmark
// circuits (bench/make_circuits), charges on, isothermal at 27 degC.

std::map<Param, double> ring_device() {
    return {{TYPE_BJT, 1},   {TYPE_FWD, 0},    {TYPE_THERM, 0},  {TYPE_DYN, 1},   {TEMPAMB, 27},    {TEMP0, 27},
            {ISAT0, 1e-16},  {BN0, 100},       {BI0, 1},         {VEARLY, 50},    {M0, 1},          {RB0, 10},
            {C0_BE, 1e-12},  {VDIFF_BE, 0.75}, {ALPHA_BE, 0.33}, {DELTA_BE, 0},   {C0_BC, 0.5e-12}, {VDIFF_BC, 0.6},
            {ALPHA_BC, 0.5}, {DELTA_BC, 0},    {C0_CE, 0},       {TAU_BE, 1e-10}, {TAU_BC, 5e-9},   {RB, 0},
            {RC, 0},         {RE, 0},          {LC, 0},          {LB, 0},         {LE, 0}};
}

// Builds the positional list that set-up parses: one field per slot in enum order, empty where the
// map has no value, so that the parameter keeps its initial value. Slots 0 and 2 set to 1 and 3
// give "1,,3" followed by a comma for each remaining slot.
std::string list_of(const std::map<Param, double>& values) {
    std::string list;
    for (int slot = 0; slot < kParameterCount; ++slot) {
        if (slot > 0) list += ",";
        const auto found = values.find(static_cast<Param>(slot));
        if (found == values.end()) continue;
        char text[40];
        // With 17 significant digits a double survives the trip through text unchanged, so set-up
        // can read back the very value in the map. The longest such text has 24 characters and
        // fits the buffer.
        std::snprintf(text, sizeof text, "%.17g", found->second);
        list += text;
    }
    return list;
}

enum class Region { Forward, Saturation, CutOff };

// Returns the 30 unknowns of the transient kind; entries not named here are 0. The points are
// typed in and not solved for, and nothing iterates on them, so each evaluation in a loop sees the
// same voltages and currents.
std::vector<double> solution(Region region, bool rises = false) {
    std::vector<double> x(30, 0.0);
    switch (region) {
        case Region::Forward:
            x[0] = 0.76, x[2] = 3.0, x[3] = 0.75, x[5] = 3.0, x[6] = 0.755;
            x[7] = 1.0e-2, x[8] = 1e-4, x[9] = 0.99e-2, x[10] = 1e-4, x[11] = -1e-12, x[13] = 0.75;
            x[18] = 3.0, x[19] = 3.0, x[25] = 1e-12, x[26] = -1e-12, x[28] = 1e-14;
            break;
        case Region::Saturation:
            x[0] = 0.8, x[2] = 0.1, x[3] = 0.78, x[5] = 0.1, x[6] = 0.79;
            x[7] = 4e-3, x[8] = 1e-3, x[9] = 3e-3, x[10] = 1e-3, x[11] = 5e-4, x[13] = 0.78;
            x[18] = 0.1, x[19] = 0.1, x[25] = 1e-12, x[26] = 4e-13, x[28] = 1e-13, x[29] = 2.5e-12;
            break;
        case Region::CutOff:
            x[0] = -1.0, x[2] = 5.0, x[3] = -1.0, x[5] = 5.0, x[6] = -1.0;
            x[10] = -1e-9, x[11] = -6e-9, x[13] = -1.0, x[18] = 5.0, x[19] = 5.0;
            x[25] = -8e-13, x[26] = -2e-12;
            break;
    }
    // Adds the unknowns of the thermal network. Indices 15 to 17 are the rises of junction, chip
    // and case, here 3.2, 2.1 and 1.0, falling from the junction outwards. Isothermal runs leave
    // them at 0.
    if (rises) x[14] = 1e-3, x[15] = 3.2, x[16] = 2.1, x[17] = 1.0, x[22] = 0.1, x[23] = 0.1, x[24] = 0.1;
    return x;
}

const char* region_name(Region r) {
    return r == Region::Forward ? "forward" : r == Region::Saturation ? "saturation" : "cut-off";
}

// in[1] time, in[3] derivative coefficient (1 ns backward Euler), in[5] the
// smallest step: the same time at every call, as within one time point.
void set_inputs(Instance& q, bool transient) {
    q.in[1] = 1e-6;
    q.in[3] = transient ? 1e9 : 0.0;
    q.in[5] = 1e-15;
}

// ---------------------------------------------------------------------------
// Requests through UDMMain.

void evaluate_request(benchmark::State& state, int kind, Region region, double therm, bool new_steps) {
    auto device = ring_device();
    device[TYPE_THERM] = therm;
    Instance q(kind, list_of(device));
    q.set_solution(solution(region, therm > 0.5));
    set_inputs(q, kind == ANALYSIS_TRANSIENT);
    q.evaluate();  // the first evaluation scales the ideality factors
    double t = q.in[1];
    for (auto _ : state) {
        // Moves time on by 1 ns per call, the step that matches the coefficient 1e9 = 1 / 1e-9
        // from set_inputs. Each call then counts as a new time point, whereas the default repeats
        // one time as Newton iterations do.
        if (new_steps) q.in[1] = (t += 1e-9);
        benchmark::DoNotOptimize(q.evaluate());
        // Tells the compiler that memory may have been read and written, so it cannot drop the
        // stores of one pass or carry loaded values over into the next.
        benchmark::ClobberMemory();
    }
    state.SetLabel(region_name(region));
}

// Request 21 at one frequency, around a quiescent point written by a DC
// evaluation in forward active.
void small_signal_request(benchmark::State& state) {
    // The process id in the name keeps two benchmark runs on one machine from overwriting each
    // other's operating-point file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("korvel_bench_qp_" + std::to_string(::getpid()) + ".txt")).string();
    {
        Instance dc(ANALYSIS_DC, list_of(ring_device()));
        dc.set_solution(solution(Region::Forward));
        dc.evaluate();
        dc.evaluate();
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        // The file has to be written before this block ends, since the DC instance is released and
        // its blocks are freed at the closing brace. The small-signal instance gets the operating
        // point through the file alone.
        dc.call(REQUEST_WRITE_QP, text.data());
    }
    Instance ac(ANALYSIS_AC, list_of(ring_device()), path);
    // The file can go at once because the constructor above has already sent the resolve request,
    // which reads it. The timed loop therefore touches no file.
    std::filesystem::remove(path);
    ac.in[1] = 1e6;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ac.evaluate());
        benchmark::ClobberMemory();
    }
}

// The same evaluation as request 3 without the frame: the blocks are locked
// once outside the loop and the static archive's evaluate runs on typed views.
void evaluate_without_frame(benchmark::State& state, Region region) {
    Instance q(ANALYSIS_TRANSIENT, list_of(ring_device()));
    q.set_solution(solution(region));
    set_inputs(q, true);
    q.evaluate();
    const HostCallRecord& r = q.record();
    uint8_t* v = q.vectors();
    uint8_t* m = q.matrix();
    // The views hold raw addresses computed from the record's offsets, the step that each UDMMain
    // request has to take anew. They stay valid while q lives, since its destructor frees the
    // blocks.
    const VectorView vectors{reinterpret_cast<const double*>(v + r.solution_offset),
                             reinterpret_cast<double*>(v + r.rhs_offset)};
    const MatrixView matrix{reinterpret_cast<int32_t*>(m + r.row_offset),
                            reinterpret_cast<int32_t*>(m + r.column_offset),
                            reinterpret_cast<double*>(m + r.value_offset), m + r.flag_offset};
    InstanceState& st = q.state();
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate(st, ANALYSIS_TRANSIENT, q.in, q.out, vectors, matrix));
        benchmark::ClobberMemory();
    }
    state.SetLabel(region_name(region));
}

// Times the bare cost of one lock and its unlock on a small block. The pair is balanced in every
// pass, so the lock count does not grow with the number of iterations.
void lock_unlock_pair(benchmark::State& state) {
    const uint32_t h = GlobalAlloc(GHND, 64);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GlobalLock(h));
        GlobalUnlock(h);
    }
    GlobalFree(h);
}

// Steps 2 and 3 of every evaluation on their own. The range check runs only
// for values it has not seen (after set-up or a change); here it runs every
// time, as after a change.
void range_check(benchmark::State& state) {
    Instance q(ANALYSIS_TRANSIENT, list_of(ring_device()));
    InstanceState& st = q.state();
    for (auto _ : state) {
        // Clearing the memo bit makes validate_parameters do its work again; with the bit still
        // set, the passes after the first would time just the early exit. The cost of clearing it
        // is part of the measured time.
        memo_drop(st.flags, kMemoRangeChecked);
        validate_parameters(st);
        benchmark::ClobberMemory();
    }
}

// The device list consists of numbers, so no parameter refers to a host quantity. The figure is
// the cost of looking through the parameters and finding nothing to refresh.
void named_refresh(benchmark::State& state) {
    Instance q(ANALYSIS_TRANSIENT, list_of(ring_device()));
    InstanceState& st = q.state();
    for (auto _ : state) {
        refresh_parameters(st);
        benchmark::ClobberMemory();
    }
}

// ---------------------------------------------------------------------------
// The pure laws at the benchmark device's values.

const double kVt = (27.0 + 273.15) * 8.616e-05;

void knee(benchmark::State& state, double is, double r) {
    double mvt = kVt;
    for (auto _ : state) {
        // Passing the variable itself makes the compiler assume that its value may have changed,
        // so the law cannot be evaluated once and moved out of the loop. The second call keeps the
        // result from being discarded. The other law benchmarks use the same pair.
        benchmark::DoNotOptimize(mvt);
        benchmark::DoNotOptimize(knee_search(is, mvt, r));
    }
}

void junction(benchmark::State& state, double x) {
    // The knee is computed once outside the loop, so the time is that of junction_law alone;
    // knee_search has benchmarks of its own.
    const double k = knee_search(1e-16, kVt, 1.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(junction_law(x, 1e-16, kVt, 1.0, k));
    }
}

void charge(benchmark::State& state, double u) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(u);
        benchmark::DoNotOptimize(depletion_charge(u, 1e-12, 0.0, kCapKneeOffset, 0.75, kCapSaturation, 0.33));
    }
}

void capacitance(benchmark::State& state, double u) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(u);
        benchmark::DoNotOptimize(depletion_capacitance(u, 1e-12, 0.0, kCapKneeOffset, 0.75, kCapSaturation, 0.33));
    }
}

void scaling(benchmark::State& state, double temp, bool exponents) {
    Instance q(ANALYSIS_TRANSIENT, list_of(ring_device()));
    InstanceState& st = q.state();
    if (exponents)
        for (int slot = ALPHA_BN; slot <= ALPHA_TAU_BC; ++slot) st.params[slot].value = 0.5;
    double t = temp;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(scale_temperature(st.params, t, 1.0, 1.0));
    }
}

// The names double as keys: main looks up "request3/isothermal/forward" and
// "evaluate_without_frame/request3/forward" in the reporter. Renaming either one, or changing
// region_name, makes the closing table lose its figures.
void register_benchmarks() {
    const auto add = [](const std::string& name, auto&& fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kNanosecond);
    };
    for (Region r : {Region::Forward, Region::Saturation, Region::CutOff}) {
        const std::string n = region_name(r);
        // The region is captured by value, because the benchmark runs long after this loop
        // variable is gone.
        add("request3/isothermal/" + n,
            [r](benchmark::State& s) { evaluate_request(s, ANALYSIS_TRANSIENT, r, 0.0, false); });
    }
    add("request3/isothermal/forward/new_step_each_call",
        [](benchmark::State& s) { evaluate_request(s, ANALYSIS_TRANSIENT, Region::Forward, 0.0, true); });
    for (Region r : {Region::Forward, Region::Saturation}) {
        const std::string n = region_name(r);
        add("request3/thermal_transient/" + n,
            [r](benchmark::State& s) { evaluate_request(s, ANALYSIS_TRANSIENT, r, 2.0, false); });
    }
    for (Region r : {Region::Forward, Region::Saturation, Region::CutOff}) {
        const std::string n = region_name(r);
        add("request12/isothermal/" + n, [r](benchmark::State& s) { evaluate_request(s, ANALYSIS_DC, r, 0.0, false); });
    }
    add("request12/thermal_static/forward",
        [](benchmark::State& s) { evaluate_request(s, ANALYSIS_DC, Region::Forward, 1.0, false); });
    add("request21/1MHz", small_signal_request);
    add("evaluate_without_frame/request3/forward",
        [](benchmark::State& s) { evaluate_without_frame(s, Region::Forward); });
    add("frame/lock_unlock_pair", lock_unlock_pair);
    add("step/range_check", range_check);
    add("step/named_refresh_none_named", named_refresh);
    add("law/knee_search/transistor", [](benchmark::State& s) { knee(s, 1e-16, 1.0); });
    add("law/knee_search/initial_slope_below_1e9", [](benchmark::State& s) { knee(s, 1e-9, 0.0); });
    add("law/junction_law/conducting", [](benchmark::State& s) { junction(s, 1e-4); });
    add("law/junction_law/blocking", [](benchmark::State& s) { junction(s, -1e-9); });
    add("law/depletion_charge/reverse", [](benchmark::State& s) { charge(s, -2.0); });
    add("law/depletion_charge/forward", [](benchmark::State& s) { charge(s, 0.7); });
    add("law/depletion_capacitance/reverse", [](benchmark::State& s) { capacitance(s, -2.0); });
    add("law/scale_temperature/at_reference", [](benchmark::State& s) { scaling(s, 27.0, false); });
    add("law/scale_temperature/hot_with_exponents", [](benchmark::State& s) { scaling(s, 80.0, true); });
}

// ---------------------------------------------------------------------------
// Medians per benchmark, collected while the console reporter prints.

class MedianReporter : public benchmark::ConsoleReporter {
public:
    // The figures are in nanoseconds because register_benchmarks sets that unit for every
    // benchmark and GetAdjustedCPUTime reports in the benchmark's own unit.
    std::map<std::string, double> ns;  // run name -> median CPU time per iteration

    // On a terminal the default options add colour; when the output goes to a file or pipe, the
    // plain table keeps escape codes out of it.
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            // The median aggregate overwrites what is stored for the name. A plain run is stored
            // only while the name has no entry, so with a single repetition, for which the library
            // forms no aggregates, that one time serves as the median.
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") ns[name] = run.GetAdjustedCPUTime();
            } else if (ns.find(name) == ns.end()) {
                ns[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// ---------------------------------------------------------------------------
// ngspice's load time per transistor and iteration on the 201-stage ring.

struct NgspiceLoad {
    bool ok = false;
    double load_s = 0.0;
    double iterations = 0.0;
    int transistors = 0;
    // Seconds per load of one transistor, turned into nanoseconds: 2.01 s over 50000 iterations
    // and 201 transistors is 200 ns. Callers check ok first, which guarantees that load_s and
    // iterations are above zero.
    double ns_per_device() const { return load_s / iterations / transistors * 1e9; }
};

// Finds "name = " in the output and reads the number after it; the 3 skips the blanks and the
// equals sign. A missing name gives NaN, which fails the "> 0" tests in measure_ngspice and so
// marks the run as not ok.
double field(const std::string& text, const std::string& name) {
    const size_t at = text.find(name + " = ");
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + at + name.size() + 3, nullptr);
}

NgspiceLoad measure_ngspice(int runs) {
    const std::string cir = std::string(KORVEL_SOURCE_DIR) + "/bench/circuits/ring201_tran.ngspice.cir";
    std::vector<NgspiceLoad> all;
    for (int i = 0; i < runs; ++i) {
        const std::string command = "cd /tmp && ngspice -b '" + cir + "' 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) break;
        std::string text;
        char buffer[4096];
        // Reads until end of file before pclose, so ngspice does not block on a full pipe and the
        // whole output is there to search.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        pclose(pipe);  // ngspice's exit status is 1 after rusage; the figures tell
        NgspiceLoad m;
        m.load_s = field(text, "Transient load time");
        m.iterations = field(text, "Transient iterations");
        m.transistors = 201;
        m.ok = m.load_s > 0 && m.iterations > 0;
        // The first run without usable figures ends the loop, so a machine without ngspice costs
        // one attempt. Runs measured before it still count.
        if (!m.ok) break;
        all.push_back(m);
    }
    if (all.empty()) return {};
    std::sort(all.begin(), all.end(),
              [](const NgspiceLoad& a, const NgspiceLoad& b) { return a.ns_per_device() < b.ns_per_device(); });
    // The middle of the sorted runs: index 1 of 3. With an even number it is the upper of the two
    // middle ones, for example index 2 of 4. The whole run is returned, so time and iterations
    // belong together.
    return all[all.size() / 2];
}

void target(const char* what, double ratio, double bar, double aim) {
    std::printf("  %-58s %6.2fx   bar %.2f %-4s aim %.2f %s\n", what, ratio, bar, ratio <= bar ? "met" : "MISS", aim,
                ratio <= aim ? "met" : "not yet");
}

}  // namespace

int main(int argc, char** argv) {
    bool ngspice = true;
    int ngspice_runs = 3;
    std::vector<char*> args;
    bool repetitions = false;
    bool aggregates = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // The program's own flags are taken out here, because ReportUnrecognizedArguments would
        // reject them further down.
        if (a == "--no_ngspice") {
            ngspice = false;
            continue;
        }
        if (a.rfind("--ngspice_runs=", 0) == 0) {
            // The offset 15 is the length of "--ngspice_runs=". Zero, a negative number or text
            // that is no number all end up as one run.
            ngspice_runs = std::max(1, std::atoi(a.c_str() + 15));
            continue;
        }
        if (a.rfind("--benchmark_repetitions", 0) == 0) repetitions = true;
        if (a.rfind("--benchmark_report_aggregates_only", 0) == 0) aggregates = true;
        args.push_back(argv[i]);
    }
    // Initialize wants an array of writable char pointers, hence arrays and not string literals.
    // They are added only if the command line does not set the same flag, so the user's choice
    // wins.
    static char rep[] = "--benchmark_repetitions=5";
    static char agg[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions) args.push_back(rep);
    if (!aggregates) args.push_back(agg);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    // Initialize removes the flags it knows and lowers count. What is left besides the program
    // name is unknown, and the next line turns it into exit status 1.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    register_benchmarks();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto median = [&reporter](const std::string& name) {
        const auto found = reporter.ns.find(name);
        // A benchmark removed by --benchmark_filter has no entry and yields NaN, which the
        // isfinite tests below use to skip the lines that depend on it.
        return found == reporter.ns.end() ? NAN : found->second;
    };
    const double request3 = median("request3/isothermal/forward");
    const double direct = median("evaluate_without_frame/request3/forward");
    if (!std::isfinite(request3)) return 0;  // filtered out
    std::printf("\nRequest 3, transient kind, forward active, isothermal, frame included: %.1f ns (median)\n",
                request3);
    // The frame is the difference of the two medians: with 500 ns for the request and 460 ns for
    // the bare evaluation it is 40 ns, or 8 %. The two come from separate loops, so noise enters
    // the difference from both sides.
    if (std::isfinite(request3) && std::isfinite(direct))
        std::printf("  frame share: %.1f ns of it (%.0f %%); the evaluation alone %.1f ns\n", request3 - direct,
                    100.0 * (request3 - direct) / request3, direct);
    if (!ngspice || !std::isfinite(request3)) return 0;
    const NgspiceLoad ng = measure_ngspice(ngspice_runs);
    if (!ng.ok) {
        std::printf("ngspice: no load time measured (is ngspice installed?)\n");
        return 0;
    }
    std::printf(
        "ngspice 201-stage ring (.tran, median of %d runs): load %.3f s over %.0f iterations, %.1f ns per "
        "transistor and iteration (402 resistors and the sources included)\n",
        ngspice_runs, ng.load_s, ng.iterations, ng.ns_per_device());
    std::printf("\nTargets (korvel / ngspice, lower is better):\n");
    target("request 3 forward active isothermal, frame included", request3 / ng.ns_per_device(), 0.7, 0.5);
    return 0;
}
