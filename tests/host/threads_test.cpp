// Plug-in instances evaluated on several threads: the worker pool runs
// every item exactly once, awake or after its workers have gone to sleep;
// and a circuit gives the same results, bit for bit, and the same messages
// in the same order, on one thread and on several.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/circuit/circuit.h"
#include "host/devices/plugin_loader.h"
#include "host/solver/worker_pool.h"
#include "tests/host/host_test_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

TEST(WorkerPool, RunsEveryItemOnceOnAnyNumberOfThreads) {
    struct Case {
        int threads, count;
    };
    for (Case k : {Case{1, 5}, Case{2, 1}, Case{3, 0}, Case{4, 3}, Case{4, 201}, Case{8, 1001}}) {
        WorkerPool pool(k.threads);
        std::vector<std::atomic<int>> hits(static_cast<size_t>(k.count));
        auto body = [&hits](int first, int last) {
            for (int i = first; i < last; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
        };
        for (int run = 0; run < 50; ++run) {
            // Every tenth run after a pause long enough for the workers to sleep.
            if (run % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pool.run(k.count, body);
        }
        for (int i = 0; i < k.count; ++i)
            ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 50) << k.threads << " threads, item " << i;
    }
}

TEST(WorkerPool, ThreadsFollowTheCircuitSize) {
    EXPECT_EQ(worker_threads(3, 1), 3);  // as asked
    EXPECT_EQ(worker_threads(0, 11), 1);
    EXPECT_EQ(worker_threads(0, 1001),
              std::min(8, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))));
}

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The netlist with `.options threads=N` after its title line.
std::string with_threads(const std::string& text, int threads) {
    const size_t title = text.find('\n') + 1;
    return text.substr(0, title) + ".options threads=" + std::to_string(threads) + "\n" + text.substr(title);
}

struct Outcome {
    RunResult result;
    std::vector<std::string> messages;
};

Outcome run_on(const std::string& text, int threads) {
    Outcome r;
    Netlist n = parse_netlist(with_threads(text, threads), "threads.cir");
    RunOptions o;
    o.quiet = true;
    o.progress = false;
    o.plugin_path = std::string(KORVEL_BUILD_DIR) + "/libkorvel.so";
    o.plugin_message = [&r](int severity, const std::string& t) { r.messages.push_back(std::to_string(severity) + t); };
    r.result = run_netlist(n, o);
    return r;
}

// An RTL ring oscillator of `stages` plug-in transistors with charges, kicked into oscillation.
std::string ring(int stages) {
    std::string t =
        "ring\n.model rtl korvel TYPE_BJT=1 TYPE_DYN=1 ISAT0=1e-16 BN0=100 BI0=1 VEARLY=50 M0=1 RB0=10"
        " C0_BE=1e-12 C0_BC=5e-13 TAU_BE=1e-10 TAU_BC=5e-9\n"
        "vcc vcc 0 dc 5\nikick 0 b1 pulse(0 200u 10n 1n 1n 20n)\n";
    for (int k = 1; k <= stages; ++k) {
        const std::string s = std::to_string(k), prev = std::to_string(k == 1 ? stages : k - 1);
        t += "rc" + s + " vcc c" + s + " 1000\nrb" + s + " c" + prev + " b" + s + " 10000\nnq" + s + " b" + s + " 0 c" +
             s + " rtl\n";
    }
    return t + ".op\n.tran 1n 400n\n";
}

// Several instances whose values are out of range: each reports at its first evaluation.
std::string out_of_range() {
    std::string t = "range\n.model qm korvel TYPE_DYN=0 BN0=100 ISAT0=1e-14 M0=1.2\nVC c 0 5\n";
    for (int k = 1; k <= 40; ++k) {
        const std::string s = std::to_string(k);
        t += "IB" + s + " 0 b" + s + " " + s + "u\nNQ" + s + " b" + s + " 0 c qm BN0=0." + s + "\n";
    }
    return t + ".op\n.dc VC 0 5 1\n";
}

