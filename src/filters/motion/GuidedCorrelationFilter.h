#pragma once

#include <cstdint>

#include "graph/Filter.h"

namespace Vek::IP {

// Pixel-wise product node of the local-correlation stages of the slower motion mask. With
// exactly two inputs it multiplies them channel by channel ("guidedCorrelationFilter2");
// with any other count (four) it multiplies the difference of inputs 0 and 1 by that of
// inputs 2 and 3 ("guidedCorrelationFilter"). The output is four-channel float in the
// channel order of the node's format; the inputs are read in input 0's layer format.
class GuidedCorrelationFilter final : public Filter {
public:
    GuidedCorrelationFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1);
    ~GuidedCorrelationFilter() override;

    int fusionKind() override;
    PixelFormat outputFormat(const PixelFormat &format) override;
    bool supportsInPlace(int input) override;
    bool imagesAlways() override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    const char *name() override;
    void processBand(const Rect &band, std::uintptr_t context) override;
};

} // namespace Vek::IP
