// Handle table of the global-memory stand-in.
//
// A handle is (generation << kIndexBits) | (slot index + 1). Slots live in
// chunks that are allocated on demand and never moved or freed, so a reader can
// reach a slot without the table mutex; the generation detects a handle whose
// slot has been freed and reused. Lock counts are atomics in the slot.
#include "globalmem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr unsigned kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1u;
constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1u;
constexpr uint32_t kChunkSize = 4096;
constexpr uint32_t kMaxChunks = (kIndexMask + 1u) / kChunkSize;

struct Slot {
    std::atomic<void*> memory{nullptr};
    std::atomic<size_t> size{0};
    std::atomic<int32_t> locks{0};
    // Generation of the handle that owns the slot; 0 while the slot is free.
    std::atomic<uint32_t> generation{0};
    uint32_t last_generation = 0;  // guarded by the table mutex
};

struct Table {
    std::atomic<Slot*> chunks[kMaxChunks] = {};
    std::mutex mutex;
    std::vector<uint32_t> free_slots;  // guarded by mutex
    uint32_t used_slots = 0;           // guarded by mutex
    std::atomic<int64_t> live{0};
};

// Constant-initialised: the lock path reaches it without a guard for a
// first-use construction.
constinit Table the_table;

Table& table() {
    return the_table;
}

// Inlined into every entry point: the lock path is a handful of instructions.
// A zero handle has a zero index part and fails with it.
[[gnu::always_inline]] inline Slot* slot_of(uint32_t handle) {
    if ((handle & kIndexMask) == 0) return nullptr;
    const uint32_t index = (handle & kIndexMask) - 1u;
    Slot* chunk = table().chunks[index / kChunkSize].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    Slot* slot = &chunk[index % kChunkSize];
    const uint32_t generation = handle >> kIndexBits;
    if (generation == 0 || slot->generation.load(std::memory_order_acquire) != generation) return nullptr;
    return slot;
}

}  // namespace

extern "C" uint32_t GlobalAlloc(uint32_t flags, size_t bytes) {
    // A zero-byte block still gets memory, so that it can be locked.
    void* memory = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (memory == nullptr) return 0;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    uint32_t index;
    if (!t.free_slots.empty()) {
        index = t.free_slots.back();
        t.free_slots.pop_back();
    } else {
        if (t.used_slots > kIndexMask - 1u) {
            std::free(memory);
            return 0;
        }
        index = t.used_slots++;
        auto& chunk = t.chunks[index / kChunkSize];
        if (chunk.load(std::memory_order_relaxed) == nullptr) {
            Slot* fresh = new (std::nothrow) Slot[kChunkSize];
            if (fresh == nullptr) {
                --t.used_slots;
                std::free(memory);
                return 0;
            }
            chunk.store(fresh, std::memory_order_release);
        }
    }
    Slot& slot = t.chunks[index / kChunkSize].load(std::memory_order_relaxed)[index % kChunkSize];
    uint32_t generation = (slot.last_generation + 1u) & kGenerationMask;
    if (generation == 0) generation = 1;
    slot.last_generation = generation;
    slot.memory.store(memory, std::memory_order_relaxed);
    slot.size.store(bytes, std::memory_order_relaxed);
    slot.locks.store(0, std::memory_order_relaxed);
    slot.generation.store(generation, std::memory_order_release);
    t.live.fetch_add(1, std::memory_order_relaxed);
    return (generation << kIndexBits) | (index + 1u);
}

extern "C" void* GlobalLock(uint32_t handle) {
    Slot* slot = slot_of(handle);
    if (slot == nullptr) return nullptr;
    void* memory = slot->memory.load(std::memory_order_acquire);
    if (memory == nullptr) return nullptr;
    slot->locks.fetch_add(1, std::memory_order_acq_rel);
    return memory;
}

extern "C" int GlobalUnlock(uint32_t handle) {
    Slot* slot = slot_of(handle);
    if (slot == nullptr) return 0;
    int32_t locks = slot->locks.load(std::memory_order_acquire);
    while (locks > 0) {
        if (slot->locks.compare_exchange_weak(locks, locks - 1, std::memory_order_acq_rel))
            return locks - 1 > 0 ? 1 : 0;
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
    slot->generation.store(0, std::memory_order_release);
    t.free_slots.push_back((handle & kIndexMask) - 1u);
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
    // A pinned block stays: its holder is still working in it.
    if (slot->locks.load(std::memory_order_acquire) > 0) return 0;
    std::free(slot->memory.exchange(nullptr, std::memory_order_acq_rel));
    slot->size.store(0, std::memory_order_relaxed);
    return handle;
}

extern "C" int32_t GlobalLockCount(uint32_t handle) {
    Slot* slot = slot_of(handle);
    return slot == nullptr ? -1 : slot->locks.load(std::memory_order_acquire);
}

extern "C" int64_t GlobalTotalLocks(void) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    int64_t total = 0;
    for (uint32_t index = 0; index < t.used_slots; ++index) {
        Slot& slot = t.chunks[index / kChunkSize].load(std::memory_order_relaxed)[index % kChunkSize];
        if (slot.generation.load(std::memory_order_acquire) != 0) total += slot.locks.load(std::memory_order_acquire);
    }
    return total;
}

extern "C" int64_t GlobalLiveHandles(void) {
    return table().live.load(std::memory_order_relaxed);
}
