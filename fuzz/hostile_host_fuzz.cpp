// A hostile host: the input is a program of host actions on one instance,
// requests with any code, blocks of any size (the instance block and the call
// record among them), offsets anywhere in the 16-bit range, discarded or null
// blocks, garbage in the record's count fields and a block refilled with
// garbage. After every request: a known result code, no block left locked,
// no byte of any block changed outside the arrays the request may write (the
// record's offsets with the counts of the request's kind), nothing changed at
// all when the request was refused, `in` untouched and nothing but out[0] and
// out[1] written. The sanitizers report any access past a block.
//
// A host still keeps the rules korvel cannot check: it releases an instance
// before setting it up again and before dropping or refilling its block,
// and it names only a scratch QP file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/globalmem.h"
#include "plugin/host_interface.h"
#include "plugin/instance_state.h"

extern "C" int32_t UDMMain(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                           uint32_t call_record);

namespace korvel::fuzz {

namespace {

const std::string& hostile_qp_path() {
    static const std::string path = [] {
        char name[] = "/tmp/korvel-hostile-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        KORVEL_FUZZ_CHECK(fd >= 0);
        close(fd);
        return std::string(name);
    }();
    // Registered after `path` is complete, so it runs before `path` is gone.
    static const bool removed_at_exit = std::atexit([] { std::remove(hostile_qp_path().c_str()); }) == 0;
    (void)removed_at_exit;
    return path;
}

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t dword() { return static_cast<uint32_t>(word()) | static_cast<uint32_t>(word()) << 16; }

private:
    const uint8_t* data_;
    size_t size_;
};

enum Block { kInstance, kRecord, kVector, kMatrix, kBlocks };

struct Host {
    uint32_t handle[kBlocks] = {};
    size_t size[kBlocks] = {};
    bool set_up = false;  // may hold name copies
    std::vector<uint8_t> text;
    double in[8] = {};
    double out[8] = {};

