/* Movable global-memory handles: a small stand-in for the platform API that the
 * host and the plug-in share. Handles are 32-bit numbers, 0 is the null handle.
 * The names are the platform's own so that the same call sites compile against
 * the real API on Windows.
 *
 * Thread safety: every function may be called from any thread. Lock and unlock
 * touch only the handle's slot (atomic lock count, no global mutex); allocation,
 * freeing and discarding take the table mutex. */
#ifndef KORVEL_PLATFORM_GLOBALMEM_H
#define KORVEL_PLATFORM_GLOBALMEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

/* New block of `bytes` bytes (zero-filled with GMEM_ZEROINIT); 0 on failure. */
uint32_t GlobalAlloc(uint32_t flags, size_t bytes);
/* Pins the block and returns its address; null for the null handle, an unknown
 * or freed handle, or a discarded block. Every successful lock counts. */
void* GlobalLock(uint32_t handle);
/* Drops one lock: nonzero while the block stays locked, 0 once it is unlocked
 * (and 0 for a bad handle or a block that was not locked). */
int GlobalUnlock(uint32_t handle);
/* 0 on success, the handle itself on failure. */
uint32_t GlobalFree(uint32_t handle);
/* Size of the block in bytes; 0 for a bad handle or a discarded block. */
size_t GlobalSize(uint32_t handle);
/* The stand-in's own, not a call of the platform API: GlobalLock and the
 * size that GlobalSize gives for the block so pinned, from one look-up of the
 * handle. Writes 0 to *bytes when the lock fails. A pinned block cannot be
 * discarded, so the size holds until the matching GlobalUnlock. (On Windows
 * the same pair is GlobalLock, then GlobalSize of the locked handle.) */
void* GlobalLockSized(uint32_t handle, size_t* bytes);
/* Drops the block's memory but keeps the handle, so that the next GlobalLock
 * fails. Returns the handle, or 0 for a bad handle or a block that is locked
 * (its memory stays). */
uint32_t GlobalDiscard(uint32_t handle);

/* Test and diagnostic queries (not part of the platform API). */
/* Present lock count of one handle; -1 for a bad handle. */
int32_t GlobalLockCount(uint32_t handle);
/* Sum of the lock counts of all live handles. */
int64_t GlobalTotalLocks(void);
/* Number of live (allocated, not yet freed) handles. */
int64_t GlobalLiveHandles(void);

#ifdef __cplusplus
}
#endif

#endif
