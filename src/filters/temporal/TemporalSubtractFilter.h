#pragma once

#include "graph/Filter.h"

namespace Vek::IP {

// The difference between the running temporal sum (input 1, float) and the current frame
// (input 0, layer format): colour = sum.c - frame.c * (frame.a * sum.a), one fused step;
// alpha = sum.a. Four-channel float output.
class TemporalSubtractFilter final : public Filter {
public:
    TemporalSubtractFilter(const FilterBase::Ptr &frame, const FilterBase::Ptr &sum);
    ~TemporalSubtractFilter() override;

    int fusionKind() override;
    PixelFormat outputFormat(const PixelFormat &format) override;
    bool supportsInPlace(int input) override;
    int imageAccess(int image) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    const char *name() override;
    PixelFormat inputFormat(const PixelFormat &format, int input) override;
    void processBand(const Rect &band, std::uintptr_t context) override;
};

} // namespace Vek::IP
