/*
 * Checks how the planner estimates the peak memory of a graph and what it does with the result. A
 * node's peak builds on the sizes and peaks of its inputs, so planning works from the leaves up.
 * The estimate decides the order in which inputs are rendered and, against a budget, whether a
 * node is forced onto the CPU. Saved regions, cached outputs and planning results are then reset
 * from the root for a new pass.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/GpuTypes.h"
#include "graph/StubNodes.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::PixelNode;
using Vek::Test::TestHost;

// Stands both for "no budget limit" and for a byte count too large to represent.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// A node of one 8-bit channel over w x 1 pixels: bytes() = w.
std::shared_ptr<PixelNode> sized(const std::string &name, int w, std::vector<FilterBase::Ptr> ins = {}) {
    auto n = std::make_shared<PixelNode>(name, std::move(ins), 1.0f, 0.0f);
    n->storedFormat.channels = 1;
    n->storedFormat.type = 0;
    // No region request runs in these tests, so both regions are set by hand. Without them bytes()
    // would not have the width to work from.
    n->requestedRegion = n->renderRegion = Rect{0, 0, w, 1};
    return n;
}

TEST(MemoryPlan, WorkedExamplePeakAndInputOrder) {
    TestHost t;
    auto a = sized("A", 10);
    auto b = sized("B", 40);
    auto n = sized("N", 5, {a, b});
    a->peakMemory = 50;
    b->peakMemory = 60;
    EXPECT_EQ(a->bytes(), 10u);
    EXPECT_EQ(b->bytes(), 40u);
    EXPECT_EQ(n->bytes(), 5u);
    // With A first, the steps need 50, then 10 + 60 = 70 while B runs beside A's result, then 10 +
    // 40 + 5 = 55 for N itself, so the peak is 70. With B first, A would run beside B's 40 bytes
    // and need 90.
    EXPECT_EQ(n->estimatePeak(nullptr), 70u);
    EXPECT_EQ(n->gpuModeOverride, -1);

    // The planner keeps the larger of what a node had and its estimate, inputs first.
    FilterBase::planMemory(n, nullptr);
    EXPECT_EQ(a->peakMemory, 50u);
    EXPECT_EQ(n->peakMemory, 70u);

    // The CPU render takes the inputs in the same order: A (key 90) before B (key 70),
    // although B comes later in the input list and is larger.
    std::mutex m;
    std::vector<std::string> order;
    for (auto *node : {a.get(), b.get()})
        node->onBand = [&, node](const Rect &, std::uintptr_t context) {
            if (context == 0) {
                std::lock_guard lock(m);
                order.push_back(node->nameString());
            }
        };
    LayerPair out;
    bool flag = true;
    n->renderCpu(t.host, nullptr, out, flag);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));

    // Swap the peaks: now B's subgraph is the hungrier one and goes first.
    order.clear();
    // Running A last would now cost 40 + 10 = 50, and running B last 10 + 400 = 410, so B has to
    // go first.
    a->peakMemory = 10;
    b->peakMemory = 400;
    LayerPair out2;
    n->renderCpu(t.host, nullptr, out2, flag);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "A"}));
}

TEST(MemoryPlan, BytesAreSixtyFourBit) {
    auto n = sized("Big", 1);
    n->storedFormat.channels = 4;
    n->storedFormat.type = 5;
    n->requestedRegion = Rect{0, 0, 70000, 70000}; // 4.9e9 pixels: a 32-bit count wraps
    // Four channels of four bytes make 16 bytes a pixel, about 78.4e9 bytes in all.
    EXPECT_EQ(n->bytes(), 16ull * 70000ull * 70000ull);
    n->requestedRegion = Rect::empty();
    EXPECT_EQ(n->bytes(), 0u);
    // Each side is 2^32 - 1, so the product with 16 bytes a pixel is near 2^68 and exceeds 64
    // bits.
    n->requestedRegion = Rect::infinite(); // saturates: fits no budget
    EXPECT_EQ(n->bytes(), kUnlimited);
    // Type 9 has no known sample size and counts as zero bytes, even though the region has pixels.
    n->storedFormat.type = 9;
    n->requestedRegion = Rect{0, 0, 10, 10};
    EXPECT_EQ(n->bytes(), 0u);
}

// Answers the global memory query from the integer behind driverContext, so a test can change the
// device by changing that variable. Success is 1 and failure -1. A null result pointer is accepted
// and simply not written.
int fakeQuery(Vek::GPGPU::Host *, void *driverContext, int number, void *result) {
    const auto memory = *static_cast<std::int64_t *>(driverContext);
    if (number == Vek::GPGPU::DriverQuery::GlobalMemory && memory > 0) {
        if (result)
            *static_cast<std::uint64_t *>(result) = std::uint64_t(memory);
        return 1;
    }
    return -1;
}

TEST(MemoryPlan, BudgetComesFromTheNodeOrHalfTheDevice) {
    auto n = sized("N", 100);
    Driver driver{.query = &fakeQuery};
    std::int64_t memory = 8ll << 30;
    GPGPUContext ctx;
    ctx.driver = &driver;
    ctx.driverContext = &memory;
    ctx.disabled = false;
    EXPECT_EQ(n->memoryBudget(nullptr), kUnlimited);
    // Half of the reported 8 GiB is 4 GiB. A missing context, a failed query or a disabled context
    // each leave the budget unlimited.
    EXPECT_EQ(n->memoryBudget(&ctx), 4ull << 30);
    memory = -1; // the query fails
    EXPECT_EQ(n->memoryBudget(&ctx), kUnlimited);
    ctx.disabled = true;
    memory = 8ll << 30;
    EXPECT_EQ(n->memoryBudget(&ctx), kUnlimited);
    // A budget set on the node wins before the context is considered, so it holds even while the
    // context is disabled.
    n->gpuMemoryBudget = 64;
    EXPECT_EQ(n->memoryBudget(&ctx), 64u);

    // A node whose own footprint exceeds its budget must run on the CPU.
    auto in = sized("In", 60);
    auto small = sized("Small", 10, {in});
    // The footprint is 60 for the input plus 10 for the output. A budget of 69 is one byte short,
    // while 70 fits exactly and must not force the CPU.
    small->gpuMemoryBudget = 69;
    EXPECT_EQ(small->estimatePeak(nullptr), 70u);
    EXPECT_EQ(small->gpuModeOverride, 0);
    small->gpuModeOverride = -1;
    small->gpuMemoryBudget = 70;
    small->estimatePeak(nullptr);
    EXPECT_EQ(small->gpuModeOverride, -1);
}

TEST(MemoryPlan, ResetsAndRegionsUseTheRoot) {
    TestHost t;
    auto leafNode = sized("L", 7);
    auto mid = sized("M", 9, {leafNode});
    auto root = sized("R", 11, {mid});
    FilterBase::planMemory(root, nullptr);
    // The leaf needs its own 7 bytes, the middle node 7 + 9 = 16. At the root, 9 + 11 = 20
    // outweighs the 16 of its subgraph, since the leaf's result is no longer counted.
    EXPECT_EQ(leafNode->peakMemory, 7u);
    EXPECT_EQ(mid->peakMemory, 16u);
    EXPECT_EQ(root->peakMemory, 20u);
    mid->gpuModeOverride = 0;
    FilterBase::resetPlan(root);
    for (auto *n : {leafNode.get(), mid.get(), root.get()}) {
        EXPECT_EQ(n->peakMemory, 0u);
        EXPECT_EQ(n->gpuModeOverride, -1);
    }

    FilterBase::saveRegions(root);
    // Every node receives the root's region, not its own: the leaf was 7 wide but saves a width of
    // 11.
    for (auto *n : {leafNode.get(), mid.get(), root.get()})
        EXPECT_EQ(n->savedRegion, (Rect{0, 0, 11, 1}));
    mid->cachedOutput.cpu = t.makeLayer({0, 0, 2, 2}, 8);
    mid->cacheUses = 3;
    // Only the root's saved region is changed, so finding it on all three nodes proves that the
    // reset reads it from the root. Cached outputs must go too, as they belong to the old regions.
    root->savedRegion = Rect{1, 2, 3, 4};
    FilterBase::resetRegions(root);
    for (auto *n : {leafNode.get(), mid.get(), root.get()}) {
        EXPECT_EQ(n->requestedRegion, (Rect{1, 2, 3, 4}));
        EXPECT_FALSE(n->cachedOutput.cpu);
        EXPECT_EQ(n->cacheUses, 0u);
    }

    int hooks = 0;
    struct Hooked : PixelNode {
        int *count;
        Hooked(int *c, FilterBase::Ptr in) : PixelNode("H", {in}), count(c) {}
        void planningHook() override { ++*count; }
    };
    auto hooked = std::make_shared<Hooked>(&hooks, leafNode);
    auto top = std::make_shared<Hooked>(&hooks, hooked);
    FilterBase::runPlanningHooks(top);
    // Only the two Hooked nodes count. The plain leaf below them adds nothing.
    EXPECT_EQ(hooks, 2);
    FilterBase::planMemory(nullptr, nullptr); // a null root does nothing
}

} // namespace
