#include "filters/spatial/GaussianCpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "core/Exception.h"
#include "graph/BandRunner.h"

namespace Vek::IP {

float usableSigma(float sigma) {
    if (!(sigma > 0.0f))
        return 0.0f;
    return std::min(sigma, kMaxGaussianSigma);
}

std::int32_t gaussianMargin(float sigma) {
    return std::int32_t(std::ceil(3.5f * usableSigma(sigma)));
}

std::int32_t gaussianHalfWidth(double sigma) {
    if (!(sigma > 0.0) || !std::isfinite(sigma))
        return 0;
    auto error = [sigma](std::int32_t n) {
        const double u = (2.0 * n + 1.0) / (2.0 * sigma);
        const double v = 5.0 * std::numbers::pi * sigma / (2.0 * n + 1.0);
        return std::fabs(u * std::exp(-u * u) - v * std::exp(-v * v));
    };
    std::int32_t lo = std::int32_t(std::ceil(2.0 * sigma));
    std::int32_t hi = std::int32_t(std::ceil(4.0 * sigma));
    while (hi - lo > 1) {
        const std::int32_t m = (lo + hi) / 2;
        if (error(m + 1) > error(m))
            hi = m;
        else
            lo = m;
    }
    return error(hi) >= error(lo) ? lo : hi;
}

void GaussianCoefficients::compute(int ord, float sigma) {
    sigma = usableSigma(sigma);
    order = (ord == 1 || ord == 2) ? ord : 0;
    K = std::max(1, gaussianHalfWidth(sigma));
    const double W = 2.0 * K + 1.0;
    const float omega = float(2.0 * std::numbers::pi / W);
    const double s = double(sigma) * double(omega);
    const double w = omega;
    double a1 = 2.0 * std::exp(-s * s / 2.0), a2 = 2.0 * std::exp(-2.0 * s * s);
    if (order == 1)
        a1 *= w, a2 *= 2.0 * w;
    else if (order == 2)
        a1 *= w * w, a2 *= 4.0 * w * w;
    const float A1 = float(a1), A2 = float(a2);
    table.assign(std::size_t(2 * K + 2), 0.0f);
    // Each weight is the double product with the unrounded amplitude, rounded to float once.
    // Multiplying by the float amplitude widened back to double would round twice, and g++ 12's
    // vectoriser drops such a float round trip when it pairs the two products: the weights then
    // depended on the optimisation level.
    for (std::int32_t j = 0; j <= K; ++j) {
        const double t1 = double(j) * w, t2 = double(j) * 2.0 * w;
        const double f1 = order == 1 ? std::sin(t1) : std::cos(t1);
        const double f2 = order == 1 ? std::sin(t2) : std::cos(t2);
        table[std::size_t(2 * j)] = float(f1 * a1);
        table[std::size_t(2 * j + 1)] = float(f2 * a2);
    }
    recurrence = {2.0f * table[2] / A1, 2.0f * table[3] / A2};
    edge = {table[std::size_t(2 * K)], table[std::size_t(2 * K + 1)]};
}

GaussianSample gaussianSampleOf(const Layer &layer) {
    switch (layer.bitDepth()) {
    case 32:
        return GaussianSample::F32;
    case 16:
        if (layer.whiteLevel() == 32768)
            return GaussianSample::U16W32768;
        if (layer.whiteLevel() == 16384)
            return GaussianSample::S16W16384;
        return GaussianSample::U16W65535;
    case 8:
        return GaussianSample::U8;
    default:
        throw Exception("GaussianBlurFilter", "unsupported bit depth " + std::to_string(layer.bitDepth()));
    }
}

namespace {

// ---- Sample types ----------------------------------------------------------------------

constexpr float whiteOf(GaussianSample t) {
    switch (t) {
    case GaussianSample::F32:
        return 1.0f;
    case GaussianSample::U16W32768:
        return 32768.0f;
    case GaussianSample::S16W16384:
        return 16384.0f;
    case GaussianSample::U16W65535:
        return 65535.0f;
    case GaussianSample::U8:
        return 255.0f;
    }
    return 1.0f;
}

// The high-pass scale: a difference in raw units to units of the white level.
constexpr float hiPassScale(GaussianSample t) {
    switch (t) {
    case GaussianSample::U16W32768:
        return 1.0f / 32768.0f;
    case GaussianSample::S16W16384:
        return 1.0f / 16384.0f;
    case GaussianSample::U16W65535:
        return 1.0f / 65535.0f;
    case GaussianSample::U8:
        return 1.0f / 255.0f;
    default:
        return 1.0f;
    }
}

template <GaussianSample T> struct SampleTraits;
template <> struct SampleTraits<GaussianSample::F32> {
    using Raw = float;
    static constexpr float lo = 0, hi = 0; // not clamped
};
template <> struct SampleTraits<GaussianSample::U16W32768> {
    using Raw = std::uint16_t;
    static constexpr float lo = 0.0f, hi = 32768.0f;
};
template <> struct SampleTraits<GaussianSample::S16W16384> {
    using Raw = std::int16_t;
    static constexpr float lo = -32768.0f, hi = 32767.0f;
};
template <> struct SampleTraits<GaussianSample::U16W65535> {
    using Raw = std::uint16_t;
    static constexpr float lo = 0.0f, hi = 65535.0f;
};
template <> struct SampleTraits<GaussianSample::U8> {
    using Raw = std::uint8_t;
    static constexpr float lo = 0.0f, hi = 255.0f;
};

// ---- Lanes: one sample per position (the per-channel path; whole pixels go to the kernels) ----

struct ScalarLane {
    using V = float;
    static V splat(float v) { return v; }

