// Output channels: name to channel number and channel number to value.
// Channels 1..33 are the catalogue's outputs in catalogue order; 34..51 are
// the diagnostic TRACE0..TRACE7 and DD0..DD9, which only the look-up knows.
// A channel reads one field of the instance record; 16- and 32-bit integer
// fields convert exactly to double. Nothing here computes or writes state.
#include <cstring>

#include "params/catalogue.h"
#include "plugin/handlers.h"

namespace korvel {

namespace {

// Splits the channel range in two for both name tables: raising it shifts each diagnostic channel
// up and needs as many new readers in kReaders, placed ahead of the trace ones.
constexpr int kCatalogueChannels = 33;
// The sum of 33 catalogue channels, 8 TRACE and 10 DD. It sizes kReaders and bounds both public
// functions. A table with too few initialisers still compiles and ends in null pointers: a missing
// name is skipped by the look-up, but a missing reader would be called through null.
constexpr int kChannels = 51;

// The order must match the tail of kReaders, since position alone ties a name to its value. DD0 at
// index 8 is channel 42, whose reader kReaders[41] returns dd[0].
constexpr const char* kDiagnosticNames[kChannels - kCatalogueChannels] = {
    "TRACE0", "TRACE1", "TRACE2", "TRACE3", "TRACE4", "TRACE5", "TRACE6", "TRACE7", "DD0",
    "DD1",    "DD2",    "DD3",    "DD4",    "DD5",    "DD6",    "DD7",    "DD8",    "DD9"};

using Reader = double (*)(const InstanceState&);

// Channel 1 first.
constexpr Reader kReaders[kChannels] = {
    [](const InstanceState& st) { return st.s.Ube; },
    [](const InstanceState& st) { return st.s.Ubc; },
    [](const InstanceState& st) { return st.s.Uce; },
    [](const InstanceState& st) { return st.s.I_cc; },
    [](const InstanceState& st) { return st.s.I_bb; },
    [](const InstanceState& st) { return st.s.I_c; },
    [](const InstanceState& st) { return st.s.I_b; },
    [](const InstanceState& st) { return st.s.Bn; },
    [](const InstanceState& st) { return st.s.Bi; },
    [](const InstanceState& st) { return st.s.S_bjt; },
    [](const InstanceState& st) { return st.s.g_ce; },
    [](const InstanceState& st) { return st.s.C_be; },
    [](const InstanceState& st) { return st.s.C_bc; },
    [](const InstanceState& st) { return st.s.C_ce; },
    [](const InstanceState& st) { return st.s.temp_jnct; },
    [](const InstanceState& st) { return st.s.temp_intr; },
    [](const InstanceState& st) { return st.s.temp_case; },
    [](const InstanceState& st) { return st.s.p_el; },
    [](const InstanceState& st) { return st.s.p_cond; },
    [](const InstanceState& st) { return st.s.p_conv; },
    [](const InstanceState& st) { return st.s.p_rad; },
    [](const InstanceState& st) { return st.s.e_switch; },
    [](const InstanceState& st) { return st.s.p_switch; },
    [](const InstanceState& st) { return st.s.e_tot; },
    [](const InstanceState& st) { return st.s.p_tot; },
    [](const InstanceState& st) { return st.s.delta_t; },
    [](const InstanceState& st) { return static_cast<double>(st.flags.step_clock); },
    [](const InstanceState& st) { return static_cast<double>(st.flags.fault_vce); },
    [](const InstanceState& st) { return static_cast<double>(st.flags.fault_vbe); },
    [](const InstanceState& st) { return static_cast<double>(st.flags.fault_ic); },
    [](const InstanceState& st) { return static_cast<double>(st.flags.fault_ib); },
    [](const InstanceState& st) { return static_cast<double>(st.flags.fault_temp); },
    [](const InstanceState& st) { return static_cast<double>(st.flags.charge); },
    [](const InstanceState& st) { return static_cast<double>(st.words.trace[0]); },
    [](const InstanceState& st) { return static_cast<double>(st.words.trace[1]); },
    [](const InstanceState& st) { return static_cast<double>(st.words.trace[2]); },
    [](const InstanceState& st) { return static_cast<double>(st.words.trace[3]); },
    [](const InstanceState& st) { return static_cast<double>(st.words.trace[4]); },
    [](const InstanceState& st) { return static_cast<double>(st.words.trace[5]); },
    [](const InstanceState& st) { return static_cast<double>(st.words.trace[6]); },
    [](const InstanceState& st) { return static_cast<double>(st.words.trace[7]); },
    [](const InstanceState& st) { return st.dd[0]; },
    [](const InstanceState& st) { return st.dd[1]; },
    [](const InstanceState& st) { return st.dd[2]; },
    [](const InstanceState& st) { return st.dd[3]; },
    [](const InstanceState& st) { return st.dd[4]; },
    [](const InstanceState& st) { return st.dd[5]; },
    [](const InstanceState& st) { return st.dd[6]; },
    [](const InstanceState& st) { return st.dd[7]; },
    [](const InstanceState& st) { return st.dd[8]; },
    [](const InstanceState& st) { return st.dd[9]; },
};

// Requires 1 <= channel <= kChannels and checks neither bound; the loop in output_index keeps to
// that range.
const char* channel_name(int channel) {
    // Both tables count from 0. Channel 33 takes kOutputs[32], channel 34 takes
    // kDiagnosticNames[0] and channel 51 takes kDiagnosticNames[17].
    return channel <= kCatalogueChannels ? kOutputs[channel - 1].name
                                         : kDiagnosticNames[channel - kCatalogueChannels - 1];
}

}  // namespace

// Whole-text, case-sensitive comparison: no trimming, no prefix match.
double output_index(const char* name) {
    // strcmp must not be given a null pointer. The result 0.0 is the same as for an unknown name
    // and cannot be mistaken for a channel, as numbering starts at 1.
    if (name == nullptr) return 0.0;
    // Ascending order decides duplicates: the lowest channel wins, so a catalogue name hides an
    // equal diagnostic one.
    for (int channel = 1; channel <= kChannels; ++channel) {
        const char* candidate = channel_name(channel);
        if (candidate != nullptr && std::strcmp(candidate, name) == 0) return static_cast<double>(channel);
    }
    return 0.0;
}

// Takes the channel numbers that output_index hands out, as an integer instead of a double. The
// result tells a rejected channel from a field that happens to hold 0.
bool output_value(const InstanceState& st, uint16_t channel, double& value) {
    // Set before the range check, so a rejected channel leaves 0.0 and not the caller's old value.
    value = 0.0;
    // Channel 0, the look-up's not-found result, is refused here; without this test it would index
    // kReaders at -1.
    if (channel < 1 || channel > kChannels) return false;
    value = kReaders[channel - 1](st);
    return true;
}

}  // namespace korvel