    uint8_t* memory(Block b) const {
        auto* p = static_cast<uint8_t*>(GlobalLock(handle[b]));
        if (p != nullptr) GlobalUnlock(handle[b]);
        return p;
    }
    HostCallRecord* record() const {
        return size[kRecord] >= sizeof(HostCallRecord) ? reinterpret_cast<HostCallRecord*>(memory(kRecord)) : nullptr;
    }
    // A new block of `bytes` bytes filled with `fill`, in place of the old one;
    // the record's handle follows a new sub-block.
    void replace(Block b, size_t bytes, uint8_t fill) {
        const uint32_t old = handle[b];
        handle[b] = GlobalAlloc(GMEM_MOVEABLE, bytes);
        KORVEL_FUZZ_CHECK(handle[b] != 0);
        size[b] = bytes;
        std::memset(memory(b), fill, bytes);
        if (old != 0) GlobalFree(old);
        HostCallRecord* r = record();
        if (r == nullptr) return;
        if (b == kVector) r->vector_block = handle[b];
        if (b == kMatrix) r->matrix_block = handle[b];
        if (b == kRecord) {
            r->vector_block = handle[kVector];
            r->matrix_block = handle[kMatrix];
        }
    }
};

// Byte ranges [begin, end) that request `code` may write in each block.
struct Writable {
    std::vector<std::pair<size_t, size_t>> ranges[kBlocks];
};

Writable writable(const Host& host, int32_t code) {
    Writable w;
    w.ranges[kInstance].push_back({0, sizeof(InstanceState)});
    w.ranges[kRecord].push_back({2, 8});  // the three counts
    const HostCallRecord* r = host.record();
    if (r == nullptr || code < 1 || code > 25) return w;
    const int phase = (code - 1) % 9 + 1, kind = (code - 1) / 9;
    const size_t element = kind == ANALYSIS_AC ? 16 : 8;
    const size_t unknowns = 3 + size_t{kKindCounts[kind].internal_count};
    const size_t entries = kKindCounts[kind].entry_count;
    const size_t rhs = r->rhs_offset, rows = r->row_offset, columns = r->column_offset, values = r->value_offset,
                 flags = r->flag_offset;
    if (phase == PHASE_EVALUATE) w.ranges[kVector].push_back({rhs, rhs + unknowns * element});
    if (phase == PHASE_RESOLVE) {
        w.ranges[kMatrix].push_back({rows, rows + 4 * entries});
        w.ranges[kMatrix].push_back({columns, columns + 4 * entries});
    }
    if (phase == PHASE_RESOLVE || phase == PHASE_EVALUATE) {
        w.ranges[kMatrix].push_back({values, values + entries * element});
        if (kind != ANALYSIS_AC) w.ranges[kMatrix].push_back({flags, flags + entries});
    }
    return w;
}

std::vector<uint8_t> snapshot(const Host& host, Block b) {
    const uint8_t* p = host.memory(b);
    return p != nullptr ? std::vector<uint8_t>(p, p + host.size[b]) : std::vector<uint8_t>{};
}

int32_t send_request(Host& host, int32_t code, char* text) {
    std::vector<uint8_t> before[kBlocks];
    for (int b = 0; b < kBlocks; ++b) before[b] = snapshot(host, static_cast<Block>(b));
    const Writable allowed = writable(host, code);
    constexpr double kSentinel = -7.25e99;
    for (double& o : host.out) o = kSentinel;
    double in_before[8];
    std::memcpy(in_before, host.in, sizeof in_before);

    const int32_t result = UDMMain(code, text, host.in, host.out, host.handle[kInstance], host.handle[kRecord]);

    KORVEL_FUZZ_CHECK(known_result(result));
    KORVEL_FUZZ_CHECK(korvel::testing::total_locks() == 0);
    KORVEL_FUZZ_CHECK(std::memcmp(in_before, host.in, sizeof in_before) == 0);
    for (int i = 2; i < 8; ++i) KORVEL_FUZZ_CHECK(std::memcmp(&host.out[i], &kSentinel, sizeof kSentinel) == 0);
    const bool refused = result == RESULT_NO_HANDLE || result == RESULT_LOCK_FAILED;
    for (int b = 0; b < kBlocks; ++b) {
        const std::vector<uint8_t> now = snapshot(host, static_cast<Block>(b));
        KORVEL_FUZZ_CHECK(now.size() == before[b].size());
        for (size_t i = 0; i < now.size(); ++i) {
            if (now[i] == before[b][i]) continue;
            const bool inside = std::any_of(allowed.ranges[b].begin(), allowed.ranges[b].end(),
                                            [&](const auto& range) { return i >= range.first && i < range.second; });
            KORVEL_FUZZ_CHECK(inside && !refused);
        }
    }
    if (code >= 1 && code <= 25 && (code - 1) % 9 + 1 == PHASE_SETUP && result == RESULT_OK) host.set_up = true;
    if (code >= 1 && code <= 25 && (code - 1) % 9 + 1 == PHASE_RELEASE && result == RESULT_OK) host.set_up = false;
    return result;
}

// A release as the host owes it before the block's name copies would be lost.
void release_owed(Host& host) {
    if (!host.set_up) return;
    if (send_request(host, request_code(PHASE_RELEASE, ANALYSIS_TRANSIENT), nullptr) != RESULT_OK) {
        // The instance block stays as set-up found it until a release, so a
        // refused release means a short record was put in since: the host
        // puts a whole one back.
        host.replace(kRecord, sizeof(HostCallRecord), 0);
        KORVEL_FUZZ_CHECK(send_request(host, request_code(PHASE_RELEASE, ANALYSIS_TRANSIENT), nullptr) == RESULT_OK);
    }
    host.set_up = false;
}

constexpr int32_t kCodes[] = {1,  2,  3, 5, 6, 7, 10, 11, 12, 14, 15,   16,   19,   20,   21,       23,
                              24, 25, 0, 4, 8, 9, 13, 26, 27, -1, 2055, 2056, 2057, 1000, INT32_MIN};

char* request_text(Host& host, Bytes& bytes, int32_t code) {
    const int choice = bytes.byte() % 4;
    if (choice == 0) return nullptr;
    // Paths only to the scratch QP file; any other text from the input.
    if (code == REQUEST_WRITE_QP || code == 20 || choice == 1) {
        host.text.assign(hostile_qp_path().begin(), hostile_qp_path().end());
    } else {
        host.text.clear();
        for (int n = bytes.byte() % 48; n > 0 && !bytes.empty(); --n) host.text.push_back(bytes.byte() | 1);
    }
    host.text.push_back('\0');
    return reinterpret_cast<char*>(host.text.data());
}

void one_action(Host& host, Bytes& bytes) {
    const int action = bytes.byte() % 10;
    switch (action) {
        case 0:
        case 1:
        case 2:
        case 3: {
            int32_t code = action == 3 ? static_cast<int32_t>(bytes.dword())
                                       : kCodes[bytes.byte() % (sizeof kCodes / sizeof kCodes[0])];
            const bool setup = code >= 1 && code <= 25 && (code - 1) % 9 + 1 == PHASE_SETUP;
            if (setup) release_owed(host);
            host.in[0] = static_cast<double>(static_cast<int8_t>(bytes.byte()));
            host.in[1] = bytes.word() * 1e-9;
            host.in[3] = 1e9;
            host.in[5] = 1e-15;
            send_request(host, code, request_text(host, bytes, code));
            break;
        }
        case 4: {  // a block of another size, garbage or zeros
            const auto b = static_cast<Block>(bytes.byte() % kBlocks);
            static const size_t kSizes[] = {0,
                                            16,
                                            sizeof(HostCallRecord) - 1,
                                            sizeof(HostCallRecord),
                                            sizeof(InstanceState) - 1,
                                            sizeof(InstanceState),
                                            1024,
                                            4096};
            const uint8_t pick = bytes.byte();
            const size_t bytes_wanted = pick < 128 ? kSizes[pick % 8] : bytes.word() + (pick & 1 ? 65536u : 0u);
            if (b == kInstance) release_owed(host);
            host.replace(b, bytes_wanted, bytes.byte() % 2 ? 0xA5 : 0);
            break;
        }
        case 5: {  // an offset anywhere
            HostCallRecord* r = host.record();
            if (r == nullptr) break;
            const uint16_t value = bytes.byte() % 2 ? bytes.word() : static_cast<uint16_t>(bytes.byte() * 8);
            switch (bytes.byte() % 6) {
                case 0:
                    r->solution_offset = value;
                    break;
                case 1:
                    r->rhs_offset = value;
                    break;
                case 2:
                    r->row_offset = value;
                    break;
                case 3:
                    r->column_offset = value;
                    break;
                case 4:
                    r->value_offset = value;
                    break;
                default:
                    r->flag_offset = value;
                    break;
            }
            break;
        }
        case 6: {  // the record's counts, which korvel writes but never trusts
            HostCallRecord* r = host.record();
            if (r == nullptr) break;
            r->internal_count = bytes.word();
            r->entry_count = bytes.word();
            break;
        }
        case 7: {  // a sub-block handle null, discarded, or stale
            HostCallRecord* r = host.record();
            if (r == nullptr) break;
            const int how = bytes.byte() % 4;
            const Block b = bytes.byte() % 2 ? kVector : kMatrix;
            // Null, a stale generation of the block's handle, or the block's own.
            const uint32_t handle = how == 0 ? 0u : how == 2 ? host.handle[b] ^ 0x100000u : host.handle[b];
            if (how == 1) GlobalDiscard(host.handle[b]);
            if (b == kVector) {
                r->vector_block = handle;
            } else {
                r->matrix_block = handle;
            }
            break;
        }
        case 8:  // the instance block refilled with garbage
            release_owed(host);
            std::memset(host.memory(kInstance), bytes.byte(), host.size[kInstance]);
            break;
        default:  // a solution of any bits
            if (host.size[kVector] >= 8) {
                uint8_t* p = host.memory(kVector);
                if (p == nullptr) break;
                const size_t at = bytes.word() % (host.size[kVector] - 7) / 8 * 8;
                const uint64_t bits = static_cast<uint64_t>(bytes.dword()) << 32 | bytes.dword();
                std::memcpy(p + at, &bits, sizeof bits);
            }
            break;
    }
}

}  // namespace

