// UDMMain behind the export: the frame of every request.
#pragma once

#include <cstdint>

namespace korvel {

int32_t dispatch_request(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                         uint32_t call_record);

}  // namespace korvel
