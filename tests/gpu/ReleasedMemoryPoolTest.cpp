/*
 * Checks a pool that keeps released GPU memory for reuse and counts the bytes of parked objects
 * together with those in use. A small driver stands on the other side: its freeMemory offers an
 * object to the pool, which parks it or lets it be freed. To evict, the pool calls the same
 * freeMemory, and this time release() answers true. One table runs the pool's operations on a
 * prepared set of parked objects; two more tests cover matching and a free that fails.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/Exception.h"
#include "gpu/ReleasedMemoryPool.h"

namespace {

using Vek::GPGPU::DriverMemoryHead;
using Vek::GPGPU::ReleasedMemoryPool;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

// A driver's side of the pool: its freeMemory asks release() first and frees only when
// the pool lets the object go. Every object is 1 x h with 16-byte rows (16 x h bytes).
struct PoolDriver {
    ReleasedMemoryPool pool;
    // Freed objects stay here, so their addresses remain valid and number() can still name them
    // after the pool has let them go.
    std::vector<std::unique_ptr<DriverMemoryHead>> objects;
    std::vector<int> freed;        // object numbers, in order
    std::vector<bool> stillListed; // release() answered true during the free
    std::optional<int> throwAt;    // the free of this object number throws

    // The function given to init() is static and gets no pointer to its driver, so it finds it
    // here. Two PoolDriver objects must not be in use at the same time.
    static inline PoolDriver *current = nullptr;

    PoolDriver() {
        current = this;
        pool.init(&freeMemory);
    }
    ~PoolDriver() { current = nullptr; }

    static void freeMemory(Vek::GPGPU::Host *host, void *context, void *memory) {
        PoolDriver &d = *current;
        auto *m = static_cast<DriverMemoryHead *>(memory);
        if (!d.pool.release(host, context, m))
            return; // parked
        d.stillListed.push_back(true);
        const int n = d.number(m);
        // Recorded before the throw, so a failing free counts as tried.
        d.freed.push_back(n);
        if (d.throwAt == n)
            throw Vek::Exception("freeMemory", "device lost");
    }
    int number(const DriverMemoryHead *m) const {
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (objects[i].get() == m)
                return int(i);
        return -1;
    }
    DriverMemoryHead *make(int height) {
        auto m = std::make_unique<DriverMemoryHead>();
        m->rect = Rect{0, 0, 1, height};
        m->rowBytes = 16;
        m->kind = 2;
        objects.push_back(std::move(m));
        return objects.back().get();
    }
};

enum class Action { TakeMiss, TakeMatch, Account, SetLimit0, MakeRoom, MakeRoomForced, DrainQuietly };

struct Case {
    const char *what;
    std::uint64_t limit;
    std::vector<int> heights; // parked objects, oldest first
    Action action;
    // Depends on the action: a height for TakeMatch and Account, bytes for both MakeRoom actions,
    // the object whose free throws for DrainQuietly.
    std::uint64_t arg;
    std::vector<int> freed;
    int answer; // -1: none to check; 0/1: false/true; 10 + k: object k returned
    std::uint64_t bytesAfter;
    std::size_t parkedAfter;
};

TEST(ReleasedMemoryPool, EvictsOldestFirstAndAnswersAsDescribed) {
    // Forced room of 40 with heights 1, 2, 3: objects 0 and 1 give 16 + 32 = 48, which is enough,
    // and 96 - 48 = 48 bytes stay. Accounting 16 more at limit 0 goes from 48 to 64 and, with one
    // eviction, back to 48, which is still over the limit.
    const Case cases[] = {
        // A 10 x 1 four-channel byte image needs 40 bytes: the 16- and 32-byte entries go.
        {"limit 0 parks all; a miss evicts until the new size is freed",
         0,
         {1, 2, 3},
         Action::TakeMiss,
         0,
         {0, 1},
         0,
         48,
         1},
        {"the oldest match is taken and the bytes stay", 1000, {2, 1, 2}, Action::TakeMatch, 2, {}, 10, 80, 2},
        {"account over the limit evicts one entry only", 0, {1, 1, 1}, Action::Account, 1, {0}, -1, 48, 2},
        {"a lower limit evicts one entry only", 1000, {1, 1, 1}, Action::SetLimit0, 0, {0}, -1, 32, 2},
        {"room within the limit frees nothing", 1000, {1}, Action::MakeRoom, 16, {}, 0, 16, 1},
        {"no room needed answers true", 1000, {1}, Action::MakeRoom, 0, {}, 1, 16, 1},
        {"forced room frees oldest until enough", 1000, {1, 2, 3}, Action::MakeRoomForced, 40, {0, 1}, 1, 48, 1},
        {"forced room beyond the pool frees all and answers false",
         1000,
         {1},
         Action::MakeRoomForced,
         1000,
         {0},
         0,
         0,
         0},
        {"draining quietly goes past a throwing free", 1000, {1, 1, 1}, Action::DrainQuietly, 1, {0, 1}, -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PoolDriver d;
        std::vector<DriverMemoryHead *> parked;
        for (int h : c.heights) {
            // Accounting is finished before anything is parked, because account() over the limit
            // evicts a parked entry and would disturb the set. Parking afterwards does not change
            // the byte count.
            parked.push_back(d.make(h));
            d.pool.account(parked.back());
        }
        if (c.limit)
            d.pool.setLimit(c.limit);
        for (auto *m : parked)
            PoolDriver::freeMemory(nullptr, nullptr, m);
        ASSERT_EQ(d.pool.size(), parked.size());
        ASSERT_TRUE(d.freed.empty());

        int answer = -1;
        switch (c.action) {
        case Action::TakeMiss: {
            PixelFormat f;
            f.channels = 4;
            answer = d.pool.takeMatching(Rect{0, 0, 10, 1}, f, 2) ? 1 : 0;
            break;
        }
        case Action::TakeMatch: {
            DriverMemoryHead *m = d.pool.takeMatching(Rect{0, 0, 1, int(c.arg)}, PixelFormat{}, 2);
            answer = m ? 10 + d.number(m) : 0;
            break;
        }
        case Action::Account:
            d.pool.account(d.make(int(c.arg)));
            break;
        case Action::SetLimit0:
            d.pool.setLimit(0);
            break;
        case Action::MakeRoom:
        case Action::MakeRoomForced:
            answer = d.pool.makeRoom(c.arg, c.action == Action::MakeRoomForced) ? 1 : 0;
            break;
        case Action::DrainQuietly:
            // Object 0 is freed and object 1 throws; object 2 is then dropped without a call to
            // the driver, and the pool ends empty with 0 bytes.
            d.throwAt = int(c.arg);
            EXPECT_NO_THROW(d.pool.drainQuietly());
            break;
        }
        EXPECT_EQ(d.freed, c.freed);
        for (bool listed : d.stillListed)
            EXPECT_TRUE(listed);
        if (c.answer >= 0) {
            EXPECT_EQ(answer, c.answer);
        }
        EXPECT_EQ(d.pool.bytes(), c.bytesAfter);
        EXPECT_EQ(d.pool.size(), c.parkedAfter);
        for (int k : c.freed)
            EXPECT_FALSE(d.pool.contains(d.objects[std::size_t(k)].get()));
    }
}

TEST(ReleasedMemoryPool, AMatchMustAgreeInEveryFormatFieldAndKind) {
    PoolDriver d;
    DriverMemoryHead *m = d.make(1);
    // Under limit 0 a miss evicts, which would free m before the last lookup. A limit above m's 16
    // bytes keeps it parked through the misses.
    d.pool.setLimit(1000);
    d.pool.account(m);
    PoolDriver::freeMemory(nullptr, nullptr, m);
    // Each number from 0 to 5 changes one field from its default. A higher one would give the
    // default format, which matches.
    auto variant = [](int field) {
        PixelFormat f;
        switch (field) {
        case 0:
            f.channels = 3;
            break;
        case 1:
            f.scale = 0.5f;
            break;
        case 2:
            f.type = 5;
            break;
        case 3:
            f.order = 147;
            break;
        case 4:
            f.flags = 0;
            break;
        case 5:
            f.max = 100;
            break;
        }
        return f;
    };
    for (int field = 0; field < 6; ++field)
        EXPECT_EQ(d.pool.takeMatching(m->rect, variant(field), 2), nullptr) << field;
    EXPECT_EQ(d.pool.takeMatching(m->rect, PixelFormat{}, 4), nullptr);
    // NaN is unequal even to itself, so a format holding it finds no match although both sides
    // have the same scale: the fields are compared as numbers, not as bytes.
    m->format.scale = std::numeric_limits<float>::quiet_NaN();
    PixelFormat nan;
    nan.scale = m->format.scale;
    EXPECT_EQ(d.pool.takeMatching(m->rect, nan, 2), nullptr);
    m->format.scale = 1.0f;
    EXPECT_EQ(d.pool.takeMatching(m->rect, PixelFormat{}, 2), m);
    EXPECT_TRUE(d.freed.empty());
}

TEST(ReleasedMemoryPool, AFailingEvictionOutsideDrainQuietlyReachesTheCaller) {
    PoolDriver d;
    d.pool.account(d.make(1));
    PoolDriver::freeMemory(nullptr, nullptr, d.objects[0].get());
    // Set after parking, so the failing free is the one that drain() asks for.
    d.throwAt = 0;
    EXPECT_THROW(d.pool.drain(), Vek::Exception);
    // The entry does not stay behind to be freed a second time.
    EXPECT_EQ(d.pool.size(), 0u);
}

} // namespace