int hostile_host_one(const uint8_t* data, size_t size) {
    korvel::testing::install();
    const int64_t handles = GlobalLiveHandles();
    {
        Host host;
        // A host that starts by the rules: blocks as large as a transient
        // instance needs, arrays one behind the other on 8-byte boundaries.
        host.replace(kInstance, sizeof(InstanceState), 0xA5);
        host.replace(kVector, 2 * 30 * 16, 0);
        host.replace(kMatrix, 105 * (4 + 4 + 16 + 1) + 8, 0);
        host.replace(kRecord, sizeof(HostCallRecord), 0);
        HostCallRecord* r = host.record();
        r->solution_offset = 0;
        r->rhs_offset = 30 * 16;
        r->row_offset = 0;
        r->column_offset = 105 * 4;
        r->value_offset = 105 * 8;
        r->flag_offset = 105 * 24;
        Bytes bytes(data, size);
        for (int actions = 0; !bytes.empty() && actions < 256; ++actions) one_action(host, bytes);
        release_owed(host);
        for (uint32_t h : host.handle) GlobalFree(h);
    }
    KORVEL_FUZZ_CHECK(GlobalLiveHandles() == handles);
    check_messages();
    return 0;
}

}  // namespace korvel::fuzz

#ifndef KORVEL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvel::fuzz::hostile_host_one(data, size);
}
#endif
