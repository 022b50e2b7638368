#pragma once

#include "graph/Filter.h"

namespace Vek::IP {

// The temporal average with a frame's alpha: colour = sum.c * (1 / sum.a) where the float
// running sum (input 1) has a positive alpha, else sum.c unchanged; alpha = the frame's
// (input 0). The output is in the frame's layer format.
class TemporalUnmultFilter final : public Filter {
public:
    TemporalUnmultFilter(const FilterBase::Ptr &frame, const FilterBase::Ptr &sum);
    ~TemporalUnmultFilter() override;

    int fusionKind() override;
    bool supportsInPlace(int input) override;
    int imageAccess(int image) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    const char *name() override;
    PixelFormat inputFormat(const PixelFormat &format, int input) override;
    void processBand(const Rect &band, std::uintptr_t context) override;
};

} // namespace Vek::IP
