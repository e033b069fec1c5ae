// The operating point's account for an analysis.
#include "host/analyses/newton.h"

namespace korvel::sim {

void start_from_nodesets(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r) {
    if (eng.ckt.nodesets == 0) return;
    // Where the nodesets lead; if they lead nowhere the guess stays as it was.
    NewtonSettings held = s;
    held.nodeset = true;
    std::vector<double> guess = x;
    if (eng.operating_point(guess, held, r).status == NewtonStatus::Converged) x = guess;
}

bool solve_operating_point(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r,
                           const char* what) {
    start_from_nodesets(eng, x, s, r);
    const NewtonOutcome out = eng.operating_point(x, s, r);
    r.iterations = eng.total_iterations;
    if (out.status == NewtonStatus::Converged) return true;
    r.complete = false;
    r.error = std::string(what) + ": " + eng.failure_text(out);
    return false;
}

}  // namespace korvel::sim
