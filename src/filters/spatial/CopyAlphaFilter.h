#pragma once

#include <string>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/Progress.h"
#include "graph/Filter.h"

namespace Vek::IP {

// Input 0's colour with input 1's alpha, samples copied as stored: no conversion and no
// re-premultiplication. Chains of copy-alpha nodes flatten in the optimiser.
class CopyAlphaFilter final : public Filter {
public:
    CopyAlphaFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1);
    ~CopyAlphaFilter() override;

    int absorbInput(const Ptr &input) override;
    int fusionKind() override;
    bool supportsInPlace(int input) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    const char *name() override;
    Rect bounds() override;
    std::string boundsExpression() override;
    int identityInput() override;
    void processBand(const Rect &band, std::uintptr_t context) override;
};

// The copy for one pixel format: every pixel of the band inside the output's data
// rectangle takes its colour samples from in0 and its alpha sample from in1 (at the alpha
// position of the format); a pixel an input does not hold reads that input as zero.
// Pixels may alias between the images (in place). Reports progress after rows 0, 32, ...
// of the band.
using CopyAlphaKernel = void (*)(const ImageRef &out, const ImageRef &in0, const ImageRef &in1, const Rect &band,
                                 Vek::Image::Progress &progress);
CopyAlphaKernel copyAlphaKernelFor(FormatSuffix format);

} // namespace Vek::IP
