// The korvel device as an OSDI simulator sees it: the model and instance
// memory layouts and the tables the descriptor is made of, read once from the
// plug-in (its catalogue, and the pattern and flags of a probe instance with
// every dynamic element switched on).
#pragma once

#include <string>
#include <vector>

#include "osdi/osdi_abi.h"
#include "osdi/plugin_host.h"

namespace korvel::osdi {

// Parameters: the 70 of the catalogue, in catalogue order, as instance
// parameters (a model card gives their defaults, an instance line overrides
// them), then one model parameter, the smallest step the plug-in may ask for
// (in[5]), which OSDI does not tell a device.
inline constexpr uint32_t kSmallestStepParam = kParameterCount;
inline constexpr uint32_t kModelParams = kParameterCount + 1;
inline constexpr double kDefaultSmallestStep = 1e-12;

// The simulator holds a device-judged unknown divided by this, so that its own
// criterion (reltol |x| + vntol) allows such a current 1 A beside reltol |i|:
// what the device's test allows a kiloampere device. The device's test decides.
inline constexpr double kDeviceJudgedScale = 1e6;

struct ModelData {
    double value[kModelParams];
    bool given[kModelParams];
};

// One instance. Residuals are by plug-in unknown, Jacobian values and the
// simulator's matrix pointers by Jacobian index (one per distinct row and
// column of the plug-in's pattern).
struct InstanceData {
    uint32_t node_mapping[kUnknowns];
    uint32_t collapsed[1];
    uint32_t state_index[1];
    double* resist_ptr[kEntries];
    double* react_ptr[kEntries];
    double resist_residual[kUnknowns];
    double react_residual[kUnknowns];
    double jacobian_resist[kEntries];
    double jacobian_react[kEntries];
    double bound_step;   // the simulator's bound on the step after this point
    double bound_until;  // a step request's bound holds up to this time
    double last_time;
    double rest[kUnknowns];       // the simulator holds x - rest (nonzero for the heat contents)
    double x_eval[kUnknowns];     // where the last evaluation linearised (its thermal unknowns damped or not)
    double thermal_step;          // how far the thermal unknowns moved in that iteration
    int iterations;               // evaluations at the present time point
    double last_rise[kUnknowns];  // the thermal unknowns of the previous static evaluation
    double opvar[kChannelCount];
    double value[kParameterCount];  // given on the instance line
    bool given[kParameterCount];
    CallContext context;
    PluginSession transient;  // transient analyses, their operating point, and small-signal
    PluginSession dc;         // operating points and sweeps
    PluginSession* active;    // the session of the last evaluation, whose channels the opvars read
};

struct DeviceTables {
    int jacobian_count = 0;
    std::vector<OsdiNodePair> pair;  // by Jacobian index: plug-in row, column
    int jacobian_of[kEntries];       // plug-in entry -> Jacobian index
    std::vector<bool> reactive;      // by Jacobian index: may carry the derivative coefficient
    bool reactive_row[kUnknowns];
    // Static analyses: unknown k beyond the DC kind's equals unknown
    // static_tie[k] (or 0 when -1); its row's Jacobian positions.
    int static_tie[kUnknowns];
    int tie_diagonal[kUnknowns];
    int tie_partner[kUnknowns];
    bool thermal[kUnknowns];           // the temperature rises
    bool thermal_state[kUnknowns];     // the rises, the radiated power and the heat contents
    bool internal_current[kUnknowns];  // connector, junction and capacitor branch currents
    bool device_judged[kUnknowns];     // the capacitor branch currents: their convergence is the device's test
    double scale[kUnknowns];           // the plug-in's unknown k is the simulator's times scale[k]
    bool stored_heat[kUnknowns];       // the heat contents, held by the simulator from their rest values
    std::vector<std::string> param_names, default_texts, param_descriptions;
    std::vector<std::string> opvar_names, opvar_descriptions;
    std::vector<int> channel;  // by opvar: the plug-in's channel number
};

const DeviceTables& device_tables();

// The device's descriptor, its tables pointing into device_tables().
OsdiDescriptor korvel_descriptor();

}  // namespace korvel::osdi

namespace korvel::osdi {
// The descriptor with the device's functions in its slots.
OsdiDescriptor korvel_device();
}  // namespace korvel::osdi
