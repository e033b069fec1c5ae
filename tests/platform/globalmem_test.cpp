// The movable-global-memory stand-in that the plug-in and every host share.
#include "platform/globalmem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(GlobalMem, AllocationAndZeroFill) {
    const uint32_t h = GlobalAlloc(GHND, 1000);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(GlobalSize(h), 1000u);
    const auto* p = static_cast<const uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0) << i;
    GlobalUnlock(h);

    // An empty block is still a block that can be locked.
    const uint32_t empty = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(GlobalSize(empty), 0u);
    EXPECT_NE(GlobalLock(empty), nullptr);
    EXPECT_EQ(GlobalUnlock(empty), 0);
    EXPECT_EQ(GlobalFree(empty), 0u);
    EXPECT_EQ(GlobalFree(h), 0u);
}

TEST(GlobalMem, LocksAreCounted) {
    const uint32_t h = GlobalAlloc(GMEM_MOVEABLE, 64);
    void* first = GlobalLock(h);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GlobalLock(h), first);  // the block does not move while pinned
    EXPECT_EQ(GlobalLockCount(h), 2);
    EXPECT_EQ(GlobalTotalLocks(), 2);
    EXPECT_NE(GlobalUnlock(h), 0);  // still locked once
    EXPECT_EQ(GlobalUnlock(h), 0);  // now unlocked
    EXPECT_EQ(GlobalLockCount(h), 0);
    // Unlocking an unlocked block neither fails loudly nor goes negative.
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(GlobalLockCount(h), 0);
    EXPECT_EQ(GlobalTotalLocks(), 0);
    EXPECT_EQ(GlobalFree(h), 0u);
}

TEST(GlobalMem, NullAndUnknownHandles) {
    // Number 0 with and without a generation, numbers never given out (in
    // chunks that may not exist), generation 0.
    for (uint32_t bad : {0u, 0x00100000u, 0xFFF00000u, 0xFFFFFFFFu, 0x00000005u, 0x7FFFFFFFu, 0x001FFFFFu}) {
        EXPECT_EQ(GlobalLock(bad), nullptr) << bad;
        EXPECT_EQ(GlobalUnlock(bad), 0) << bad;
        EXPECT_EQ(GlobalSize(bad), 0u) << bad;
        EXPECT_EQ(GlobalDiscard(bad), 0u) << bad;
        EXPECT_EQ(GlobalLockCount(bad), -1) << bad;
        EXPECT_EQ(GlobalFree(bad), bad) << bad;
    }
}

// Handles that differ from a live one in the generation alone, or name its
// slot with generation 0, reach nothing and leave the block as it is.
TEST(GlobalMem, ForgedHandlesOfALiveBlockFindNothing) {
    const uint32_t h = GlobalAlloc(GHND, 24);
    ASSERT_NE(h, 0u);
    void* const memory = GlobalLock(h);
    ASSERT_NE(memory, nullptr);
    constexpr uint32_t kNumberBits = 0x000FFFFFu;
    for (uint32_t forged : {h & kNumberBits, h + (1u << 20), h - (1u << 20), h | ~kNumberBits}) {
        if (forged == h) continue;
        EXPECT_EQ(GlobalLock(forged), nullptr) << forged;
        EXPECT_EQ(GlobalUnlock(forged), 0) << forged;
        EXPECT_EQ(GlobalLockCount(forged), -1) << forged;
        EXPECT_EQ(GlobalSize(forged), 0u) << forged;
        EXPECT_EQ(GlobalDiscard(forged), 0u) << forged;
        EXPECT_EQ(GlobalFree(forged), forged) << forged;
    }
    EXPECT_EQ(GlobalLockCount(h), 1);
    EXPECT_EQ(GlobalSize(h), 24u);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(GlobalLock(h), memory);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(GlobalFree(h), 0u);
}

