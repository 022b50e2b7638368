#pragma once

#include <cstdint>
#include <vector>

#include "graph/HostInterfaces.h"
#include "graph/Layer.h"
#include "kernels/gaussian/GaussianLines.h"

namespace Vek::IP {

// Largest standard deviation the blur honours, in pixels. Far beyond any frame the effect
// renders; it keeps window half widths, margins and coefficient tables finite.
inline constexpr float kMaxGaussianSigma = 20000.0f;

// A sigma the blur can work with: NaN and negative values act as 0 (no blur), values above
// kMaxGaussianSigma (infinity included) as kMaxGaussianSigma. Applied before every integer
// conversion of a sigma.
float usableSigma(float sigma);

// The margin a blur of this sigma needs on each side: ceil(3.5 sigma), of the usable sigma.
std::int32_t gaussianMargin(float sigma);

// Half width K of the window for a sigma (may be 0 or less; callers raise it to 1). Chosen
// between ceil(2 sigma) and ceil(4 sigma) where the truncation error of the series balances
// the error of the cut window.
std::int32_t gaussianHalfWidth(double sigma);

// Coefficients of one axis: a window of W = 2K + 1 samples weighted by
// (1 + a1 cos(w t) + a2 cos(2 w t)) / W, w = 2 pi / W, evaluated by running sums.
struct GaussianCoefficients {
    std::int32_t order = 0;
    std::int32_t K = 1;
    std::vector<float> table;      // 2K + 2: first- and second-harmonic weight per distance
    std::vector<float> recurrence; // the two harmonics' recurrence factors
    std::vector<float> edge;       // the weights at distance K

    void compute(int order, float sigma);
};

// Sample types of the line filters, chosen per layer by bit depth and white level.
using Kernels::GaussianSample;

// The sample type of a layer; a depth other than 8, 16 or 32 is a Vek::Exception.
GaussianSample gaussianSampleOf(const Layer &layer);

// Line filters. count samples of the source line at byte stride srcStride; outCount
// results for source positions offset .. offset + outCount - 1, written at byte stride
// dstStride. Positions beyond either end of the source read the end sample. coefficients
// null: the line is copied (converted), no blur. Results are converted from the source's
// units into the destination's (integer samples count in their white level, floats in 1).
// Four-channel kinds move a whole pixel per position; per-channel kinds one sample.
void gaussianLine(const std::uint8_t *src, GaussianSample srcType, std::uint8_t *dst, GaussianSample dstType,
                  std::int64_t count, std::int64_t outCount, std::int64_t srcStride, std::int64_t dstStride,
                  std::int64_t offset, const GaussianCoefficients *coefficients);
void gaussianLine4(const std::uint8_t *src, GaussianSample srcType, std::uint8_t *dst, GaussianSample dstType,
                   std::int64_t count, std::int64_t outCount, std::int64_t srcStride, std::int64_t dstStride,
                   std::int64_t offset, const GaussianCoefficients *coefficients);
// High-pass: (unblurred - blur) in units of the unblurred layer's white level, stored as
// float. The unblurred line holds outCount samples at byte stride unblurredStride.
void gaussianHiPassLine(const std::uint8_t *src, GaussianSample srcType, const std::uint8_t *unblurred,
                        GaussianSample unblurredType, float *dst, std::int64_t count, std::int64_t outCount,
                        std::int64_t srcStride, std::int64_t unblurredStride, std::int64_t dstStride,
                        std::int64_t offset, const GaussianCoefficients *coefficients);
void gaussianHiPassLine4(const std::uint8_t *src, GaussianSample srcType, const std::uint8_t *unblurred,
                         GaussianSample unblurredType, float *dst, std::int64_t count, std::int64_t outCount,
                         std::int64_t srcStride, std::int64_t unblurredStride, std::int64_t dstStride,
                         std::int64_t offset, const GaussianCoefficients *coefficients);

// Lines of one length filtered together (src[n] into dst[n]); the lines' recurrences then
// overlap in the processor. Single channels run kGaussianMaxLines lines at a time, whole
// pixels any number through the instruction-set builds (Kernels::gaussianLines4). Otherwise
// as the single-line kinds.
inline constexpr int kGaussianMaxLines = 4;
void gaussianLines(bool fourChannel, const std::uint8_t *const *src, GaussianSample srcType, std::uint8_t *const *dst,
                   GaussianSample dstType, int lines, std::int64_t count, std::int64_t outCount, std::int64_t srcStride,
                   std::int64_t dstStride, std::int64_t offset, const GaussianCoefficients *coefficients);
void gaussianHiPassLines(bool fourChannel, const std::uint8_t *const *src, GaussianSample srcType,
                         const std::uint8_t *const *unblurred, GaussianSample unblurredType, std::uint8_t *const *dst,
                         int lines, std::int64_t count, std::int64_t outCount, std::int64_t srcStride,
                         std::int64_t unblurredStride, std::int64_t dstStride, std::int64_t offset,
                         const GaussianCoefficients *coefficients);

// The state of one CPU render of a blur or high-pass node: a horizontal pass along rows
// and a vertical pass along columns, each over the host's worker threads. An axis whose
// window has fewer than two taps on each side is not filtered: the input passes through
// unchanged on that axis.
class GaussianJob {
public:
    explicit GaussianJob(Host &host);
    ~GaussianJob();
    GaussianJob(const GaussianJob &) = delete;
    GaussianJob &operator=(const GaussianJob &) = delete;

    void prepare(Host &host, Layer &source, Layer &unblurred, Layer &output, int orderX, float sigmaX, float sigmaY,
                 int orderY);
    void run();

    bool hiPass = false;

private:
    void horizontalPass(int index, int count, std::uintptr_t context);
    void verticalPass(int index, int count, std::uintptr_t context);
    int linesPerCall() const;

    Host *host_;
    Layer *unblurred_ = nullptr;
    Layer *output_ = nullptr;
    Layer window_;
    Layer intermediate_;
    GaussianCoefficients x_, y_;
    bool fourChannel_ = false;
    Layer *horizontalTarget_ = nullptr; // the intermediate or the output
    Layer *verticalSource_ = nullptr;   // the intermediate or the window
    std::int64_t progressTotal_ = 0;
};

} // namespace Vek::IP
