// The one place where korvel reaches the platform's movable global memory.
// Handles travel as 32-bit numbers (the HostCallRecord fields are 32 bits);
// on Windows they are the OS's HGLOBAL values, elsewhere the handles of the
// globalmem stand-in. A block's size is the platform's to tell: the frame
// holds every request's reads and writes against it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// Only the memory API is wanted; keep windows.h from defining min and max
// over the standard library's.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
namespace korvel {
inline void* lock_handle(uint32_t h) {
    return GlobalLock(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h)));
}
inline void unlock_handle(uint32_t h) {
    GlobalUnlock(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h)));
}
inline size_t block_size(uint32_t h) {
    return GlobalSize(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h)));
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
inline size_t block_size(uint32_t h) {
    return GlobalSize(h);
}
}  // namespace korvel
#endif
