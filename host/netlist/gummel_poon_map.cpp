// The Gummel-Poon to korvel mapping. korvel's base-emitter junction carries
// the base current (Ic = BN0·Ibe), so its saturation current is IS/BF and its
// diffusion charge TAU_BE·Ibe is SPICE's TF·Icc when TAU_BE = TF·BF; the
// base-collector junction's saturation current is ISAT0·BN0/BI0 = IS/BR and
// its charge TAU_BC·Ibc = TR·Iec when TAU_BC = TR·BR. korvel's thermal
// voltage is 8.616e-5 V/K·T, so the ideality factor carries the ratio of the
// two constants.
#include "host/netlist/gummel_poon_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace korvel::sim {

namespace {

// ngspice's k/q (CONSTboltz / CHARGE) and korvel's thermal voltage per kelvin.
constexpr double kSpiceVtPerKelvin = 8.6173303e-5;
// With NF = 1 the ratio of the two constants makes M0 about 1.000154, so that M0 times korvel's
// voltage equals NF times SPICE's.
constexpr double kKorvelVtPerKelvin = 8.616e-5;
constexpr double kFarEarlyVoltage = 1e18;

// Alternative SPICE names of the same parameter.
const std::map<std::string, std::string>& aliases() {
    // Keys and values are upper case, as Reader::model stores the parameter names.
    static const std::map<std::string, std::string> a{{"VA", "VAF"},   {"PE", "VJE"}, {"ME", "MJE"},
                                                      {"PC", "VJC"},   {"MC", "MJC"}, {"CCS", "CJS"},
                                                      {"CSUB", "CJS"}, {"IK", "IKF"}, {"PT", "XTI"}};
    return a;
}

PluginValue number(double v) {
    PluginValue p;
    p.number = v;
    return p;
}

// Six significant digits with an exponent where needed; std::to_string would show 5e-19 as
// 0.000000.
std::string exact_text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Parameters that take part in the mapping; XTI and NR only where they agree with korvel's fixed law.
const std::set<std::string> kMapped{"IS",  "BF",  "BR",  "NF", "VAF", "RB", "RC",   "RE",  "CJE",  "VJE",  "MJE",
                                    "CJC", "VJC", "MJC", "TF", "TR",  "EG", "TNOM", "CJS", "SUBS", "LEVEL"};

}  // namespace

// Computes the parameters without touching the netlist. `given` must hold a number for each mapped
// name and a BF other than zero, since IS is divided by it; Reader::model refuses BF <= 0 and
// map_bipolar_transistors refuses texts before the call.
std::vector<std::pair<std::string, PluginValue>> gummel_poon_parameters(const std::map<std::string, double>& given,
                                                                        bool pnp, std::vector<std::string>& unmapped) {
    // Rewrites aliases to their main names first, so that the code below asks for one name each.
    // When a card gives both VA and VAF, the map's order puts VAF last and its value stays.
    std::map<std::string, double> g;
    for (const auto& [name, v] : given) {
        auto a = aliases().find(name);
        g[a == aliases().end() ? name : a->second] = v;
    }
    auto get = [&](const char* name, double fallback) {
        auto it = g.find(name);
        return it == g.end() ? fallback : it->second;
    };
    const double is = get("IS", 1e-16), bf = get("BF", 100), br = get("BR", 1), nf = get("NF", 1);
    // For IS=1e-14, BF=200 and TF=0.5n this gives ISAT0 = 5e-17 and TAU_BE = 0.5e-9 * 200 = 1e-7.
    // A VAF of zero or less selects the far Early voltage, just like a missing one.
    std::vector<std::pair<std::string, PluginValue>> k{
        {"TYPE_BJT", number(pnp ? -1 : 1)},
        {"TYPE_FWD", number(0)},
        {"TYPE_THERM", number(0)},
        {"TYPE_DYN", number(1)},
        {"BN0", number(bf)},
        {"BI0", number(br)},
        {"VEARLY", number(get("VAF", 0) > 0 ? get("VAF", 0) : kFarEarlyVoltage)},
        {"M0", number(nf * kSpiceVtPerKelvin / kKorvelVtPerKelvin)},
        {"ISAT0", number(is / bf)},
        {"RB0", number(0)},
        {"LC", number(0)},
        {"RC", number(get("RC", 0))},
        {"LB", number(0)},
        {"RB", number(get("RB", 0))},
        {"LE", number(0)},
        {"RE", number(get("RE", 0))},
        {"TEMP0", number(get("TNOM", 27))},
        {"VGAP", number(get("EG", 1.11))},
        {"C0_BE", number(get("CJE", 0))},
        {"VDIFF_BE", number(get("VJE", 0.75))},
        {"ALPHA_BE", number(get("MJE", 0.33))},
        {"DELTA_BE", number(0)},
        {"C0_BC", number(get("CJC", 0))},
        {"VDIFF_BC", number(get("VJC", 0.75))},
        {"ALPHA_BC", number(get("MJC", 0.33))},
        {"DELTA_BC", number(0)},
        {"C0_CE", number(0)},
        {"TAU_BE", number(get("TF", 0) * bf)},
        {"TAU_BC", number(get("TR", 0) * br)},
    };
    for (const auto& [name, v] : g) {
        // These three pass without a note when their value changes nothing: XTI=3, NR equal to NF,
        // XTB=0. With another value they are listed as unmapped.
        const bool agrees = (name == "XTI" && v == 3.0) || (name == "NR" && v == nf) || (name == "XTB" && v == 0.0);
        if (!kMapped.count(name) && !agrees) unmapped.push_back(name);
    }
    return k;
}

