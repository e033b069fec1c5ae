// The QP reader on an arbitrary file (the input's bytes, as they are),
// followed by small-signal evaluations at two frequencies and the outputs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plugin/host_interface.h"

namespace korvel::fuzz {

namespace {

// One scratch file per process, rewritten for every input.
const std::string& qp_path() {
    static const std::string path = [] {
        char name[] = "/tmp/korvel-qp-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        KORVEL_FUZZ_CHECK(fd >= 0);
        close(fd);
        return std::string(name);
    }();
    // Registered after `path` is complete, so it runs before `path` is gone.
    static const bool removed_at_exit = std::atexit([] { std::remove(qp_path().c_str()); }) == 0;
    (void)removed_at_exit;
    return path;
}

}  // namespace

int qp_reader_one(const uint8_t* data, size_t size) {
    using korvel::testing::TestHost;
    std::FILE* file = std::fopen(qp_path().c_str(), "wb");
    KORVEL_FUZZ_CHECK(file != nullptr);
    if (size > 0) KORVEL_FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    std::fclose(file);

    korvel::testing::install();
    {
        TestHost host(ANALYSIS_AC);
        KORVEL_FUZZ_CHECK(host.setup("") == RESULT_OK);
        KORVEL_FUZZ_CHECK(host.resolve(qp_path().c_str()) == RESULT_OK);
        check_host(host);
        host.set_solution({1.0, 0.0, 0.5, 0.7, 0.0, 0.4});
        for (double frequency : {0.0, 1e6}) {
            KORVEL_FUZZ_CHECK(host.evaluate(frequency) == RESULT_OK);
            check_host(host);
        }
        for (int channel = 1; channel <= 51; ++channel) {
            double value = 0.0;
            KORVEL_FUZZ_CHECK(host.read_channel(channel, value) == RESULT_OK);
        }
        KORVEL_FUZZ_CHECK(host.release() == RESULT_OK);
        check_host(host);
    }
    check_messages();
    return 0;
}

}  // namespace korvel::fuzz

#ifndef KORVEL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvel::fuzz::qp_reader_one(data, size);
}
#endif