void expect_same_bits(const Outcome& one, const Outcome& many, const std::string& what) {
    ASSERT_EQ(one.result.analyses.size(), many.result.analyses.size()) << what;
    EXPECT_EQ(one.messages, many.messages) << what;
    for (size_t a = 0; a < one.result.analyses.size(); ++a) {
        const AnalysisResult &p = one.result.analyses[a], &q = many.result.analyses[a];
        ASSERT_TRUE(p.complete) << what << ": " << p.error;
        EXPECT_EQ(p.iterations, q.iterations) << what << " " << p.name;
        EXPECT_EQ(p.step_requests, q.step_requests) << what << " " << p.name;
        EXPECT_EQ(p.rejected, q.rejected) << what << " " << p.name;
        ASSERT_EQ(p.table.real.size(), q.table.real.size()) << what;
        for (size_t v = 0; v < p.table.real.size(); ++v) {
            const auto &x = p.table.real[v], &y = q.table.real[v];
            ASSERT_EQ(x.size(), y.size()) << what << " " << p.table.vectors[v].name;
            EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0)
                << what << " " << p.name << " " << p.table.vectors[v].name;
        }
    }
}

}  // namespace

TEST(PluginThreads, ResultsAndMessagesDoNotDependOnTheThreads) {
    const std::string examples = std::string(KORVEL_SOURCE_DIR) + "/examples/";
    struct Case {
        std::string what, text;
    };
    const Case cases[] = {
        {"ring of 40", ring(40)},
        {"ring of 40, full system", "ring\n.options condense=0\n" + ring(40).substr(5)},
        {"messages", out_of_range()},
        // Step requests and a latched fault; two devices with their thermal networks.
        {"overcurrent_fault", read_file(examples + "overcurrent_fault.cir")},
        {"half_bridge", read_file(examples + "half_bridge.cir")},
    };
    for (const Case& k : cases) {
        const Outcome one = run_on(k.text, 1);
        if (k.what == "messages") {
            EXPECT_GE(one.messages.size(), 40u) << "one range message per instance";
        }
        for (int threads : {2, 3, 5})
            expect_same_bits(one, run_on(k.text, threads), k.what + ", " + std::to_string(threads) + " threads");
    }
}

TEST(PluginThreads, MessagesFollowTheCircuitOrderWhateverOrderTheInstancesEvaluateIn) {
    // Evaluated last to first, stamped first to last: the range messages come first to last.
    Netlist n = parse_netlist(out_of_range(), "range.cir");
    auto library = PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libkorvel.so");
    std::vector<std::string> messages;
    HostContext host;
    host.message = [&messages](int, const std::string& t) { messages.push_back(t.substr(0, t.find(':'))); };
    set_host_context(&host);
    {
        Circuit ckt(n, korvel::ANALYSIS_DC, library, host);
        std::vector<double> x(static_cast<size_t>(ckt.size()), 0.0), b(x.size(), 0.0);
        LoadContext c;
        c.x = x.data(), c.b = b.data();
        ckt.matrix.clear_real();
        c.a = ckt.matrix.real();
        host.solution = x.data();
        for (size_t i = ckt.plugins.size(); i-- > 0;) ckt.plugins[i]->evaluate(c);
        EXPECT_TRUE(messages.empty()) << "kept until the stamps";
        for (PluginDevice* p : ckt.plugins) p->stamp(c);
    }
    set_host_context(nullptr);
    ASSERT_EQ(messages.size(), 40u);
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], "nq" + std::to_string(i + 1));
}

TEST(PluginThreads, TheOptionReachesTheCircuitsThatLoadOnThreads) {
    // The comparisons above mean something only if the circuits did run on the threads asked for.
    auto library = PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libkorvel.so");
    HostContext host;
    set_host_context(&host);
    for (int threads : {1, 3}) {
        Netlist n = parse_netlist(with_threads(ring(40), threads), "ring.cir");
        EXPECT_EQ(Circuit(n, korvel::ANALYSIS_DC, library, host).threads(), threads);
        EXPECT_EQ(Circuit(n, korvel::ANALYSIS_TRANSIENT, library, host).threads(), threads);
    }
    set_host_context(nullptr);
}
