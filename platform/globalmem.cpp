// Handle table of the global-memory stand-in.
//
// A handle is (generation << kIndexBits) | number, the number (1 to 2^20 - 1)
// naming its slot. The table holds a slot for every number, so a reader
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
constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1u;
constexpr uint32_t kNumbers = kIndexMask + 1u;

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
    uint32_t last_generation = 0;  // guarded by the table mutex
};

struct Table {
    Slot slots[kNumbers];  // by number
    std::mutex mutex;
    std::vector<uint32_t> free_numbers;  // guarded by mutex
    uint32_t used_numbers = 0;           // guarded by mutex: 1 .. used_numbers given out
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
//
// The empty asm statement hides from g++ and clang that the slot lies inside
// the table: they then reach its fields from the one slot address instead of
// forming each field's address anew from the table's symbol (one instruction
// less per lock). It changes no value and orders nothing.
[[gnu::always_inline]] inline Slot& numbered_slot(uint32_t handle) {
    Slot* slot = &table().slots[handle & kIndexMask];
#if defined(__GNUC__)
    __asm__("" : "+r"(slot));
#endif
    return *slot;
}

[[gnu::always_inline]] inline bool owns(const Slot& slot, uint32_t handle) {
    return slot.owner.load(std::memory_order_acquire) == handle;
}

[[gnu::always_inline]] inline Slot* slot_of(uint32_t handle) {
    Slot& slot = numbered_slot(handle);
    return owns(slot, handle) ? &slot : nullptr;
}

}  // namespace

extern "C" uint32_t GlobalAlloc(uint32_t flags, size_t bytes) {
    // A zero-byte block still gets memory, so that it can be locked.
    void* memory = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (memory == nullptr) return 0;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    uint32_t number;
    if (!t.free_numbers.empty()) {
        number = t.free_numbers.back();
        t.free_numbers.pop_back();
    } else {
        if (t.used_numbers >= kIndexMask) {
            std::free(memory);
            return 0;
        }
        number = ++t.used_numbers;
    }
    Slot& slot = t.slots[number];
    uint32_t generation = (slot.last_generation + 1u) & kGenerationMask;
    if (generation == 0) generation = 1;
    slot.last_generation = generation;
    slot.memory.store(memory, std::memory_order_relaxed);
    slot.size.store(bytes, std::memory_order_relaxed);
    slot.locks.store(0, std::memory_order_relaxed);
    const uint32_t handle = (generation << kIndexBits) | number;
    slot.owner.store(handle, std::memory_order_release);
    t.live.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

// The lock is counted first and the memory read after it. A discard turns
// the count from 0 to kDiscarded in one exchange, so in the count's order a
// lock comes either before it (and the discard, seeing a count above 0, is
// refused) or after it (and finds the count below 0, takes its 1 away again
// and fails); no lock can return memory that a discard frees.
extern "C" void* GlobalLock(uint32_t handle) {
    Slot& slot = numbered_slot(handle);
    if (!owns(slot, handle)) return nullptr;
    if (++slot.locks < 0) {
        slot.locks.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return slot.memory.load(std::memory_order_acquire);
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
    t.free_numbers.push_back(handle & kIndexMask);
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
    for (uint32_t number = 1; number <= t.used_numbers; ++number) {
        Slot& slot = t.slots[number];
        if (slot.owner.load(std::memory_order_acquire) != 0)
            total += std::max(slot.locks.load(std::memory_order_acquire), 0);
    }
    return total;
}

extern "C" int64_t GlobalLiveHandles(void) {
    return table().live.load(std::memory_order_relaxed);
}
