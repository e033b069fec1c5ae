// Set-up with an arbitrary parameter list, then resolution and one evaluation
// of each analysis kind, the outputs and the release. The input is the list
// up to its first NUL byte; the bytes behind it are doubles: time, derivative
// coefficient, smallest step, frequency, the value the host serves for every
// named quantity, then the solution vector.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/globalmem.h"
#include "plugin/host_interface.h"

namespace korvel::fuzz {

int setup_eval_one(const uint8_t* data, size_t size) {
    using korvel::testing::TestHost;
    const uint8_t* rest;
    size_t rest_size;
    const std::string list = leading_text(data, size, rest, rest_size);
    const double time = take_double(rest, rest_size, 1e-6);
    const double coefficient = take_double(rest, rest_size, 1e6);
    const double smallest_step = take_double(rest, rest_size, 1e-12);
    const double frequency = take_double(rest, rest_size, 1e3);
    const double named_value = take_double(rest, rest_size, 25.0);
    std::vector<double> solution;
    while (rest_size >= sizeof(double) && solution.size() < 30) solution.push_back(take_double(rest, rest_size, 0.0));

    korvel::testing::install();
    auto& host_services = korvel::testing::services();
    host_services.define("TEMP", named_value);
    host_services.define("VAR1", -named_value);
    host_services.define("X", 1.0);

    const int64_t handles = GlobalLiveHandles();
    for (int kind = 0; kind < 3; ++kind) {
        {
            TestHost host(kind);
            KORVEL_FUZZ_CHECK(host.setup(list) == RESULT_OK);
            KORVEL_FUZZ_CHECK(host.record().internal_count == kKindCounts[kind].internal_count);
            KORVEL_FUZZ_CHECK(host.record().entry_count == kKindCounts[kind].entry_count);
            KORVEL_FUZZ_CHECK(host.resolve(nullptr) == RESULT_OK);
            check_host(host);
            host.set_solution(solution);
            const int32_t result = host.evaluate(kind == ANALYSIS_AC ? frequency : time, coefficient, smallest_step);
            KORVEL_FUZZ_CHECK(result == RESULT_OK);
            check_host(host);
            KORVEL_FUZZ_CHECK(host.channel(list.c_str()) >= 0.0);
            for (int channel = 0; channel <= 52; ++channel) {
                double value = 0.0;
                const int32_t code = host.read_channel(channel, value);
                KORVEL_FUZZ_CHECK(code == (channel >= 1 && channel <= 51 ? RESULT_OK : RESULT_BAD_CHANNEL));
            }
            KORVEL_FUZZ_CHECK(host.release() == RESULT_OK);
            check_host(host);
            for (int32_t slot = 0; slot < kParameterCount; ++slot)
                KORVEL_FUZZ_CHECK(host.state().param_names[slot] == nullptr);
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
