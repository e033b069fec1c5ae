// The catalogue that ListNodeInfo hands out: outputs 0..32, parameters 33..102
// (read from the one parameter table), nodes 103..105. The record is static
// and rewritten completely by every call, so bytes behind a text's NUL and the
// two reserved bytes are always zero.
#include "params/catalogue.h"

#include <cstring>
#include <iterator>

#include "params/param_table.h"

namespace korvel {

// Answers an index with one filled record by splitting the index range in three: outputs, then
// parameters, then nodes. The two tables here supply the first and last parts, and kParams the
// middle one. Both overloads of catalogue_entry fill the same static record, so a caller has to
// copy what it needs before asking again. Row order is part of the interface, because a row's
// position gives its index and, for outputs, its channel number.
const OutputDef kOutputs[33] = {
    {"VBE", "Base-Emitter Voltage"},
    {"VBC", "Base-Collector Voltage"},
    {"VCE", "Collector-Emitter Voltage"},
    {"IC", "Current through Collector Connector"},
    {"IB", "Current through Base Connector"},
    {"I_C", "Internal Collector Current"},
    {"I_B", "Internal Base Current"},
    {"B_N", "Normal Current Gain"},
    {"B_I", "Inverse Current Gain"},
    {"S_BJT", "Transconductance"},
    {"G_BJT", "Output Conductance"},
    {"CBE", "Base-Emitter Capacitance"},
    {"CBC", "Base-Collector Capacitance"},
    {"CCE", "Collector-Emitter Capacitance"},
    {"TEMPJNCT", "Junction Temperature"},
    {"TEMPINTR", "Chip Temperature"},
    {"TEMPC", "Case Temperature"},
    {"PEL", "Total Component Losses"},
    {"PCOND", "Power Transfer by Conduction"},
    {"PCONV", "Power Transfer by Convection"},
    {"PRAD", "Power Transfer by Radiation"},
    {"E_SWITCH", "Losses of One Switching Cycle"},
    {"P_SWITCH", "Average Losses of One Switching Cycle"},
    {"E_TOT", "Total Losses During Simulation"},
    {"P_TOT", "Total Average Losses During Simulation"},
    {"DELTA_T", "Time Step"},
    {"STEP_CLOCK", "Clockwise Time Step"},
    {"FAULT_VCE", "Flag Collector-Emitter Overvoltage"},
    {"FAULT_VBE", "Flag Base-Emitter Overvoltage"},
    {"FAULT_IC", "Flag Collector Overcurrent"},
    {"FAULT_IB", "Flag Base Overcurrent"},
    {"FAULT_TEMP", "Flag Overtemperature"},
    {"CHARGE", "Base Charge"},
};

const OutputDef kNodes[3] = {
    {"BASE", "Base Connector"}, {"EMITTER", "Emitter Connector"}, {"COLLECTOR", "Collector Connector"}};

static_assert(std::size(kOutputs) == kOutputCount);
static_assert(std::size(kNodes) == kNodeCount);
// The start of each range is a sum of the counts before it, so a changed count moves the later
// entries and must be matched in kCatalogueSize.
static_assert(kOutputCount + kParameterCount + kNodeCount == kCatalogueSize);

namespace {

constexpr uint32_t kFirstParameter = kOutputCount;
constexpr uint32_t kFirstNode = kOutputCount + kParameterCount;

NodeInfoRecord record;

// Copies at most capacity - 1 characters; the record was zeroed before, so the
// text is terminated and the bytes behind it stay zero.
template <size_t capacity>
void copy_text(char (&field)[capacity], const char* text) {
    std::strncpy(field, text, capacity - 1);
}

}  // namespace

NodeInfoRecord* catalogue_entry(uint32_t index, CatalogueVariant variant) {
    // Cleared before the range check, so a rejected index leaves an empty record, and no tail of a
    // longer earlier text survives.
    std::memset(&record, 0, sizeof record);
    // The index is unsigned, so a negative number converted on the way in becomes huge and gets
    // null as well.
    if (index >= static_cast<uint32_t>(kCatalogueSize)) return nullptr;

    if (index < kFirstParameter) {
        const OutputDef& output = kOutputs[index];
        copy_text(record.name, output.name);
        record.kind = KIND_OUTPUT;
        copy_text(record.description, output.description);
    } else if (index < kFirstNode) {
        // Index 40 gives slot 40 - 33 = 7, which is M0; in the node branch, index 104 gives 104 -
        // 103 = 1, which is EMITTER.
        const ParamDef& param = kParams[index - kFirstParameter];
        copy_text(record.name, param.name);
        record.kind = KIND_PARAMETER;
        copy_text(record.description, param.description);
        // BN0 reports "250" in one variant and "Bn" in the other. Outputs and nodes leave this
        // field empty in both.
        copy_text(record.default_text,
                  variant == CatalogueVariant::VariableNames ? param.variable : param.default_text);
    } else {
        const OutputDef& node = kNodes[index - kFirstNode];
        copy_text(record.name, node.name);
        record.kind = KIND_NODE;
        copy_text(record.description, node.description);
    }
    return &record;
}

NodeInfoRecord* catalogue_entry(uint32_t index) {
    return catalogue_entry(index, kCatalogueVariant);
}

}  // namespace korvel
