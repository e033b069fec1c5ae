// Which control commands become analysis cards, and the one warning for the rest.
#include "host/netlist/control_block.h"

#include <algorithm>
#include <cctype>

namespace korvel::sim {

// Sorts the lines of a control block by their lower-cased first word into cards to run and
// commands to skip. Measures are always taken over, analyses only when the netlist has none of its
// own; a card is the line with a dot in front, so "tran 1n 1u" becomes ".tran 1n 1u". Skipped
// words are gathered once each, in order of appearance, into one warning.
ControlPlan plan_control(const std::vector<Line>& control, bool has_analyses) {
    ControlPlan plan;
    std::vector<std::string> skipped;
    for (const Line& line : control) {
        std::string word = line.text.substr(0, line.text.find_first_of(" \t"));
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool analysis = word == "op" || word == "dc" || word == "tran" || word == "ac";
        // "run" is dropped without a warning. An analysis that loses to the netlist's own cards
        // falls through to the skipped words.
        if (word == "run" || (analysis && !has_analyses)) {
            if (analysis) plan.cards.push_back({"." + line.text, line.where});
            continue;
        }
        // A measure of the control script reads the same results as a .meas card.
        if (word == "meas" || word == "measure") {
            plan.cards.push_back({"." + line.text, line.where});
            continue;
        }
        if (std::find(skipped.begin(), skipped.end(), word) == skipped.end()) skipped.push_back(word);
    }
    if (skipped.empty()) return plan;
    // A skipped word implies at least one line, so front() exists; the warning points at the
    // block's first line.
    const SourceLocation& where = control.front().where;
    plan.warning = where.file + ":" + std::to_string(where.line) + ": .control: skipped ";
    for (size_t i = 0; i < skipped.size(); ++i) plan.warning += (i ? ", " : "") + skipped[i];
    plan.warning += has_analyses ? " (the netlist's own analysis cards run; korvel-sim runs no control script)"
                                 : " (korvel-sim runs no control script)";
    return plan;
}

}  // namespace korvel::sim
