// The flow's last upscale. Each coarse row is interpolated along x once, into a line, and
// kept while output rows still sample it; each output row then blends its two lines four
// pixels at a time. Every operation is rounded on its own in the order the header gives.

#include <cstdint>

#include "kernels/common/Dispatch.h"
#include "kernels/common/ScratchBuffer.h"
#include "kernels/common/Simd.h"
#include "kernels/dis/upscale/FlowUpscale.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Lines along x of the coarse rows last used, for both planes, two of them.
struct LineCache {
    std::int64_t row[2] = {-1, -1};
    float *x[2];
    float *y[2];
};

void interpolateRow(const FlowUpscaleJob &job, const float *source, float *line) {
    for (std::int64_t i = 0; i < job.width; ++i) {
        const FlowUpscaleTap &c = job.columns[i];
        const float a = source[c.a], b = source[c.b];
        line[i] = (b - a) * c.frac + a;
    }
}

// The slot holding coarse row r, made so if needed in the slot that does not hold `keep`.
int lineOf(const FlowUpscaleJob &job, LineCache &cache, std::int64_t r, std::int64_t keep) {
    for (int s = 0; s < 2; ++s)
        if (cache.row[s] == r)
            return s;
    const int s = cache.row[0] == keep ? 1 : 0;
    interpolateRow(job, job.flowX + r * job.strideX, cache.x[s]);
    interpolateRow(job, job.flowY + r * job.strideY, cache.y[s]);
    cache.row[s] = r;
    return s;
}

} // namespace

bool flowUpscaleRowsEntry(const FlowUpscaleJob &job, const FlowUpscaleTap *rows, std::int64_t count, std::uint8_t *out,
                          std::int64_t outStride) {
    noteTierRan(kTierIndex);
    if (count <= 0 || job.width <= 0)
        return true;
    ScratchBuffer<float> lines{std::size_t(4 * job.width)};
    LineCache cache;
    for (int s = 0; s < 2; ++s) {
        cache.x[s] = lines.data() + (2 * s) * job.width;
        cache.y[s] = lines.data() + (2 * s + 1) * job.width;
    }
    const F4 zero = splat(0.0f), factor = splat(job.factor);
    for (std::int64_t k = 0; k < count; ++k) {
        const FlowUpscaleTap &r = rows[k];
        const int top = lineOf(job, cache, r.a, r.b);
        const int bottom = lineOf(job, cache, r.b, r.a);
        const float *tx = cache.x[top], *bx = cache.x[bottom], *ty = cache.y[top], *by = cache.y[bottom];
        float *o = reinterpret_cast<float *>(out + k * outStride);
        const F4 u = splat(r.frac);
        std::int64_t i = 0;
        for (; i + 4 <= job.width; i += 4) {
            const F4 t = loadF4(tx + i), ty4 = loadF4(ty + i);
            F4 vx = mul(add(mul(sub(loadF4(bx + i), t), u), t), factor);
            F4 vy = mul(add(mul(sub(loadF4(by + i), ty4), u), ty4), factor);
            F4 z0 = zero, z1 = zero;
            transpose4(vx, vy, z0, z1);
            storeF4(o + 4 * i, vx);
            storeF4(o + 4 * i + 4, vy);
            storeF4(o + 4 * i + 8, z0);
            storeF4(o + 4 * i + 12, z1);
        }
        for (; i < job.width; ++i) {
            o[4 * i] = ((bx[i] - tx[i]) * r.frac + tx[i]) * job.factor;
            o[4 * i + 1] = ((by[i] - ty[i]) * r.frac + ty[i]) * job.factor;
            o[4 * i + 2] = 0.0f;
            o[4 * i + 3] = 0.0f;
        }
    }
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
