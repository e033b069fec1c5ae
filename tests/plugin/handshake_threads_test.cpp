// A host that runs UDMInit on one thread while another thread's requests
// call back through the stored pair: every call back goes to one of the
// pairs handed over, whole, and ThreadSanitizer (make test-threads) finds no
// race on the stored pair.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "plugin/host_interface.h"
#include "tests/fixture/test_host.h"

extern "C" int UDMInit(MessageCallback message, HostServiceCallback service, ModelInitRecord* init);

using namespace korvel;
using namespace korvel::testing;

namespace {

// Calls back, counted per pair.
std::atomic<long> messages_a{0}, messages_b{0}, services_a{0}, services_b{0};

int32_t answer(int32_t code, char* text, void* extra) {
    switch (code) {
        case SERVICE_IMPORT:
            return 1;  // nothing is known: every import fails with a message
        case SERVICE_READ:
            *static_cast<double*>(extra) = 25.0;
            return 0;
        case SERVICE_INSTANCE_NAME:
            std::strcpy(text, "Qthread");
            return 0;
        default:
            return -1;
    }
}

void message_a(int32_t, const char*) {
    ++messages_a;
}
void message_b(int32_t, const char*) {
    ++messages_b;
}
int32_t service_a(int32_t code, char* text, void*, void* extra) {
    ++services_a;
    return answer(code, text, extra);
}
int32_t service_b(int32_t code, char* text, void*, void* extra) {
    ++services_b;
    return answer(code, text, extra);
}

TEST(PluginThreads, UDMInitWhileRequestsRunOnAnotherThread) {
    install();
    // The test host's tables are touched here, before the threads start.
    TestHost t(ANALYSIS_TRANSIENT);
    std::atomic<bool> done{false};
    std::atomic<long> handed_over{0};
    std::thread handshakes([&] {
        ModelInitRecord init{};
        for (long n = 0; !done.load(); ++n) {
            if (n % 2 == 0) {
                UDMInit(&message_a, &service_a, &init);
            } else {
                UDMInit(&message_b, &service_b, &init);
            }
            ++handed_over;
        }
    });
    // On a loaded machine the thread may start late: the requests begin once
    // it has handed over a pair, so that they call back through its pairs.
    while (handed_over.load() == 0) std::this_thread::yield();
    int failed = 0;
    for (int round = 0; round < 2000; ++round) {
        // Two unknown names: set-up copies them, resolution's imports fail
        // with a message each, evaluations read them through the service.
        if (t.setup("NOPE,,UNKNOWN") != RESULT_OK) ++failed;
        if (t.resolve() != RESULT_OK) ++failed;
        for (int step = 0; step < 3; ++step)
            if (t.evaluate(1e-9 * step) != RESULT_OK) ++failed;
        if (t.release() != RESULT_OK) ++failed;
    }
    done = true;
    handshakes.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(messages_a + messages_b, 0);
    EXPECT_GT(services_a + services_b, 0);
    EXPECT_EQ(total_locks(), 0);
    install();
}

}  // namespace
