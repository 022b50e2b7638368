// Memory planning: how much image memory the render of each node's subgraph needs at its
// peak, which nodes are too large for the GPU, and the order in which a node's inputs are
// best rendered (the CPU render uses the same key).

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "core/SizeMath.h"
#include "gpu/GpuTypes.h"
#include "graph/FilterBase.h"
#include "graph/FilterCodes.h"
#include "graph/GraphWalk.h"

namespace Vek::IP {

// Computed in 64 bits: a 32-bit pixel count wraps for images of 2^31 pixels and more and
// would make a large node look small. A region without pixels needs nothing; a product
// beyond 64 bits (an infinite region) saturates, so it never fits any budget.
std::uint64_t FilterBase::bytes() {
    const Rect &r = requestedRegion;
    if (!r.hasPixels())
        return 0;
    const PixelFormat f = format();
    const auto channels = static_cast<std::uint64_t>(f.channels < 0 ? 0 : f.channels);
    return saturatingMul(saturatingMul(saturatingMul(channels, std::uint64_t(PixelFormat::sampleBytes(f.type))),
                                       std::uint64_t(r.width())),
                         std::uint64_t(r.height()));
}

void FilterBase::planningHook() {}

std::uint64_t FilterBase::extraGpuMemory(const GPGPUContext *, const Rect &, const PixelFormat &) {
    return 0;
}

std::uint64_t FilterBase::memoryBudget(const GPGPUContext *ctx) {
    if (gpuMemoryBudget != 0)
        return gpuMemoryBudget;
    if (ctx && ctx->usable() && ctx->driver->query) {
        std::uint64_t global = 0;
        if (ctx->driver->query(ctx->host, ctx->driverContext, DriverQuery::GlobalMemory, &global) > 0)
            return global >> 1;
    }
    return kUnlimitedBytes;
}

std::uint64_t FilterBase::memoryEstimate(const GPGPUContext *ctx) {
    std::uint64_t sum = 0;
    for (auto &x : inputs)
        sum = saturatingAdd(sum, x->bytes());
    sum = saturatingAdd(sum, bytes());
    return saturatingAdd(sum, extraGpuMemory(ctx, requestedRegion, format()));
}

// Inputs whose own subgraph needs much more than the image it leaves behind go first. The
// CPU renderer renders in this order too.
std::vector<std::size_t> FilterBase::inputRenderOrder() {
    const std::size_t n = inputs.size();
    std::vector<std::uint64_t> sizes(n);
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sizes[i] = inputs[i]->bytes();
        s = saturatingAdd(s, sizes[i]);
    }
    // s includes bytes(x), so the key S + peak(x) - bytes(x) cannot go below zero.
    std::vector<std::uint64_t> key(n);
    for (std::size_t i = 0; i < n; ++i)
        key[i] = saturatingAdd(s, inputs[i]->peakMemory) - sizes[i];
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] > key[b]; });
    return order;
}

std::uint64_t FilterBase::estimatePeak(const GPGPUContext *ctx) {
    std::uint64_t s = 0;
    for (auto &x : inputs)
        s = saturatingAdd(s, x->bytes());
    std::uint64_t a = 0;
    std::uint64_t before = 0;
    for (std::size_t i : inputRenderOrder()) {
        FilterBase &x = *inputs[i];
        a = std::max(a, saturatingAdd(before, x.peakMemory));
        before = saturatingAdd(before, x.bytes());
    }
    const std::uint64_t own = saturatingAdd(saturatingAdd(s, bytes()), extraGpuMemory(ctx, requestedRegion, format()));
    if (memoryBudget(ctx) < own)
        gpuModeOverride = 0;
    return std::max(a, own);
}

void FilterBase::planMemory(const Ptr &root, const GPGPUContext *ctx) {
    if (!root)
        return;
    std::vector<std::pair<FilterBase *, std::size_t>> stack{{root.get(), 0}};
    std::set<FilterBase *> visited{root.get()};
    while (!stack.empty()) {
        auto &[n, i] = stack.back();
        if (i < n->inputs.size()) {
            FilterBase *c = n->inputs[i].get();
            ++i;
            if (visited.insert(c).second)
                stack.emplace_back(c, 0);
        } else {
            n->peakMemory = std::max(n->peakMemory, n->estimatePeak(ctx));
            stack.pop_back();
        }
    }
}

void FilterBase::resetPlan(const Ptr &root) {
    for (GraphWalk walk(root.get()); walk.current(); walk.advance()) {
        walk.current()->peakMemory = 0;
        walk.current()->gpuModeOverride = -1;
    }
}

void FilterBase::runPlanningHooks(const Ptr &root) {
    for (GraphWalk walk(root.get()); walk.current(); walk.advance())
        walk.current()->planningHook();
}

void FilterBase::saveRegions(const Ptr &root) {
    if (!root)
        return;
    const Rect region = root->requestedRegion;
    for (GraphWalk walk(root.get()); walk.current(); walk.advance())
        walk.current()->savedRegion = region;
}

void FilterBase::resetRegions(const Ptr &root) {
    if (!root)
        return;
    const Rect region = root->savedRegion;
    for (GraphWalk walk(root.get()); walk.current(); walk.advance()) {
        FilterBase *n = walk.current();
        n->cachedOutput.gpu.reset();
        n->cachedOutput.cpu.reset();
        n->cacheUses = 0;
        n->requestedRegion = region;
    }
}

} // namespace Vek::IP