    template <GaussianSample T> static V load(const std::uint8_t *p) {
        typename SampleTraits<T>::Raw r;
        std::memcpy(&r, p, sizeof r);
        return float(r);
    }

    // Integers: clamped, rounded to nearest with ties to even as the vector lane's conversion
    // rounds, so that both paths store the same bits; NaN stores as 0.
    template <GaussianSample T> static void store(std::uint8_t *p, V v) {
        using Tr = SampleTraits<T>;
        typename Tr::Raw r;
        if constexpr (T == GaussianSample::F32) {
            r = v;
        } else {
            if (v != v)
                v = 0.0f;
            v = std::min(std::max(v, Tr::lo), Tr::hi);
            r = typename Tr::Raw(std::int32_t(std::nearbyint(v)));
        }
        std::memcpy(p, &r, sizeof r);
    }
};

// ---- The running-sum line -----------------------------------------------------------

// Filters N lines of one length at once, so that the serial recurrences of the lines
// overlap in the processor. Evaluates source positions from min(0, offset) up to
// offset + outCount - 1 and hands every position p >= offset to emit(n, p - offset, value)
// for line n. The box sum and the two harmonic sums are formed directly at the first two
// positions, then advanced by one update and two three-term recurrences per position, so
// the cost per position does not depend on K. Reads are clamped into the line only where a
// window reaches past an end. With no coefficients each position is the clamped sample.
template <class Lane, GaussianSample S, int N, class Emit>
void runLines(const std::uint8_t *const *lines, std::int64_t count, std::int64_t srcStride, std::int64_t outCount,
              std::int64_t offset, const GaussianCoefficients *c, const Emit &emitter) {
    using V = typename Lane::V;
    // Local copies of the line pointers and of the emitter (with what it captured): the
    // stores go through byte pointers, which may alias any memory the function does not own,
    // so values held there would be read again after every store.
    const std::uint8_t *src[N];
    for (int n = 0; n < N; ++n)
        src[n] = lines[n];
    const Emit emit = emitter;
    const std::int64_t last = count - 1;
    auto at = [&](int n, std::int64_t i) -> V {
        i = i < 0 ? 0 : (i > last ? last : i);
        return Lane::template load<S>(src[n] + i * srcStride);
    };
    if (!c) {
        for (std::int64_t j = 0; j < outCount; ++j)
            for (int n = 0; n < N; ++n)
                emit(n, j, at(n, offset + j));
        return;
    }
    const std::int64_t K = c->K;
    const float *tab = c->table.data();
    const std::int64_t start = std::min<std::int64_t>(0, offset);
    const std::int64_t end = offset + outCount; // exclusive
    if (end <= start)
        return;

    V box[N], y1[N], y2[N], y1n[N], y2n[N], delta[N], a[N];
    for (int n = 0; n < N; ++n) {
        box[n] = y1[n] = y2[n] = y1n[n] = y2n[n] = Lane::splat(0.0f);
        a[n] = at(n, start - K);
    }
    // The sums at the first two positions, tap by tap in the same order for every line; the
    // sample under tap t of the second position is the one under tap t + 1 of the first, so
    // each sample is read once.
    for (std::int64_t t = -K; t <= K; ++t) {
        const std::size_t d = std::size_t(t < 0 ? -t : t);
        const V w1 = Lane::splat(tab[2 * d]), w2 = Lane::splat(tab[2 * d + 1]);
        for (int n = 0; n < N; ++n) {
            const V b = at(n, start + 1 + t);
            box[n] += a[n];
            y1[n] += w1 * a[n];
            y2[n] += w2 * a[n];
            y1n[n] += w1 * b;
            y2n[n] += w2 * b;
            a[n] = b;
        }
    }
    for (int n = 0; n < N; ++n) {
        // delta = what enters minus what leaves when the window moves onto position p + 1.
        delta[n] = at(n, start + 1 + K) - at(n, start - K);
    }
    const V r1 = Lane::splat(c->recurrence[0]), r2 = Lane::splat(c->recurrence[1]);
    const V e1 = Lane::splat(c->edge[0]), e2 = Lane::splat(c->edge[1]);
    const V invW = Lane::splat(1.0f / float(2 * K + 1));
    auto step = [&](std::int64_t p, auto clamped) {
        for (int n = 0; n < N; ++n) {
            if (p >= offset)
                emit(n, p - offset, (box[n] + y1[n] + y2[n]) * invW);
            V next;
            if constexpr (decltype(clamped)::value)
                next = at(n, p + 2 + K) - at(n, p + 1 - K);
            else
                next = Lane::template load<S>(src[n] + (p + 2 + K) * srcStride) -
                       Lane::template load<S>(src[n] + (p + 1 - K) * srcStride);
            box[n] += delta[n];
            const V d = next - delta[n];
            const V y1nn = (r1 * y1n[n] - y1[n]) + e1 * d;
            const V y2nn = (r2 * y2n[n] - y2[n]) + e2 * d;
            y1[n] = y1n[n], y2[n] = y2n[n], y1n[n] = y1nn, y2n[n] = y2nn;
            delta[n] = next;
        }
    };
    // Positions whose two reads (p + 2 + K and p + 1 - K) both lie inside the line.
    const std::int64_t innerBegin = std::clamp(K - 1, start, end);
    const std::int64_t innerEnd = std::clamp(last - K - 1, innerBegin, end);
    std::int64_t p = start;
    for (; p < innerBegin; ++p)
        step(p, std::true_type{});
    for (; p < innerEnd; ++p)
        step(p, std::false_type{});
    for (; p < end; ++p)
        step(p, std::true_type{});
}

// Four lines together, or one: other counts run one line at a time, which keeps the number
// of compiled forms (and the build time) down.
template <class F> void withLines(int lines, F &&f) {
    if (lines == kGaussianMaxLines)
        f(std::integral_constant<int, kGaussianMaxLines>{}, 0);
    else
        for (int n = 0; n < lines; ++n)
            f(std::integral_constant<int, 1>{}, n);
}

// What runLines hands its results to: the blur stores them in the destination's sample
// type; the high-pass stores (unblurred - blur) in float. Plain values, so that a copy of
// one holds everything it needs in registers.
// Within one sample type the factor is exactly 1 and is not applied.
template <class Lane, GaussianSample D, int N, bool Scaled> struct BlurEmit {
    using V = typename Lane::V;
    std::uint8_t *dst[N];
    std::int64_t stride;
    V factor;
    void operator()(int k, std::int64_t j, V v) const {
        if constexpr (Scaled)
            v = v * factor;
        Lane::template store<D>(dst[k] + j * stride, v);
    }
};

template <class Lane, GaussianSample U, int N> struct HiPassEmit {
    using V = typename Lane::V;
    std::uint8_t *dst[N];
    const std::uint8_t *unblurred[N];
    std::int64_t stride, unblurredStride;
    V scale, ratio;
    void operator()(int k, std::int64_t j, V v) const {
        const V x = Lane::template load<U>(unblurred[k] + j * unblurredStride);
        Lane::template store<GaussianSample::F32>(dst[k] + j * stride, (x - v * ratio) * scale);
    }
};

template <class Lane>
void blurLines(const std::uint8_t *const *src, GaussianSample srcType, std::uint8_t *const *dst, GaussianSample dstType,
               int lines, std::int64_t count, std::int64_t outCount, std::int64_t srcStride, std::int64_t dstStride,
               std::int64_t offset, const GaussianCoefficients *c) {
    if (count <= 0 || outCount <= 0 || lines <= 0)
        return;
    // Between sample types the value moves from the source's white level to the output's
    // (a factor of exactly 1 within one type).
    const float factor = whiteOf(dstType) / whiteOf(srcType);
    withLines(lines, [&](auto n, int first) {
        Kernels::withGaussianSample(srcType, [&](auto s) {
            Kernels::withGaussianSample(dstType, [&](auto d) {
                constexpr int N = decltype(n)::value;
                BlurEmit<Lane, decltype(d)::value, N, decltype(s)::value != decltype(d)::value> emit;
                for (int k = 0; k < N; ++k)
                    emit.dst[k] = dst[first + k];
                emit.stride = dstStride;
                emit.factor = Lane::splat(factor);
                runLines<Lane, decltype(s)::value, N>(src + first, count, srcStride, outCount, offset, c, emit);
            });
        });
    });
}

template <class Lane>
void hiPassLines(const std::uint8_t *const *src, GaussianSample srcType, const std::uint8_t *const *unblurred,
                 GaussianSample unblurredType, std::uint8_t *const *dst, int lines, std::int64_t count,
                 std::int64_t outCount, std::int64_t srcStride, std::int64_t unblurredStride, std::int64_t dstStride,
                 std::int64_t offset, const GaussianCoefficients *c) {
    if (count <= 0 || outCount <= 0 || lines <= 0)
        return;
    const float scale = hiPassScale(unblurredType);
    // The blur in the unblurred image's units (exactly 1 within one type).
    const float ratio = whiteOf(unblurredType) / whiteOf(srcType);
    withLines(lines, [&](auto n, int first) {
        Kernels::withGaussianSample(srcType, [&](auto s) {
            Kernels::withGaussianSample(unblurredType, [&](auto u) {
                constexpr int N = decltype(n)::value;
                HiPassEmit<Lane, decltype(u)::value, N> emit;
                for (int k = 0; k < N; ++k) {
                    emit.dst[k] = dst[first + k];
                    emit.unblurred[k] = unblurred[first + k];
                }
                emit.stride = dstStride;
                emit.unblurredStride = unblurredStride;
                emit.scale = Lane::splat(scale);
                emit.ratio = Lane::splat(ratio);
                runLines<Lane, decltype(s)::value, N>(src + first, count, srcStride, outCount, offset, c, emit);
            });
        });
    });
}

std::int64_t sampleBytes(GaussianSample t) {
    switch (t) {
    case GaussianSample::F32:
        return 4;
    case GaussianSample::U8:
        return 1;
    default:
        return 2;
    }
}

} // namespace

namespace {

Kernels::GaussianTaps tapsOf(const GaussianCoefficients &c) {
    Kernels::GaussianTaps t;
    t.K = c.K;
    t.table = c.table.data();
    t.recurrence[0] = c.recurrence[0], t.recurrence[1] = c.recurrence[1];
    t.edge[0] = c.edge[0], t.edge[1] = c.edge[1];
    return t;
}

// Whole four-channel pixels per position, through the kernel builds of this processor.
void pixelLines(const std::uint8_t *const *src, GaussianSample srcType, const std::uint8_t *const *unblurred,
                GaussianSample unblurredType, std::uint8_t *const *dst, GaussianSample dstType, int lines,
                std::int64_t count, std::int64_t outCount, std::int64_t srcStride, std::int64_t unblurredStride,
                std::int64_t dstStride, std::int64_t offset, const GaussianCoefficients *c) {
    const Kernels::GaussianTaps taps = c ? tapsOf(*c) : Kernels::GaussianTaps{};
    Kernels::GaussianLinesArgs a;
    a.src = src, a.srcType = srcType, a.unblurred = unblurred, a.unblurredType = unblurredType;
    a.dst = dst, a.dstType = dstType, a.count = count, a.outCount = outCount, a.srcStride = srcStride;
    a.unblurredStride = unblurredStride, a.dstStride = dstStride, a.offset = offset, a.taps = c ? &taps : nullptr;
    for (int first = 0; first < lines; first += Kernels::kGaussianKernelLines) {
        a.lines = std::min(lines - first, Kernels::kGaussianKernelLines);
        a.src = src + first, a.dst = dst + first, a.unblurred = unblurred ? unblurred + first : nullptr;
        Kernels::gaussianLines4(a);
    }
}

} // namespace

void gaussianLine(const std::uint8_t *src, GaussianSample srcType, std::uint8_t *dst, GaussianSample dstType,
                  std::int64_t count, std::int64_t outCount, std::int64_t srcStride, std::int64_t dstStride,
                  std::int64_t offset, const GaussianCoefficients *coefficients) {
    blurLines<ScalarLane>(&src, srcType, &dst, dstType, 1, count, outCount, srcStride, dstStride, offset, coefficients);
}

void gaussianLine4(const std::uint8_t *src, GaussianSample srcType, std::uint8_t *dst, GaussianSample dstType,
                   std::int64_t count, std::int64_t outCount, std::int64_t srcStride, std::int64_t dstStride,
                   std::int64_t offset, const GaussianCoefficients *coefficients) {
    pixelLines(&src, srcType, nullptr, GaussianSample::F32, &dst, dstType, 1, count, outCount, srcStride, 0, dstStride,
               offset, coefficients);
}

void gaussianHiPassLine(const std::uint8_t *src, GaussianSample srcType, const std::uint8_t *unblurred,
                        GaussianSample unblurredType, float *dst, std::int64_t count, std::int64_t outCount,
                        std::int64_t srcStride, std::int64_t unblurredStride, std::int64_t dstStride,
                        std::int64_t offset, const GaussianCoefficients *coefficients) {
    auto *d = reinterpret_cast<std::uint8_t *>(dst);
    hiPassLines<ScalarLane>(&src, srcType, &unblurred, unblurredType, &d, 1, count, outCount, srcStride,
                            unblurredStride, dstStride, offset, coefficients);
}

void gaussianHiPassLine4(const std::uint8_t *src, GaussianSample srcType, const std::uint8_t *unblurred,
                         GaussianSample unblurredType, float *dst, std::int64_t count, std::int64_t outCount,
                         std::int64_t srcStride, std::int64_t unblurredStride, std::int64_t dstStride,
                         std::int64_t offset, const GaussianCoefficients *coefficients) {
    auto *d = reinterpret_cast<std::uint8_t *>(dst);
    pixelLines(&src, srcType, &unblurred, unblurredType, &d, GaussianSample::F32, 1, count, outCount, srcStride,
               unblurredStride, dstStride, offset, coefficients);
}

void gaussianLines(bool fourChannel, const std::uint8_t *const *src, GaussianSample srcType, std::uint8_t *const *dst,
                   GaussianSample dstType, int lines, std::int64_t count, std::int64_t outCount, std::int64_t srcStride,
                   std::int64_t dstStride, std::int64_t offset, const GaussianCoefficients *coefficients) {
    if (fourChannel)
        pixelLines(src, srcType, nullptr, GaussianSample::F32, dst, dstType, lines, count, outCount, srcStride, 0,
                   dstStride, offset, coefficients);
    else
        blurLines<ScalarLane>(src, srcType, dst, dstType, lines, count, outCount, srcStride, dstStride, offset,
                              coefficients);
}

void gaussianHiPassLines(bool fourChannel, const std::uint8_t *const *src, GaussianSample srcType,
                         const std::uint8_t *const *unblurred, GaussianSample unblurredType, std::uint8_t *const *dst,
                         int lines, std::int64_t count, std::int64_t outCount, std::int64_t srcStride,
                         std::int64_t unblurredStride, std::int64_t dstStride, std::int64_t offset,
                         const GaussianCoefficients *coefficients) {
    if (fourChannel)
        pixelLines(src, srcType, unblurred, unblurredType, dst, GaussianSample::F32, lines, count, outCount, srcStride,
                   unblurredStride, dstStride, offset, coefficients);
    else
        hiPassLines<ScalarLane>(src, srcType, unblurred, unblurredType, dst, lines, count, outCount, srcStride,
                                unblurredStride, dstStride, offset, coefficients);
}

// ---- The job ------------------------------------------------------------------------

namespace {
// Most lines one call of the line filters gets: whole pixels fill the widest kernel build's
// vectors, single channels run four at a time.
constexpr int kJobLines = Kernels::kGaussianKernelLines;
static_assert(kJobLines >= kGaussianMaxLines);
} // namespace

int GaussianJob::linesPerCall() const {
    return fourChannel_ ? kJobLines : kGaussianMaxLines;
}

GaussianJob::GaussianJob(Host &host) : host_(&host), window_(host), intermediate_(host) {}

GaussianJob::~GaussianJob() = default;

void GaussianJob::prepare(Host &host, Layer &source, Layer &unblurred, Layer &output, int orderX, float sigmaX,
                          float sigmaY, int orderY) {
    host_ = &host;
    unblurred_ = &unblurred;
    output_ = &output;
    x_.compute(orderX, sigmaX);
    y_.compute(orderY, sigmaY);
    hiPass = false;
    const Rect o = output.dataRect();
    const std::int64_t mx = gaussianMargin(sigmaX), my = gaussianMargin(sigmaY);
    auto clamp32 = [](std::int64_t v) { return std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
    window_.viewOf(source, Rect{clamp32(o.x0 - mx), clamp32(o.y0 - my), clamp32(o.x1 + mx), clamp32(o.y1 + my)});
    if (x_.K >= 2 && y_.K >= 2) {
        const Rect w = window_.dataRect();
        intermediate_.allocateLike(window_, Rect{o.x0, w.y0, o.x1, w.y1});
    }
}

void GaussianJob::run() {
    Layer &out = *output_;
    if (!out.data() || !out.dataRect().hasPixels())
        return;
    const bool xPass = x_.K >= 2;
    // The vertical stage also carries the subtraction of a high-pass and, when neither axis
    // filters, the plain copy; only a blur whose y axis does not filter ends after x.
    const bool vStage = y_.K >= 2 || hiPass || !xPass;
    if (xPass && vStage && !(x_.K >= 2 && y_.K >= 2)) {
        // A high-pass that filters x only still needs the blurred rows before subtracting.
        const Rect w = window_.dataRect();
        const Rect o = out.dataRect();
        intermediate_.allocateLike(window_, Rect{o.x0, w.y0, o.x1, w.y1});
    }
    // Samples are converted between layers, but pixels are filtered channel for channel.
    const std::int32_t channels = out.channels();
    if (window_.channels() != channels || (hiPass && unblurred_->channels() != channels))
        throw Exception("GaussianBlurFilter", "input and output differ in channel count");
    if (gaussianSampleOf(out) != GaussianSample::F32 && hiPass)
        throw Exception("GaussianHiPassFilter", "the output must hold float samples");
    if (window_.data())
        gaussianSampleOf(window_);
    if (hiPass && unblurred_->data())
        gaussianSampleOf(*unblurred_);
    fourChannel_ = channels == 4;

    horizontalTarget_ = vStage ? &intermediate_ : &out;
    verticalSource_ = xPass ? &intermediate_ : &window_;
    const Rect &vs = xPass ? intermediate_.dataRect() : window_.dataRect();
    progressTotal_ = out.width() + vs.height();
    if (xPass) {
        auto body = [this](int i, int n, std::uintptr_t ctx) { horizontalPass(i, n, ctx); };
        runBands(*host_, body);
    }
    if (vStage) {
        auto body = [this](int i, int n, std::uintptr_t ctx) { verticalPass(i, n, ctx); };
        runBands(*host_, body);
    }
}

void GaussianJob::horizontalPass(int index, int count, std::uintptr_t context) {
    Layer &d = *horizontalTarget_;
    const Rect dr = d.dataRect();
    const Rect band = rowBand(dr, std::uint64_t(index), std::uint64_t(count));
    const Rect w = window_.dataRect();
    const GaussianSample dt = gaussianSampleOf(d);
    const bool haveWindow = window_.data() && w.hasPixels();
    const GaussianSample st = haveWindow ? gaussianSampleOf(window_) : dt;
    const std::int64_t dBytes = d.bytesPerChannel();
    const std::int64_t sBytes = sampleBytes(st);
    const std::int64_t offset = std::int64_t(dr.x0) - w.x0;
    for (std::int64_t y = band.y0; y < band.y1;) {
        const int lines = int(std::min<std::int64_t>(linesPerCall(), band.y1 - y));
        const std::uint8_t *sp[kJobLines];
        std::uint8_t *dp[kJobLines];
        for (int n = 0; n < lines; ++n) {
            dp[n] = d.pixelAddress(dr.x0, y + n);
            if (!haveWindow) {
                std::memset(dp[n], 0, std::size_t(dr.width() * d.pixelBytes()));
            } else {
                // Rows the window does not hold repeat its nearest row: never read past it.
                const std::int64_t sy = std::clamp<std::int64_t>(y + n, w.y0, std::int64_t(w.y1) - 1);
                sp[n] = window_.pixelAddress(w.x0, sy);
            }
        }
        if (haveWindow) {
            const int channels = fourChannel_ ? 1 : d.channels();
            for (int ch = 0; ch < channels; ++ch) {
                const std::uint8_t *s[kJobLines];
                std::uint8_t *o[kJobLines];
                for (int n = 0; n < lines; ++n)
                    s[n] = sp[n] + ch * sBytes, o[n] = dp[n] + ch * dBytes;
                gaussianLines(fourChannel_, s, st, o, dt, lines, w.width(), dr.width(), window_.pixelBytes(),
                              d.pixelBytes(), offset, &x_);
            }
        }
        for (int n = 0; n < lines; ++n, ++y)
            if ((y & 31) == 0)
                host_->progress(context, y - dr.y0, progressTotal_);
    }
}

void GaussianJob::verticalPass(int index, int count, std::uintptr_t context) {
    Layer &out = *output_;
    const Rect o = out.dataRect();
    const Rect band = columnBand(o, std::uint64_t(index), std::uint64_t(count));
    Layer &s = *verticalSource_;
    const Rect sr = s.dataRect();
    const bool haveSource = s.data() && sr.hasPixels();
    const GaussianSample ot = gaussianSampleOf(out);
    const GaussianSample st = haveSource ? gaussianSampleOf(s) : ot;
    const std::int64_t oBytes = out.bytesPerChannel();
    const std::int64_t sBytes = sampleBytes(st);
    const GaussianCoefficients *c = y_.K >= 2 ? &y_ : nullptr;
    Layer &u = *unblurred_;
    const Rect ur = u.dataRect();
    const bool haveUnblurred = hiPass && u.data() && ur.hasPixels();
    const GaussianSample ut = haveUnblurred ? gaussianSampleOf(u) : GaussianSample::F32;
    const std::int64_t uBytes = sampleBytes(ut);
    const std::int64_t offset = std::int64_t(o.y0) - sr.y0;
    // Whether column x can be filtered: its source exists and a high-pass has its unblurred
    // pixels at every output row. The region requests provide both; a column still lacking
    // them has nothing to show and is written as zero.
    auto filterable = [&](std::int64_t x) {
        return haveSource && (!hiPass || (haveUnblurred && x >= ur.x0 && x < ur.x1 && o.y0 >= ur.y0 && o.y1 <= ur.y1));
    };
    const int channels = fourChannel_ ? 1 : out.channels();
    for (std::int64_t x = band.x0; x < band.x1;) {
        int lines = 0;
        while (lines < linesPerCall() && x + lines < band.x1 && filterable(x + lines))
            ++lines;
        if (lines == 0) {
            for (std::int64_t y = o.y0; y < o.y1; ++y)
                std::memset(out.pixelAddress(x, y), 0, std::size_t(out.pixelBytes()));
            lines = 1;
        } else {
            for (int ch = 0; ch < channels; ++ch) {
                const std::uint8_t *sp[kJobLines], *up[kJobLines];
                std::uint8_t *op[kJobLines];
                for (int n = 0; n < lines; ++n) {
                    const std::int64_t sx = std::clamp<std::int64_t>(x + n, sr.x0, std::int64_t(sr.x1) - 1);
                    sp[n] = s.pixelAddress(sx, sr.y0) + ch * sBytes;
                    op[n] = out.pixelAddress(x + n, o.y0) + ch * oBytes;
                    if (hiPass)
                        up[n] = u.pixelAddress(x + n, o.y0) + ch * uBytes;
                }
                if (!hiPass)
                    gaussianLines(fourChannel_, sp, st, op, ot, lines, sr.height(), o.height(), s.rowBytes(),
                                  out.rowBytes(), offset, c);
                else
                    gaussianHiPassLines(fourChannel_, sp, st, up, ut, op, lines, sr.height(), o.height(), s.rowBytes(),
                                        u.rowBytes(), out.rowBytes(), offset, c);
            }
        }
        for (int n = 0; n < lines; ++n, ++x)
            if ((x & 31) == 0)
                host_->progress(context, sr.height() + x - o.x0, progressTotal_);
    }
}

} // namespace Vek::IP
