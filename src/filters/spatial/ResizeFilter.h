#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/FilterSeparable.h"

namespace Vek::IP {

// Where a resize maps its input: a rectangle in output coordinates and a mirror per axis.
struct ResizeTarget {
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    bool flipX = false, flipY = false;

    ResizeTarget() = default;
    // With reorder set, reversed coordinates are swapped and mark a mirrored axis.
    ResizeTarget(const Rect &rect, bool reorder);
    Rect rect() const { return Rect{x0, y0, x1, y1}; }
};

// Sets the rectangle part of a target to the empty rectangle.
void setEmptyRect(ResizeTarget &target);

// Resamples its input so that the input's bounds map corner to corner onto the target,
// with the Mitchell-Netravali cubic widened when reducing so that a reduction low-passes.
// On the CPU both axes run in one job; on the GPU as two passes.
class ResizeFilter final : public FilterSeparable {
public:
    ResizeFilter(const FilterBase::Ptr &input, const ResizeTarget &target);
    ~ResizeFilter() override;

    int absorbInput(const Ptr &input) override;
    bool equals(FilterBase &other) override;
    void expand(Host &host, const ContextPtr &ctx, const PixelFormat *format) override;
    bool imagesAlways() override;
    std::uint64_t extraGpuMemory(const GPGPUContext *ctx, const Rect &region, const PixelFormat &format) override;
    const char *name() override;
    Rect bounds() override;
    Rect inputRegion(const Rect &region, int input) override;
    int identityInput() override;
    bool supportsInPlace(int input) override;
    void processCpu(Host &host, Layer *output, Layer *const *inputs) override;
    void buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void processBand(const Rect &band, std::uintptr_t context) override;
    void processSecondPassBand(const Rect &band, std::uintptr_t context) override;
    void dispatchFirstPass(Host &host, GPGPULayer &output, void *target, void *const *inputs) override;
    void dispatchSecondPass(Host &host, GPGPULayer &output, void *target, void *const *inputs) override;

    // The named arguments of the GPU pass along x (false) or y (true).
    std::vector<KernelArgument> passArguments(bool yAxis);

    std::shared_ptr<GPGPUProgram> firstPassProgram;
    ResizeTarget target;
    bool useBlend = true;
};

} // namespace Vek::IP
