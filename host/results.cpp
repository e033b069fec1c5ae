// Placeholder of the result writers.
#include "host/results.h"

namespace korvel::sim {
// Each of the three functions fails at once: it sets error to a fixed text and returns false,
// using neither the path nor the table.
bool write_csv(const std::string&, const ResultTable&, std::string& error) {
    error = "CSV output is not available yet";
    return false;
}
bool write_raw(const std::string&, const ResultTable&, bool, std::string& error) {
    error = "raw output is not available yet";
    return false;
}
bool read_raw(const std::string&, ResultTable&, std::string& error) {
    error = "raw input is not available yet";
    return false;
}
}  // namespace korvel::sim
