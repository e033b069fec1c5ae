// Handle table of the global-memory stand-in.
//
// A handle is one 32-bit count: every allocation takes the next value of the
// count whose low kIndexBits bits (its number, 1 to 2^20 - 1) name a free
// slot, so the high bits are the slot's generation and the whole handle is
// never handed out twice before the count has gone round all 2^32 - 2^20
// values from 2^20 up. A freed handle therefore stays dead however often its
// slot is taken again. The table holds a slot for every number, so a reader
// reaches a slot without the table mutex and without a test; it lies in
// zero-filled memory that the system backs only where slots have been used.
// Each slot holds the whole handle that owns it, so one comparison tells a
// live handle from a freed one (older generation) or one never given out.
// Lock counts are atomics in the slot.
#include "globalmem.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr unsigned kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1u;
constexpr uint32_t kNumbers = kIndexMask + 1u;
// The count starts at generation 1: a handle below 2^20 is never given out.
constexpr uint32_t kFirstHandle = kNumbers;

// A discarded block's lock count: far below 0, where every lock that adds 1
// to it (and takes it away again) leaves it.
constexpr int32_t kDiscarded = INT32_MIN;

// The lock path's two words first, where the slot's address reaches them.
struct Slot {
    // Locks held, or kDiscarded plus the locks on their way back out.
    std::atomic<int32_t> locks{0};
    // The handle that owns the slot; 0 while the slot is free.
    std::atomic<uint32_t> owner{0};
    std::atomic<void*> memory{nullptr};
    std::atomic<size_t> size{0};
    uint32_t live_index = 0;  // guarded by the table mutex: place in Table::live_numbers
};

struct Table {
    Slot slots[kNumbers];  // by number
    std::mutex mutex;
    uint32_t last_handle = kFirstHandle;  // guarded by mutex: the count's latest value
    std::vector<uint32_t> live_numbers;   // guarded by mutex: numbers of the live handles
    std::atomic<int64_t> live{0};
};

// Constant-initialised and all zero (32 MiB of address space, untouched
// pages cost nothing): the lock path reaches it without a guard for a
// first-use construction. (clang evaluates the million slots' constructors
// one by one and gives up at its step limit; its builds, the fuzzers', take
// the initialisation at load time instead, before anything can call in.)
#if defined(__clang__)
Table the_table;
#else
constinit Table the_table;
#endif

Table& table() {
    return the_table;
}

// Number 0 is never given out; its slot holds an owner with another number,
// so that no handle of number 0 (the null handle among them) finds a slot.
// Written as the library is loaded, before anything can call into it.
constexpr uint32_t kNumberZeroOwner = kIndexMask;
[[maybe_unused]] const bool number_zero_held = [] {
    the_table.slots[0].owner.store(kNumberZeroOwner, std::memory_order_relaxed);
    return true;
}();

// Inlined into every entry point: the lock path is a handful of instructions.
// The slot a handle's number names is the handle's exactly when it holds the
// handle as its owner. A free slot holds 0, which only the null handle
// equals, and that handle's number leads to slot 0; a stale handle differs
// from its slot's owner in the generation, a handle never given out in either
// part.
inline Slot& numbered_slot(uint32_t handle) {
    return table().slots[handle & kIndexMask];
}

inline bool owns(const Slot& slot, uint32_t handle) {
    return slot.owner.load(std::memory_order_acquire) == handle;
}

inline Slot* slot_of(uint32_t handle) {
    Slot& slot = numbered_slot(handle);
    return owns(slot, handle) ? &slot : nullptr;
}

// The lock is counted first and the memory read after it. A discard turns
// the count from 0 to kDiscarded in one exchange, so in the count's order a
// lock comes either before it (and the discard, seeing a count above 0, is
// refused) or after it (and finds the count below 0, takes its 1 away again
// and fails); no lock can return memory that a discard frees.
inline void* pin(Slot& slot, uint32_t handle) {
    if (!owns(slot, handle)) return nullptr;
    if (++slot.locks < 0) {
        slot.locks.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return slot.memory.load(std::memory_order_acquire);
}

// The next value of the handle count whose number names a free slot. There
// is one, since fewer than kIndexMask handles are live, and the count meets
// every number within 2^20 steps; it skips number 0 and wraps to kFirstHandle.
uint32_t next_free_handle(Table& t) {
    uint32_t handle = t.last_handle;
    do {
        handle = handle == UINT32_MAX ? kFirstHandle : handle + 1u;
    } while ((handle & kIndexMask) == 0 || t.slots[handle & kIndexMask].owner.load(std::memory_order_relaxed) != 0);
    t.last_handle = handle;
    return handle;
}

}  // namespace