TEST(GlobalMem, FreedHandleStaysDeadWhenItsSlotIsReused) {
    const int64_t live = GlobalLiveHandles();
    const uint32_t stale = GlobalAlloc(GHND, 32);
    EXPECT_EQ(GlobalLiveHandles(), live + 1);
    EXPECT_EQ(GlobalFree(stale), 0u);
    EXPECT_EQ(GlobalLiveHandles(), live);
    EXPECT_EQ(GlobalFree(stale), stale);  // a second free fails

    const uint32_t fresh = GlobalAlloc(GHND, 32);
    ASSERT_NE(fresh, 0u);
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(GlobalLock(stale), nullptr);
    EXPECT_EQ(GlobalSize(stale), 0u);
    EXPECT_EQ(GlobalFree(stale), stale);
    // The stale handle touched nothing of the block now in its slot.
    EXPECT_EQ(GlobalSize(fresh), 32u);
    EXPECT_NE(GlobalLock(fresh), nullptr);
    EXPECT_EQ(GlobalUnlock(fresh), 0);
    EXPECT_EQ(GlobalFree(fresh), 0u);
}

// A host that frees a block and keeps its handle must never reach another
// block through it, however often the slot is taken again: 10^5 allocate and
// free cycles (with another block live beside them) give 10^5 distinct
// handles, and the first, stale, handle finds nothing after every one.
TEST(GlobalMem, StaleHandleStaysDeadOverManyCycles) {
    const uint32_t neighbour = GlobalAlloc(GHND, 8);
    const uint32_t stale = GlobalAlloc(GHND, 8);
    ASSERT_NE(stale, 0u);
    ASSERT_EQ(GlobalFree(stale), 0u);
    std::set<uint32_t> seen{stale};
    int revived = 0;
    for (int cycle = 0; cycle < 100000; ++cycle) {
        const uint32_t h = GlobalAlloc(GHND, 8);
        ASSERT_NE(h, 0u);
        if (!seen.insert(h).second) ++revived;
        if (GlobalLock(stale) != nullptr) {
            ++revived;
            GlobalUnlock(stale);
        }
        if (GlobalSize(stale) != 0) ++revived;
        ASSERT_EQ(GlobalFree(h), 0u);
    }
    EXPECT_EQ(revived, 0) << "a handle was given out twice or the stale one reached a block";
    EXPECT_EQ(GlobalFree(stale), stale);
    EXPECT_EQ(GlobalSize(neighbour), 8u);
    EXPECT_EQ(GlobalFree(neighbour), 0u);
}

TEST(GlobalMem, DiscardMakesTheNextLockFail) {
    const uint32_t h = GlobalAlloc(GHND, 128);
    EXPECT_EQ(GlobalDiscard(h), h);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalLockCount(h), 0);  // a failed lock does not count
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalDiscard(h), h);  // the handle itself stays valid
    EXPECT_EQ(GlobalFree(h), 0u);
    EXPECT_EQ(GlobalDiscard(h), 0u);
}

TEST(GlobalMem, LockedBlockIsNotDiscarded) {
    const uint32_t h = GlobalAlloc(GHND, 16);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GlobalDiscard(h), 0u);
    p[15] = 7;  // still the holder's memory
    EXPECT_EQ(GlobalSize(h), 16u);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(GlobalDiscard(h), h);
    EXPECT_EQ(GlobalFree(h), 0u);
}

