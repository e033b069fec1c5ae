// Set-up with an arbitrary parameter list, then resolution, several
// evaluations with changing inputs, the outputs and the release, for the
// three analysis kinds in sequence as a host runs them: transient, DC, then
// the small-signal kind reading the QP file the DC run wrote. The input is the
// list up to its first NUL byte; the bytes behind it are doubles: time,
// derivative coefficient, smallest step, frequency, the value the host serves
// for every named quantity, then the solution vector.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/globalmem.h"
#include "plugin/host_interface.h"

namespace korvel::fuzz {

namespace {

// One QP file per process, written by the large-signal kinds of every input.
const std::string& evaluation_qp_path() {
    static const std::string path = [] {
        char name[] = "/tmp/korvel-eval-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        KORVEL_FUZZ_CHECK(fd >= 0);
        close(fd);
        return std::string(name);
    }();
    static const bool removed_at_exit = std::atexit([] { std::remove(evaluation_qp_path().c_str()); }) == 0;
    (void)removed_at_exit;
    return path;
}

struct EvaluationInputs {
    double time, coefficient, smallest_step, frequency, named_value;
    std::vector<double> solution;
};

// Evaluation `n` of an instance: the first at the input's point, then a
// Newton iteration at the same time with the solution moved, a new step with
// the named values changed, and a rejected step back to an earlier time; the
// small-signal kind sweeps the frequency instead.
void evaluate_several(korvel::testing::TestHost& host, const EvaluationInputs& in) {
    auto& services = korvel::testing::services();
    constexpr int kEvaluations = 4;
    for (int n = 0; n < kEvaluations; ++n) {
        std::vector<double> x = in.solution;
        for (size_t i = 0; i < x.size(); ++i) x[i] += 0.01 * n * static_cast<double>(i % 3);
        host.set_solution(x);
        services.set("TEMP", in.named_value + (n >= 2 ? 10.0 : 0.0));
        const double times[kEvaluations] = {in.time, in.time, 2.0 * in.time, 1.5 * in.time};
        const double frequencies[kEvaluations] = {in.frequency, 10.0 * in.frequency, 0.1 * in.frequency, 0.0};
        const double at = host.kind() == ANALYSIS_AC ? frequencies[n] : times[n];
        KORVEL_FUZZ_CHECK(host.evaluate(at, in.coefficient, in.smallest_step) == RESULT_OK);
        check_host(host);
    }
}

void outputs_and_release(korvel::testing::TestHost& host, const std::string& list) {
    KORVEL_FUZZ_CHECK(host.channel(list.c_str()) >= 0.0);
    for (int channel = 0; channel <= 52; ++channel) {
        double value = 0.0;
        const int32_t code = host.read_channel(channel, value);
        KORVEL_FUZZ_CHECK(code == (channel >= 1 && channel <= 51 ? RESULT_OK : RESULT_BAD_CHANNEL));
    }
    KORVEL_FUZZ_CHECK(host.release() == RESULT_OK);
    check_host(host);
    for (int32_t slot = 0; slot < kParameterCount; ++slot) {
        char* name;
        std::memcpy(
            &name,
            reinterpret_cast<const char*>(&host.state()) + offsetof(InstanceState, param_names) + slot * sizeof(char*),
            sizeof name);
        KORVEL_FUZZ_CHECK(name == nullptr);
    }
}

}  // namespace

int setup_eval_one(const uint8_t* data, size_t size) {
    using korvel::testing::TestHost;
    const uint8_t* rest;
    size_t rest_size;
    const std::string list = leading_text(data, size, rest, rest_size);
    EvaluationInputs in;
    in.time = take_double(rest, rest_size, 1e-6);
    in.coefficient = take_double(rest, rest_size, 1e6);
    in.smallest_step = take_double(rest, rest_size, 1e-12);
    in.frequency = take_double(rest, rest_size, 1e3);
    in.named_value = take_double(rest, rest_size, 25.0);
    while (rest_size >= sizeof(double) && in.solution.size() < 30)
        in.solution.push_back(take_double(rest, rest_size, 0.0));

    korvel::testing::install();
    auto& host_services = korvel::testing::services();
    host_services.define("TEMP", in.named_value);
    host_services.define("VAR1", -in.named_value);
    host_services.define("X", 1.0);

    const int64_t handles = GlobalLiveHandles();
    std::remove(evaluation_qp_path().c_str());
    for (const int kind : {ANALYSIS_TRANSIENT, ANALYSIS_DC, ANALYSIS_AC}) {
        {
            TestHost host(kind);
            KORVEL_FUZZ_CHECK(host.setup(list) == RESULT_OK);
            KORVEL_FUZZ_CHECK(host.record().internal_count == kKindCounts[kind].internal_count);
            KORVEL_FUZZ_CHECK(host.record().entry_count == kKindCounts[kind].entry_count);
            KORVEL_FUZZ_CHECK(host.resolve(kind == ANALYSIS_AC ? evaluation_qp_path().c_str() : nullptr) == RESULT_OK);
            check_host(host);
            evaluate_several(host, in);
            if (kind != ANALYSIS_AC) {
                std::vector<char> path(evaluation_qp_path().begin(), evaluation_qp_path().end());
                path.push_back('\0');
                KORVEL_FUZZ_CHECK(host.request(REQUEST_WRITE_QP, path.data()) == RESULT_OK);
                check_host(host);
            }
            outputs_and_release(host, list);
        }
        check_messages();
        host_services.messages.clear();
    }
    KORVEL_FUZZ_CHECK(GlobalLiveHandles() == handles);
    return 0;
}

}  // namespace korvel::fuzz

#ifndef KORVEL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvel::fuzz::setup_eval_one(data, size);
}
#endif
