#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "fxplug/APIs.h"
#include "host/fxplug/BlockCache.h"

namespace {

using Vek::Host::FxPlug::BlockCache;

// A resources API that hands out malloc'd blocks and notes which are still out.
class CountingResources final : public Fx::FxHostResourcesAPI {
public:
    std::set<void *> out;
    std::uint32_t numberOfCores() override { return 1; }
    bool performSelector(Fx::Selector, Fx::NSObject *, Fx::NSObjectPtr, std::uint32_t, bool,
                         std::shared_ptr<Fx::NSError> *) override {
        return false;
    }
    void *allocateMemory(std::size_t size, bool, std::uint8_t, std::shared_ptr<Fx::NSError> *) override {
        void *p = std::malloc(size);
        out.insert(p);
        return p;
    }
    bool freeMemory(void *block, std::shared_ptr<Fx::NSError> *) override {
        if (!out.erase(block))
            ADD_FAILURE() << "freed a block twice or one it never gave";
        std::free(block);
        return true;
    }
};

constexpr std::size_t kMiB = std::size_t(1) << 20;

// A block comes back only for its own size and its own resources API, once.
TEST(BlockCache, GivesBackABlockOnlyForTheSameSizeAndHost) {
    CountingResources a, b;
    {
        BlockCache cache(64 * kMiB);
        void *block = a.allocateMemory(8 * kMiB, false, 0, nullptr);
        ASSERT_TRUE(cache.keep(&a, block, 8 * kMiB));
        EXPECT_EQ(cache.take(&a, 8 * kMiB + 64), nullptr);
        EXPECT_EQ(cache.take(&b, 8 * kMiB), nullptr);
        EXPECT_EQ(cache.take(&a, 8 * kMiB), block);
        EXPECT_EQ(cache.take(&a, 8 * kMiB), nullptr);
        EXPECT_EQ(cache.keptBytes(), 0u);
        a.freeMemory(block, nullptr);
    }
    EXPECT_TRUE(a.out.empty());
}

// Small blocks and blocks larger than the whole cache are left to the caller; past the limit
// the oldest blocks go back to the API they came from; the cache's end frees the rest.
TEST(BlockCache, KeepsWithinItsLimitAndFreesEverythingAtTheEnd) {
    CountingResources a, b;
    {
        BlockCache cache(20 * kMiB);
        void *small = a.allocateMemory(BlockCache::kMinimumBlock - 64, false, 0, nullptr);
        EXPECT_FALSE(cache.keep(&a, small, BlockCache::kMinimumBlock - 64));
        a.freeMemory(small, nullptr);
        void *huge = a.allocateMemory(21 * kMiB, false, 0, nullptr);
        EXPECT_FALSE(cache.keep(&a, huge, 21 * kMiB));
        a.freeMemory(huge, nullptr);

        void *first = a.allocateMemory(8 * kMiB, false, 0, nullptr);
        void *second = b.allocateMemory(8 * kMiB, false, 0, nullptr);
        void *third = a.allocateMemory(8 * kMiB, false, 0, nullptr);
        EXPECT_TRUE(cache.keep(&a, first, 8 * kMiB));
        EXPECT_TRUE(cache.keep(&b, second, 8 * kMiB));
        EXPECT_TRUE(cache.keep(&a, third, 8 * kMiB)); // 24 MiB: the oldest goes
        EXPECT_EQ(a.out.count(first), 0u);
        EXPECT_EQ(cache.keptBytes(), 16 * kMiB);
        EXPECT_EQ(cache.take(&a, 8 * kMiB), third);
        EXPECT_TRUE(cache.keep(&a, third, 8 * kMiB));
    }
    EXPECT_TRUE(a.out.empty());
    EXPECT_TRUE(b.out.empty());
}

// Images through the cache as HostBuffer takes and gives them: a kept block of the size, or
// a fresh one that the cache is told of; back to the cache, or to the API when it refuses.
struct Renders {
    CountingResources &api;
    BlockCache &cache;
    std::size_t fresh = 0;
    std::size_t out = 0;

    void *get(std::size_t size) {
        void *block = cache.take(&api, size);
        if (!block) {
            block = api.allocateMemory(size, false, 0, nullptr);
            cache.lent(size);
            ++fresh;
        }
        out += size;
        return block;
    }
    void put(void *block, std::size_t size) {
        out -= size;
        if (!cache.keep(&api, block, size))
            api.freeMemory(block, nullptr);
    }
};

// A frame needs more blocks than it has out at its peak: the two masks are out together
// while only one float image is, and the three float images later while one mask is. Frames
// past the cache's limit still find every block of the frame before.
TEST(BlockCache, KeepsTheWorkingSetOfFramesLargerThanItsLimit) {
    constexpr std::size_t L = 8 * kMiB, S = 2 * kMiB;
    CountingResources api;
    {
        BlockCache cache(16 * kMiB);
        Renders r{api, cache};
        const auto frame = [&r] {
            void *a = r.get(L), *b = r.get(L);
            r.put(a, L);
            void *avg = r.get(S), *mask = r.get(S);
            r.put(avg, S);
            void *c = r.get(L), *d = r.get(L); // 3 L + S out: the peak
            r.put(c, L);
            r.put(b, L);
            r.put(mask, S);
            r.put(d, L);
        };
        frame();
        EXPECT_EQ(r.fresh, 5u); // 3 L + 2 S
        for (int f = 0; f < 3; ++f)
            frame();
        EXPECT_EQ(r.fresh, 5u);
        EXPECT_EQ(cache.keptBytes(), 3 * L + 2 * S);
        EXPECT_EQ(cache.bound(), 2 * (3 * L + S));
    }
    EXPECT_TRUE(api.out.empty());
}

// Whatever sizes the renders ask for, the blocks out and kept together stay within the
// bound (the kept ones go first), and nothing is freed twice or lost.
TEST(BlockCache, BlocksOutAndKeptStayWithinTheBound) {
    CountingResources api;
    {
        BlockCache cache(6 * kMiB);
        Renders r{api, cache};
        const std::size_t sizes[] = {1 * kMiB, 2 * kMiB, 3 * kMiB, 5 * kMiB, 2 * kMiB + 64};
        struct Held {
            void *block;
            std::size_t size;
        };
        std::vector<Held> held;
        unsigned seed = 12345;
        for (int step = 0; step < 2000; ++step) {
            seed = seed * 1103515245u + 12345u;
            const unsigned pick = (seed >> 16) % 16;
            // Phases of a few images out at once, then of many, so that the peak moves.
            const std::size_t most = step < 1000 ? 3 : 8;
            if (held.size() < most && (pick < 9 || held.empty())) {
                const std::size_t size = sizes[pick % 5];
                held.push_back({r.get(size), size});
            } else {
                const std::size_t i = pick % held.size();
                r.put(held[i].block, held[i].size);
                held.erase(held.begin() + std::ptrdiff_t(i));
            }
            ASSERT_LE(cache.keptBytes() + r.out, std::max(cache.bound(), r.out)) << step;
        }
        for (const Held &h : held)
            r.put(h.block, h.size);
        EXPECT_LE(cache.keptBytes(), cache.bound());
        EXPECT_GT(r.fresh, 5u);
    }
    EXPECT_TRUE(api.out.empty());
}

} // namespace