extern "C" uint32_t GlobalAlloc(uint32_t flags, size_t bytes) {
    // A zero-byte block still gets memory, so that it can be locked.
    void* memory = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (memory == nullptr) return 0;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    if (t.live_numbers.size() >= kIndexMask) {
        std::free(memory);
        return 0;
    }
    const uint32_t handle = next_free_handle(t);
    Slot& slot = t.slots[handle & kIndexMask];
    slot.memory.store(memory, std::memory_order_relaxed);
    slot.size.store(bytes, std::memory_order_relaxed);
    slot.locks.store(0, std::memory_order_relaxed);
    slot.live_index = static_cast<uint32_t>(t.live_numbers.size());
    t.live_numbers.push_back(handle & kIndexMask);
    slot.owner.store(handle, std::memory_order_release);
    t.live.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

extern "C" void* GlobalLock(uint32_t handle) {
    return pin(numbered_slot(handle), handle);
}

// The size is read once the lock has counted, when no discard can take the
// block's memory, and its size with it, away any more.
extern "C" void* GlobalLockSized(uint32_t handle, size_t* bytes) {
    Slot& slot = numbered_slot(handle);
    void* const memory = pin(slot, handle);
    *bytes = memory == nullptr ? 0 : slot.size.load(std::memory_order_relaxed);
    return memory;
}

extern "C" int GlobalUnlock(uint32_t handle) {
    Slot& slot = numbered_slot(handle);
    if (!owns(slot, handle)) return 0;
    // One exchange that takes the count from `locks` to one less, never below
    // 0 (nor a discarded block's). The first try is the usual single holder,
    // 1 to 0, without reading the count first; a failed exchange leaves the
    // true count in `locks`.
    int32_t locks = 1;
    if (slot.locks.compare_exchange_strong(locks, 0, std::memory_order_acq_rel, std::memory_order_acquire)) return 0;
    while (locks > 0) {
        if (slot.locks.compare_exchange_weak(locks, locks - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return locks > 1 ? 1 : 0;
    }
    return 0;
}

extern "C" uint32_t GlobalFree(uint32_t handle) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    Slot* slot = slot_of(handle);
    if (slot == nullptr) return handle;
    std::free(slot->memory.exchange(nullptr, std::memory_order_acq_rel));
    slot->size.store(0, std::memory_order_relaxed);
    slot->locks.store(0, std::memory_order_relaxed);
    slot->owner.store(0, std::memory_order_release);
    // The last live number takes the freed one's place in the list.
    const uint32_t moved = t.live_numbers.back();
    t.live_numbers[slot->live_index] = moved;
    t.slots[moved].live_index = slot->live_index;
    t.live_numbers.pop_back();
    t.live.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

extern "C" size_t GlobalSize(uint32_t handle) {
    Slot* slot = slot_of(handle);
    if (slot == nullptr || slot->memory.load(std::memory_order_acquire) == nullptr) return 0;
    return slot->size.load(std::memory_order_relaxed);
}

extern "C" uint32_t GlobalDiscard(uint32_t handle) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    Slot* slot = slot_of(handle);
    if (slot == nullptr) return 0;
    // A pinned block stays: its holder is still working in it. A block
    // already discarded is discarded again.
    int32_t locks = 0;
    if (!slot->locks.compare_exchange_strong(locks, kDiscarded, std::memory_order_acq_rel))
        return locks < 0 ? handle : 0;
    std::free(slot->memory.exchange(nullptr, std::memory_order_acq_rel));
    slot->size.store(0, std::memory_order_relaxed);
    return handle;
}

extern "C" int32_t GlobalLockCount(uint32_t handle) {
    Slot* slot = slot_of(handle);
    if (slot == nullptr) return -1;
    return std::max(slot->locks.load(std::memory_order_acquire), 0);
}

extern "C" int64_t GlobalTotalLocks(void) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    int64_t total = 0;
    for (const uint32_t number : t.live_numbers)
        total += std::max(t.slots[number].locks.load(std::memory_order_acquire), 0);
    return total;
}

extern "C" int64_t GlobalLiveHandles(void) {
    return table().live.load(std::memory_order_relaxed);
}