// Two passes: the model cards first, then the Q elements, which need what the first pass recorded.
// It has to run when all statements are read, because a Q line may stand before its model, and
// before parse_netlist checks the references, which knows these devices as type 'n' with a korvel
// model.
void map_bipolar_transistors(Netlist& n) {
    std::map<std::string, double> substrate_capacitance;  // per model, F
    std::map<std::string, bool> lateral;
    std::set<std::string> noted;  // file:line of the cards noted: a subcircuit's card makes one model per instance
    for (auto& [name, m] : n.models) {
        if (m.type != "npn" && m.type != "pnp") continue;
        // Reader::model stores a text value as NaN. It is an error where the mapping would compute
        // with it; in other parameters, such as MFG, it ends up in the list of ignored names.
        for (const auto& [param, v] : m.numbers)
            if (std::isnan(v) && (kMapped.count(param) || aliases().count(param) || param == "NR" || param == "XTI"))
                throw NetlistError(m.where, ".model " + name + ": " + param + " needs a number");
        std::vector<std::string> unmapped;
        m.plugin_params = gummel_poon_parameters(m.numbers, m.type == "pnp", unmapped);
        // insert() reports whether the file and line are new, so the copies x1.qm and x2.qm of one
        // subcircuit card give their warnings once.
        const bool first_of_card = noted.insert(m.where.file + ":" + std::to_string(m.where.line)).second;
        // These defaults repeat those of gummel_poon_parameters and must change together with
        // them, or the range warning would judge another ISAT0 than the one passed on.
        const double isat = m.numbers.count("IS") ? m.numbers.at("IS") : 1e-16;
        const double bf = m.numbers.count("BF") ? m.numbers.at("BF") : 100;
        std::string where = m.where.file + ":" + std::to_string(m.where.line) + ": .model " + name + ": ";
        if (first_of_card && !unmapped.empty()) {
            std::string list;
            for (const auto& u : unmapped) list += (list.empty() ? "" : " ") + u;
            n.warnings.push_back(where + "no korvel counterpart for " + list + " (ignored)");
        }
        // IS=1e-16 with BF=200 gives 5e-19 and is reported; the value itself stays as computed.
        if (first_of_card && (isat / bf < 1e-18 || isat / bf > 1e-6))
            n.warnings.push_back(
                where + "IS/BF = " + exact_text(isat / bf) +
                " lies outside korvel's ISAT0 range 1e-18 .. 1e-6 (the plug-in reports it and uses it)");
        // The last of the three names that is present wins. The value is per unit area and is
        // multiplied by each transistor's area below.
        double cjs = 0;
        for (const char* k : {"CJS", "CCS", "CSUB"})
            if (m.numbers.count(k)) cjs = m.numbers.at(k);
        substrate_capacitance[name] = cjs;
        // A negative SUBS moves the substrate capacitor from the collector to the base.
        lateral[name] = m.numbers.count("SUBS") && m.numbers.at("SUBS") < 0;
        m.type = "korvel";
    }
    // Collected apart and appended at the end: growing n.elements inside the loop would invalidate
    // `e` and the loop's iterators.
    std::vector<ElementCard> substrate;
    for (auto& e : n.elements) {
        if (e.type != 'q') continue;
        auto it = n.models.find(e.model);
        if (it == n.models.end()) throw NetlistError(e.where, e.name + ": unknown model '" + e.model + "'");
        // By now the bipolar models have type "korvel" as well, so the entry made in the first
        // pass is what tells them from models written for korvel.
        if (!substrate_capacitance.count(e.model))
            throw NetlistError(e.where, e.name + ": model '" + e.model + "' is not an npn or pnp model");
        const double area = e.value;
        // Copies, because e.nodes is overwritten below with the nodes in the plug-in's order.
        const std::string collector = e.nodes[0], base = e.nodes[1], emitter = e.nodes[2];
        const std::string sub = e.nodes.size() > 3 ? e.nodes[3] : "0";
        // The model is shared, so the area goes into parameters of the instance. Currents and
        // capacitances grow with it and resistances shrink: area 2 turns RB=100 into 50. The
        // transit times stay, since the charges follow the scaled currents.
        if (area != 1.0) {
            auto scaled = [&](const char* param, double factor) {
                for (const auto& [name, v] : it->second.plugin_params)
                    if (name == param) e.params.push_back({param, number(v.number * factor)});
            };
            scaled("ISAT0", area), scaled("C0_BE", area), scaled("C0_BC", area);
            scaled("RB", 1 / area), scaled("RC", 1 / area), scaled("RE", 1 / area);
        }
        if (double cjs = substrate_capacitance[e.model] * area; cjs > 0) {
            ElementCard c;
            c.type = 'c';
            c.name = e.name + "#cjs";
            c.nodes = {lateral[e.model] ? base : collector, sub};
            c.value = cjs;
            c.where = e.where;
            substrate.push_back(c);
        }
        e.type = 'n';
        e.nodes = {base, emitter, collector};
    }
    for (auto& c : substrate) n.elements.push_back(std::move(c));
}

}  // namespace korvel::sim
