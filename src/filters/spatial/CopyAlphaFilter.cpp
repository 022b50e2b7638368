/*
 * Joins the colour of one image to the alpha of another by moving raw bytes. processBand checks
 * the formats and asks copyAlphaKernelFor for the copy built for that sample size and alpha
 * position. Before rendering, absorbInput shortens chains of these nodes and identityInput reports
 * a node whose two inputs are the same.
 */
#include "filters/spatial/CopyAlphaFilter.h"

#include <algorithm>
#include <cstring>

#include "core/FormatTraits.h"
#include "graph/FilterCodes.h"
#include "kernels/common/WithFormat.h"

namespace Vek::IP {

namespace {

template <int SampleBytes, int AlphaPosition>
void copyAlpha(const ImageRef &out, const ImageRef &in0, const ImageRef &in1, const Rect &band,
               Vek::Image::Progress &progress) {
    constexpr int P = 4 * SampleBytes;
    // Byte offset of alpha in a pixel: with 2-byte samples and alpha at position 3, P is 8 and A
    // is 6.
    constexpr int A = AlphaPosition * SampleBytes;
    const Rect b = Rect::intersect(band, out.bounds);
    const std::int64_t rows = std::int64_t(band.y1) - band.y0;
    // The loop covers the unclipped band so that progress is counted against all its rows; rows
    // outside the output are counted but not written.
    for (std::int64_t y = band.y0; y < band.y1; ++y) {
        if (y >= b.y0 && y < b.y1) {
            const bool row0 = in0.base && y >= in0.bounds.y0 && y < in0.bounds.y1;
            const bool row1 = in1.base && y >= in1.bounds.y0 && y < in1.bounds.y1;
            for (std::int64_t x = b.x0; x < b.x1; ++x) {
                // Read both inputs before writing: the output may be either input.
                std::uint8_t colour[P] = {}, alpha[SampleBytes] = {};
                if (row0 && x >= in0.bounds.x0 && x < in0.bounds.x1)
                    std::memcpy(colour, in0.pixelAddress(x, y, P), P);
                if (row1 && x >= in1.bounds.x0 && x < in1.bounds.x1)
                    std::memcpy(alpha, in1.pixelAddress(x, y, P) + A, SampleBytes);
                std::memcpy(colour + A, alpha, SampleBytes);
                std::memcpy(out.pixelAddress(x, y, P), colour, P);
            }
        }
        const std::int64_t done = y - band.y0;
        // A band of 70 rows reports at 0, 32 and 64.
        if (done % 32 == 0)
            progress.progress(done, rows);
    }
}

} // namespace

// Turns the run-time format into a template argument, so sample size and alpha position are
// constants inside the pixel loop.
CopyAlphaKernel copyAlphaKernelFor(FormatSuffix format) {
    return Kernels::withFormat(format, []<FormatSuffix F>() -> CopyAlphaKernel {
        constexpr Kernels::FormatTraits t = Kernels::kFormatTraits[int(F)];
        return &copyAlpha<t.sampleBytes, t.alphaPos>;
    });
}

CopyAlphaFilter::CopyAlphaFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1) {
    addInput(in0);
    addInput(in1);
}

CopyAlphaFilter::~CopyAlphaFilter() = default;

const char *CopyAlphaFilter::name() {
    return "CopyAlpha";
}

// The inner node's unused half drops out: copy(copy(a, b), c) becomes copy(a, c), and copy(a,
// copy(b, c)) becomes copy(a, c) too. Each call repoints at most one input; if both are the same
// node, input 0 goes first.
int CopyAlphaFilter::absorbInput(const Ptr &input) {
    if (!input || !sameType(*input) || inputs.size() < 2 || input->inputs.size() < 2)
        return AbsorbResult::Nothing;
    if (inputs[0] == input) {
        setInput(input->inputs[0], 0);
        return AbsorbResult::Repointed;
    }
    if (inputs[1] == input) {
        setInput(input->inputs[1], 1);
        return AbsorbResult::Repointed;
    }
    return AbsorbResult::Nothing;
}

int CopyAlphaFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

// Each output pixel depends only on the same pixel of the inputs.
bool CopyAlphaFilter::supportsInPlace(int) {
    return true;
}

Rect CopyAlphaFilter::bounds() {
    return inputBoundsIntersection();
}

std::string CopyAlphaFilter::boundsExpression() {
    return "intersect(bounds1, bounds2)";
}

// Colour and alpha from the same node give that node's image back, so input 0 can stand for the
// result; -1 means no such shortcut.
int CopyAlphaFilter::identityInput() {
    return inputs.size() >= 2 && inputs[0] == inputs[1] ? 0 : -1;
}

void CopyAlphaFilter::processBand(const Rect &band, std::uintptr_t context) {
    // Samples move as stored, so every image must hold the output's format.
    BandArguments a = bandArguments(band, context, "CopyAlphaFilter");
    copyAlphaKernelFor(a.output.format)(a.output.ref, a.in(0), a.in(1), a.band, a.progress);
}

} // namespace Vek::IP
