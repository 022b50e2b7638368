#pragma once

#include <cstdint>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/Progress.h"
#include "graph/Filter.h"

namespace Vek::IP {

// Blends the float image in1 over the base in0 by a strength from in2's alpha: with
// a = in1.a and k = in2.a * w, colour = (in1.c - p) * k + p where p = in0.c * a; alpha = a.
// Four-channel float output. One build: a plain pixel loop, every step rounded on its own.
class TemporalBlendFilter final : public Filter {
public:
    TemporalBlendFilter(const FilterBase::Ptr &base, const FilterBase::Ptr &blend, const FilterBase::Ptr &strength,
                        float w);
    ~TemporalBlendFilter() override;

    float weight() const { return w_; }

    bool equals(FilterBase &other) override;
    int fusionKind() override;
    PixelFormat outputFormat(const PixelFormat &format) override;
    bool supportsInPlace(int input) override;
    int imageAccess(int image) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void kernelArguments(std::vector<KernelArgument> &arguments) override;
    const char *name() override;
    PixelFormat inputFormat(const PixelFormat &format, int input) override;
    void processBand(const Rect &band, std::uintptr_t context) override;

private:
    float w_;
};

// The pixel loop of one band: in0 and in2 in `format`, in1 and out float in its channel
// order. Pixels an input does not hold read as zero; nothing outside the band is written.
void temporalBlendPixels(FormatSuffix format, const ImageRef &out, const ImageRef &in0, const ImageRef &in1,
                         const ImageRef &in2, const Rect &band, float w, Vek::Image::Progress &progress);

} // namespace Vek::IP
