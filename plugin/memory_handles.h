// The one place where korvel reaches the platform's movable global memory.
// Handles travel as 32-bit numbers (the HostCallRecord fields are 32 bits);
// on Windows they are the OS's HGLOBAL values, elsewhere the handles of the
// globalmem stand-in. A request pins each block it needs once and learns its
// size at the same time: the block's size is the platform's to tell, and the
// frame holds every read and write of the request against it.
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
#else
#include "platform/globalmem.h"
#endif

namespace korvel {

// A block as a request holds it: the handle it locked (the one to unlock,
// whatever the host's record says by then), its address, null when the lock
// failed, and its size while it stays locked.
struct PinnedBlock {
    uint32_t handle = 0;
    uint8_t* base = nullptr;
    size_t size = 0;
};

#if defined(_WIN32)
inline HGLOBAL os_handle(uint32_t h) {
    return reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h));
}
// The OS tells address and size in two calls; the size of a locked block
// cannot change until it is unlocked.
inline PinnedBlock pin_block(uint32_t h) {
    auto* base = static_cast<uint8_t*>(GlobalLock(os_handle(h)));
    return {h, base, base == nullptr ? size_t{0} : static_cast<size_t>(GlobalSize(os_handle(h)))};
}
inline void unpin_block(const PinnedBlock& block) {
    GlobalUnlock(os_handle(block.handle));
}
#else
// The stand-in tells both from one look-up of the handle.
inline PinnedBlock pin_block(uint32_t h) {
    size_t size = 0;
    auto* base = static_cast<uint8_t*>(GlobalLockSized(h, &size));
    return {h, base, size};
}
inline void unpin_block(const PinnedBlock& block) {
    GlobalUnlock(block.handle);
}
#endif

}  // namespace korvel
