// The operating point's account for an analysis.
#include "host/analyses/newton.h"

namespace korvel::sim {

bool solve_operating_point(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r,
                           const char* what) {
    const NewtonOutcome out = eng.operating_point(x, s, r);
    r.iterations = eng.total_iterations;
    if (out.status == NewtonStatus::Converged) return true;
    r.complete = false;
    r.error = std::string(what) + ": " + eng.failure_text(out);
    return false;
}

}  // namespace korvel::sim
