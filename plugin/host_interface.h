// The records, callbacks and constants of the host boundary: what the host
// simulator and korvel exchange through the five exports. Layouts are fixed by
// the host interface (little-endian, byte offsets asserted below); the same
// header serves the plug-in, the test hosts and korvel-sim.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define KORVEL_CALL __cdecl
#else
#define KORVEL_CALL
#endif

extern "C" {

// Host callbacks, as korvel calls them (C calling convention).
typedef void(KORVEL_CALL* MessageCallback)(int32_t severity, const char* text);
typedef int32_t(KORVEL_CALL* HostServiceCallback)(int32_t code, char* text, void* argument, void* extra);

#pragma pack(push, 2)
// Filled by UDMInit.
struct ModelInitRecord {
    uint16_t model_tag;   // 17
    uint16_t state_size;  // bytes of one InstanceState block
    uint16_t spare_word;  // 0
};
#pragma pack(pop)

typedef int(KORVEL_CALL* UDMInitFn)(MessageCallback message, HostServiceCallback service, ModelInitRecord* init);
typedef int(KORVEL_CALL* GetPlugInFn)(UDMInitFn* slot);
typedef int(KORVEL_CALL* GetVersionNumberFn)(void);
typedef int32_t(KORVEL_CALL* UDMMainFn)(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                                        uint32_t call_record);
struct NodeInfoRecord;
typedef NodeInfoRecord*(KORVEL_CALL* ListNodeInfoFn)(int32_t index);

#pragma pack(push, 1)
// The host's record per instance. korvel writes the three counts in phase 1
// and otherwise only reads the handles and offsets; every other byte is the
// host's.
struct HostCallRecord {
    uint16_t host_word;
    uint16_t internal_count;
    uint16_t entry_count;
    uint16_t aux_count;
    uint32_t vector_block;
    uint8_t host_bytes_a[2];
    uint16_t solution_offset;
    uint8_t host_bytes_b[10];
    uint16_t rhs_offset;
    uint32_t matrix_block;
    uint16_t column_offset;
    uint16_t row_offset;
    uint16_t value_offset;
    uint16_t flag_offset;
};

// One catalogue entry, as ListNodeInfo returns it.
struct NodeInfoRecord {
    char name[51];
    uint8_t reserved_a;
    int32_t kind;
    char description[51];
    char default_text[256];
    uint8_t reserved_b;
};

// The record that SERVICE_INSTANCE_NAME receives as its argument.
struct InstanceNameRequest {
    double tag;  // 4.0
    uint32_t instance;
};
#pragma pack(pop)

}  // extern "C"

static_assert(sizeof(ModelInitRecord) == 6);
static_assert(offsetof(HostCallRecord, vector_block) == 8);
static_assert(offsetof(HostCallRecord, solution_offset) == 14);
static_assert(offsetof(HostCallRecord, rhs_offset) == 26);
static_assert(offsetof(HostCallRecord, matrix_block) == 28);
static_assert(offsetof(HostCallRecord, column_offset) == 32);
static_assert(offsetof(HostCallRecord, row_offset) == 34);
static_assert(offsetof(HostCallRecord, value_offset) == 36);
static_assert(offsetof(HostCallRecord, flag_offset) == 38);
static_assert(sizeof(HostCallRecord) == 40);
static_assert(offsetof(NodeInfoRecord, kind) == 52);
static_assert(offsetof(NodeInfoRecord, description) == 56);
static_assert(offsetof(NodeInfoRecord, default_text) == 107);
static_assert(sizeof(NodeInfoRecord) == 364);
static_assert(sizeof(InstanceNameRequest) == 12);

namespace korvel {

// Result codes of UDMMain.
inline constexpr int32_t RESULT_OK = 0;
inline constexpr int32_t RESULT_NO_HANDLE = 28195;
inline constexpr int32_t RESULT_LOCK_FAILED = 28003;
inline constexpr int32_t RESULT_BAD_CHANNEL = 28194;

// Request codes: phase + 9 * kind, and the QP write request.
inline constexpr int32_t REQUEST_WRITE_QP = 2056;
inline constexpr int PHASE_SETUP = 1;
inline constexpr int PHASE_RESOLVE = 2;
inline constexpr int PHASE_EVALUATE = 3;
inline constexpr int PHASE_OUTPUT_INDEX = 5;
inline constexpr int PHASE_OUTPUT_VALUE = 6;
inline constexpr int PHASE_RELEASE = 7;

inline constexpr int ANALYSIS_TRANSIENT = 0;
inline constexpr int ANALYSIS_DC = 1;
inline constexpr int ANALYSIS_AC = 2;

inline constexpr int32_t request_code(int phase, int kind) {
    return phase + 9 * kind;
}

// Equation counts per analysis kind.
struct KindCounts {
    uint16_t internal_count;
    uint16_t entry_count;
};
inline constexpr KindCounts kKindCounts[3] = {{27, 105}, {15, 63}, {7, 38}};

// Host services.
inline constexpr int32_t SERVICE_IMPORT = 0;
inline constexpr int32_t SERVICE_READ = 1;
inline constexpr int32_t SERVICE_INSTANCE_NAME = 4;

// Message severities korvel uses.
inline constexpr int32_t SEVERITY_WARNING = 2;
inline constexpr int32_t SEVERITY_ERROR = 3;

// Catalogue kinds.
inline constexpr int32_t KIND_NODE = 1;
inline constexpr int32_t KIND_PARAMETER = 2;
inline constexpr int32_t KIND_OUTPUT = 3;

// Entry flag bits.
inline constexpr uint8_t FLAG_DERIVATIVE_COEFFICIENT = 0x01;  // carries in[3]; host adds the history term
inline constexpr uint8_t FLAG_LINEARISED = 0x80;              // derivative of a row part evaluated into the rhs

inline constexpr uint16_t kModelTag = 17;
inline constexpr int kCatalogueSize = 106;
inline constexpr int kOutputCount = 33;
inline constexpr int kParameterCount = 70;
inline constexpr int kNodeCount = 3;
inline constexpr int kChannelCount = 51;

}  // namespace korvel
