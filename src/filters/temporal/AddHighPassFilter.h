#pragma once

#include <cstdint>

#include "graph/Filter.h"

namespace Vek::IP {

// Puts the correction back onto the frame: out.c = in0.c + weight * (in2'.c - in1.c),
// out.a = in0.a, where in2 (four-channel float) is divided by its own alpha when
// `unmultiply` is set, and the weight falls off with the size of the difference when the
// threshold is below 1. in0, in1 and the output share the layer format.
class AddHighPassFilter final : public Filter {
public:
    AddHighPassFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1, const FilterBase::Ptr &in2,
                      float threshold, bool unmultiply);
    ~AddHighPassFilter() override;

    float threshold() const { return threshold_; }
    bool unmultiply() const { return unmultiply_; }
    // 1 > threshold: false for a NaN threshold.
    bool thresholded() const { return 1.0f > threshold_; }
    // The GPU kernel's weight constant: -0.5 / max(t^2, 0.001).
    float gpuWeightConstant() const;

    bool equals(FilterBase &other) override;
    int fusionKind() override;
    bool supportsInPlace(int input) override;
    int imageAccess(int image) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void kernelArguments(std::vector<KernelArgument> &arguments) override;
    const char *name() override;
    PixelFormat inputFormat(const PixelFormat &format, int input) override;
    void processBand(const Rect &band, std::uintptr_t context) override;

private:
    float threshold_;
    bool unmultiply_;
};

} // namespace Vek::IP