// The lock that tells the size pins like GlobalLock and reports what
// GlobalSize reports, for live, empty, forged, stale and discarded handles.
TEST(GlobalMem, LockSizedPinsAndTellsTheSize) {
    const uint32_t h = GlobalAlloc(GHND, 40);
    const uint32_t empty = GlobalAlloc(GHND, 0);
    const uint32_t stale = GlobalAlloc(GHND, 8);
    const uint32_t discarded = GlobalAlloc(GHND, 8);
    ASSERT_EQ(GlobalFree(stale), 0u);
    ASSERT_EQ(GlobalDiscard(discarded), discarded);
    void* const memory = GlobalLock(h);
    ASSERT_NE(memory, nullptr);
    size_t bytes = 99;
    EXPECT_EQ(GlobalLockSized(h, &bytes), memory);
    EXPECT_EQ(bytes, 40u);
    EXPECT_EQ(GlobalLockCount(h), 2);
    EXPECT_NE(GlobalUnlock(h), 0);
    EXPECT_EQ(GlobalUnlock(h), 0);

    bytes = 99;
    EXPECT_NE(GlobalLockSized(empty, &bytes), nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(GlobalLockCount(empty), 1);
    EXPECT_EQ(GlobalUnlock(empty), 0);

    for (uint32_t bad : {0u, h + (1u << 20), h & 0x000FFFFFu, stale, discarded}) {
        bytes = 99;
        EXPECT_EQ(GlobalLockSized(bad, &bytes), nullptr) << bad;
        EXPECT_EQ(bytes, 0u) << bad;
    }
    EXPECT_EQ(GlobalLockCount(discarded), 0);  // a failed lock does not count
    EXPECT_EQ(GlobalTotalLocks(), 0);
    EXPECT_EQ(GlobalFree(h), 0u);
    EXPECT_EQ(GlobalFree(empty), 0u);
    EXPECT_EQ(GlobalFree(discarded), 0u);
}

TEST(GlobalMem, ManyHandlesAreDistinct) {
    std::vector<uint32_t> handles;
    std::set<uint32_t> seen;
    for (int i = 0; i < 10000; ++i) {
        const uint32_t h = GlobalAlloc(GMEM_MOVEABLE, 8);
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(seen.insert(h).second);
        *static_cast<int*>(GlobalLock(h)) = i;
        GlobalUnlock(h);
        handles.push_back(h);
    }
    for (int i = 0; i < 10000; ++i) {
        EXPECT_EQ(*static_cast<int*>(GlobalLock(handles[i])), i);
        GlobalUnlock(handles[i]);
        EXPECT_EQ(GlobalFree(handles[i]), 0u);
    }
}

// Discards racing with locks of the same block: a discard that succeeds finds
// no holder, and no lock that starts after it succeeds; every pointer a lock
// returns holds the block's bytes until it is unlocked. Every other lock is
// the one that tells the size, which must be the whole block's whenever the
// lock succeeds.
TEST(GlobalMem, DiscardRacingWithLocksFreesNoHeldBlock) {
    std::atomic<int> wrong{0};
    for (int round = 0; round < 300; ++round) {
        const uint32_t h = GlobalAlloc(GMEM_MOVEABLE, 64);
        ASSERT_NE(h, 0u);
        std::memset(GlobalLock(h), 0x5A, 64);
        GlobalUnlock(h);
        std::atomic<int> holders{0};
        std::atomic<int> locked{0};
        std::atomic<bool> discarded{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                for (bool sized = false;; sized = !sized) {
                    const bool after = discarded.load();
                    size_t bytes = 64;
                    const auto* p = static_cast<const uint8_t*>(sized ? GlobalLockSized(h, &bytes) : GlobalLock(h));
                    if (p == nullptr) {
                        if (after) return;
                        continue;
                    }
                    if (bytes != 64) ++wrong;
                    ++holders;
                    ++locked;
                    if (after) ++wrong;
                    for (int k = 0; k < 64; ++k)
                        if (p[k] != 0x5A) ++wrong;
                    --holders;
                    GlobalUnlock(h);
                }
            });
        }
        while (locked.load() < 3) {
        }
        while (GlobalDiscard(h) != h) {
        }
        if (holders.load() != 0) ++wrong;
        discarded = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(GlobalLockCount(h), 0);
        EXPECT_EQ(GlobalLock(h), nullptr);
        EXPECT_EQ(GlobalDiscard(h), h);
        EXPECT_EQ(GlobalFree(h), 0u);
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(GlobalTotalLocks(), 0);
}

// Lock and unlock from many threads on one block, while other threads allocate,
// fill, check and free blocks of their own.
TEST(GlobalMem, ConcurrentLocksAndAllocations) {
    const uint32_t shared = GlobalAlloc(GHND, 64);
    void* const address = GlobalLock(shared);
    GlobalUnlock(shared);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                if (GlobalLock(shared) != address) ++wrong;
                GlobalUnlock(shared);
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                const uint32_t h = GlobalAlloc(GMEM_MOVEABLE, 256);
                if (h == 0) {
                    ++wrong;
                    continue;
                }
                auto* p = static_cast<uint8_t*>(GlobalLock(h));
                std::memset(p, t + 1, 256);
                for (int k = 0; k < 256; ++k)
                    if (p[k] != t + 1) ++wrong;
                GlobalUnlock(h);
                if (GlobalFree(h) != 0) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(GlobalLockCount(shared), 0);
    EXPECT_EQ(GlobalTotalLocks(), 0);
    EXPECT_EQ(GlobalFree(shared), 0u);
}

}  // namespace
