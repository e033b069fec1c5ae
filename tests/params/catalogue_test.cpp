// ListNodeInfo's records, byte for byte, in both catalogue variants.
#include "params/catalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "params/param_table.h"
#include "plugin/host_interface.h"
#include "tests/fixture/param_names.h"

// Checks the records the catalogue hands to a host as raw bytes, so field offsets and the zeros
// between texts count as much as the texts. A parameterised suite builds an expected byte image
// from literal strings and compares it with the exported function and with both variants of the
// internal lookup. Two plain tests then cover indices outside the catalogue and walk the whole
// index range against the output, parameter and node tables. The exported function reuses one
// record, so a result has to be read before the next call.
extern "C" NodeInfoRecord* ListNodeInfo(int32_t index);

using namespace korvel;

namespace {

using Bytes = std::array<uint8_t, sizeof(NodeInfoRecord)>;

// Starts from all zeros, so the bytes after each text are expected to be zero, terminator
// included. The copies have no bounds check: a text must end before the next field begins, at 52,
// 56 or 107.
Bytes expected_record(const char* name, int32_t kind, const char* description, const char* default_text) {
    Bytes bytes{};
    std::memcpy(bytes.data() + 0, name, std::strlen(name));
    // Spells the kind out lowest byte first, so a kind of 1 becomes 1, 0, 0, 0 at bytes 52 to 55.
    // The unsigned cast keeps the shift well defined for a negative kind.
    for (int i = 0; i < 4; ++i) bytes[52 + i] = static_cast<uint8_t>(static_cast<uint32_t>(kind) >> (8 * i));
    std::memcpy(bytes.data() + 56, description, std::strlen(description));
    std::memcpy(bytes.data() + 107, default_text, std::strlen(default_text));
    return bytes;
}

// Copies the whole record, including bytes no field comparison would reach. The pointer must not
// be null, so callers assert that first.
Bytes bytes_of(const NodeInfoRecord* record) {
    Bytes bytes{};
    std::memcpy(bytes.data(), record, bytes.size());
    return bytes;
}

// An empty result means equal; otherwise the offset tells which field is off, as 52 to 55 for the
// kind.
std::string first_difference(const Bytes& actual, const Bytes& expected) {
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(actual[i]) + " instead of " +
                   std::to_string(expected[i]);
    return "";
}

struct EntryCase {
    int32_t index;
    const char* name;
    int32_t kind;
    const char* description;
    const char* default_text;   // default-text variant
    const char* variable_name;  // variable-name variant
};

// Holds both ends of each index range: 0 and 32, 33 and 102, 103 and 105. The texts are literals,
// so a changed table entry shows up here.
const EntryCase kEntries[] = {
    {0, "VBE", KIND_OUTPUT, "Base-Emitter Voltage", "", ""},
    {22, "P_SWITCH", KIND_OUTPUT, "Average Losses of One Switching Cycle", "", ""},
    {32, "CHARGE", KIND_OUTPUT, "Base Charge", "", ""},
    {33, "TYPE_BJT", KIND_PARAMETER, "BJT type -1:pnp  1:npn", "1", "typ_bjt"},
    {35, "TYPE_THERM", KIND_PARAMETER, "0:isothermic  1:static  2:transient", "0", "typ_therm"},
    {39, "VEARLY", KIND_PARAMETER, "Abs. Value of Early Voltage", "1e3", "Uea"},
    {46, "LC", KIND_PARAMETER, "Collector Connector Inductance", "1n", "L_cc"},
    {52, "TEMPAMB", KIND_PARAMETER, "Ambient Temperature", "TEMP", "Tc"},
    {63, "RFAULT_CE", KIND_PARAMETER, "Collector-Emitter Resistance after Fault", "1e-3", "Rce_br"},
    {64, "RFAULT_BE", KIND_PARAMETER, "Collector-Emitter Resistance after Fault", "1e-3", "Rbe_br"},
    {72, "SIGMA_RAD", KIND_PARAMETER, "Radiation Number (>= 5.7p)", "5.7e-12", "sigma_th"},
    {97, "ALPHA_ISAT_FWD", KIND_PARAMETER, "Exp. temp. coeff. of IS_FWD", "0", "alpha_Isfd"},
    {102, "ALPHA_TAU_BC", KIND_PARAMETER, "Exp. temp. coeff. of TAU_BC", "0", "alpha_Taubc"},
    {103, "BASE", KIND_NODE, "Base Connector", "", ""},
    {104, "EMITTER", KIND_NODE, "Emitter Connector", "", ""},
    {105, "COLLECTOR", KIND_NODE, "Collector Connector", "", ""},
};

class CatalogueEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(CatalogueEntry, ExportedRecordIsByteExact) {
    const EntryCase& c = GetParam();
    const NodeInfoRecord* record = ListNodeInfo(c.index);
    ASSERT_NE(record, nullptr);
    const Bytes expected =
        expected_record(c.name, c.kind, c.description,
                        kCatalogueVariant == CatalogueVariant::VariableNames ? c.variable_name : c.default_text);
    EXPECT_EQ(first_difference(bytes_of(record), expected), "") << "index " << c.index;
}

TEST_P(CatalogueEntry, BothVariantsAreByteExact) {
    const EntryCase& c = GetParam();
    const NodeInfoRecord* texts = catalogue_entry(c.index, CatalogueVariant::DefaultTexts);
    // This record is compared before the other variant is requested, so the check holds even if
    // both calls return the same storage.
    ASSERT_NE(texts, nullptr);
    EXPECT_EQ(first_difference(bytes_of(texts), expected_record(c.name, c.kind, c.description, c.default_text)), "");
    const NodeInfoRecord* variables = catalogue_entry(c.index, CatalogueVariant::VariableNames);
    ASSERT_NE(variables, nullptr);
    EXPECT_EQ(first_difference(bytes_of(variables), expected_record(c.name, c.kind, c.description, c.variable_name)),
              "");
}

// The leading index keeps test names unique.
INSTANTIATE_TEST_SUITE_P(Indices, CatalogueEntry, ::testing::ValuesIn(kEntries), [](const auto& info) {
    return std::to_string(info.param.index) + "_" + korvel::testing::name_of_text(info.param.name);
});

TEST(Catalogue, IndicesBeyondTheLastEntryGiveNullAndAZeroRecord) {
    // A failing call returns null, so the shared record is reached through this pointer from an
    // earlier valid call.
    NodeInfoRecord* record = ListNodeInfo(105);
    ASSERT_NE(record, nullptr);
    for (int32_t index : {106, 107, 1000, INT32_MAX, -1, INT32_MIN}) {
        ASSERT_NE(ListNodeInfo(33), nullptr);  // leaves non-zero bytes behind
        EXPECT_EQ(ListNodeInfo(index), nullptr) << index;
        EXPECT_EQ(first_difference(bytes_of(record), Bytes{}), "") << index;
    }
}

// Every entry carries its whole text (nothing cut by a field) and the kinds
// follow the three index ranges; parameter entries mirror the parameter table.
TEST(Catalogue, EveryEntryMatchesItsSource) {
    for (int32_t index = 0; index < kCatalogueSize; ++index) {
        SCOPED_TRACE(index);
        const NodeInfoRecord* record = ListNodeInfo(index);
        ASSERT_NE(record, nullptr);
        // Byte 51 is the last before the kind, so a name running up to it would fail here.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(record)[51], 0);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(record)[363], 0);
        if (index < 33) {
            EXPECT_EQ(record->kind, KIND_OUTPUT);
            EXPECT_STREQ(record->name, kOutputs[index].name);
            EXPECT_STREQ(record->description, kOutputs[index].description);
            EXPECT_STREQ(record->default_text, "");
        } else if (index < 103) {
            // Parameters start at index 33, so TEMPAMB at 52 is kParams[19].
            const ParamDef& param = kParams[index - 33];
            EXPECT_EQ(record->kind, KIND_PARAMETER);
            EXPECT_STREQ(record->name, param.name);
            EXPECT_STREQ(record->description, param.description);
            EXPECT_STREQ(record->default_text,
                         kCatalogueVariant == CatalogueVariant::VariableNames ? param.variable : param.default_text);
        } else {
            EXPECT_EQ(record->kind, KIND_NODE);
            EXPECT_STREQ(record->name, kNodes[index - 103].name);
            EXPECT_STREQ(record->description, kNodes[index - 103].description);
            EXPECT_STREQ(record->default_text, "");
        }
    }
}

}  // namespace
