// Placeholder of the number parser.
#include "params/parse_number.h"

namespace korvel {
bool parse_number(const char*, double& number) {
    number = 0.0;
    return false;
}
}  // namespace korvel
