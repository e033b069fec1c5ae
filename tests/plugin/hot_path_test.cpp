// The evaluation request allocates nothing: not in the frame, not in the
// refresh of named parameters, not in the range check once its messages are
// out. Every operator new of this program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "params/param_table.h"
#include "plugin/handlers.h"
#include "tests/fixture/test_host.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(size_t bytes) {
    ++allocations;
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

extern "C" int UDMInit(MessageCallback message, HostServiceCallback service, ModelInitRecord* init);

using namespace korvel;
using namespace korvel::testing;

namespace {

long messages_sent = 0;
void count_message(int32_t, const char*) {
    ++messages_sent;
}
// A host that answers every import and read without allocating.
int32_t quiet_service(int32_t code, char*, void*, void* extra) {
    if (code == SERVICE_IMPORT) {
        static_cast<double*>(extra)[0] = 1.0;
        static_cast<double*>(extra)[1] = 2.0;
    } else if (code == SERVICE_READ) {
        *static_cast<double*>(extra) = 20000.0;  // out of range for BN0
    }
    return 0;
}

TEST(HotPath, CounterSeesAllocations) {
    const long before = allocations.load();
    int* volatile kept = new int(1);  // volatile: the allocation cannot be elided
    delete kept;
    EXPECT_EQ(allocations.load() - before, 1);
}

TEST(HotPath, EvaluationRequestsDoNotAllocate) {
    ModelInitRecord init{};
    UDMInit(&count_message, &quiet_service, &init);
    for (int kind = 0; kind < 3; ++kind) {
        TestHost t(kind);
        t.setup(",,,,GAIN");
        t.resolve();
        t.evaluate(0.0);  // the first evaluation sends the range message
        messages_sent = 0;
        const long before = allocations.load();
        for (int n = 1; n <= 200; ++n) ASSERT_EQ(t.evaluate(1e-9 * n, 1e9, 1e-15), RESULT_OK);
        EXPECT_EQ(allocations.load() - before, 0) << "kind " << kind;
        EXPECT_EQ(messages_sent, 0);
        t.release();
    }
    install();
}

TEST(HotPath, RefreshAndRangeCheckDoNotAllocate) {
    ModelInitRecord init{};
    UDMInit(&count_message, &quiet_service, &init);
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup("A,B,C,D,E");
    t.resolve();
    validate_parameters(t.state());
    InstanceState& st = t.state();
    const long before = allocations.load();
    for (int n = 0; n < 1000; ++n) {
        refresh_parameters(st);
        validate_parameters(st);
    }
    EXPECT_EQ(allocations.load() - before, 0);
    t.release();
    install();
}

}  // namespace
