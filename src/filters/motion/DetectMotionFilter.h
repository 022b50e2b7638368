#pragma once

#include <cstdint>
#include <vector>

#include "filters/temporal/MultAddTarget.h"
#include "graph/Filter.h"

namespace Vek::IP {

// The motion mask of two images: at every pixel the 5 x 5 mean of their motion similarity
// (1 where the pixels agree, 0 where a channel differs by `limit` or more), in all four
// channels of input 0's format. In its multiply-add mode, which the temporal accumulation's
// rewrite switches on, input 0 is a frame and input 1 the running float sum, and the node
// writes the next running sum: sum times the mask of the frame against the sum unmultiplied,
// plus w times the frame premultiplied (four floats in the frame's channel order).
class DetectMotionFilter final : public Filter, public MultAddTarget {
public:
    DetectMotionFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1, bool multAdd, float limit, float w);
    ~DetectMotionFilter() override;

    // Switches to the multiply-add mode with the accumulation step's weight.
    void setMultAdd(bool on, float weight) override;
    bool multAddOn() const override { return multAdd; }

    const char *name() override;
    bool equals(FilterBase &other) override;
    int fusionKind() override;
    PixelFormat outputFormat(const PixelFormat &inputFormat) override;
    bool imagesAlways() override;
    int imageAccess(int image) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void kernelArguments(std::vector<KernelArgument> &arguments) override;
    Rect inputRegion(const Rect &region, int input) override;
    void dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory) override;
    void processBand(const Rect &band, std::uintptr_t context) override;

    float limit;
    float w;
    bool multAdd;
};

} // namespace Vek::IP
