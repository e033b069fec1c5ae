// The one place where korvel reaches the platform's movable global memory.
// Handles travel as 32-bit numbers (the HostCallRecord fields are 32 bits);
// on Windows they are the OS's HGLOBAL values, elsewhere the handles of the
// globalmem stand-in.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
namespace korvel {
inline void* lock_handle(uint32_t h) {
    return GlobalLock(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h)));
}
inline void unlock_handle(uint32_t h) {
    GlobalUnlock(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h)));
}
}  // namespace korvel
#else
#include "platform/globalmem.h"
namespace korvel {
inline void* lock_handle(uint32_t h) {
    return GlobalLock(h);
}
inline void unlock_handle(uint32_t h) {
    GlobalUnlock(h);
}
}  // namespace korvel
#endif
