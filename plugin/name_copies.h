// Allocation of the name copies that set-up keeps for parameters given as
// names of host quantities. Copies are allocated with malloc-compatible memory
// and freed with free at release. Tests replace the allocator to make a copy
// fail; the plug-in itself never changes it.
#pragma once

#include <cstddef>

namespace korvel {

using NameAllocator = void* (*)(size_t bytes);

// Installs `allocate` for later name copies; null restores malloc. What it
// returns is released with free, so it must hand out malloc memory (or null).
void set_name_allocator_for_tests(NameAllocator allocate);

// A heap copy of `text` (its length plus one byte), or null when the
// allocation fails.
char* copy_name(const char* text);

}  // namespace korvel
