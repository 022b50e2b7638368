// GCC 12 takes the deliberately undefined vectors inside the AVX-512 conversion intrinsics
// for uninitialised variables (a false warning, gone in later compilers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "kernels/gaussian/GaussianLines.h"

#include "kernels/common/Dispatch.h"
#include "kernels/common/Simd.h"

namespace Vek::Kernels::VEK_TIER_NS {
namespace {

// ---- Sample types ----------------------------------------------------------------------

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

template <class Raw> inline Raw loadRaw(const std::uint8_t *p) {
    Raw r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

// ---- Lanes: kPixels whole pixels (of kPixels lines) per vector ------------------------------
//
// load<T>(p, off) reads the pixel at p[k] + off for k < kPixels; store<T>(p, off, v, valid)
// writes the first `valid` of them. Integer stores clamp, map NaN to 0 and round to nearest
// with ties to even, as every tier's conversion does. The wide builds inline both into the
// line loops whatever the inliner weighs: a call per position costs more than the move.

#if defined(VEK_TIER_AVX512)

constexpr int kPixels = 4;
struct V {
    __m512 v;
};
inline V operator+(V a, V b) {
    return {_mm512_add_ps(a.v, b.v)};
}
inline V operator-(V a, V b) {
    return {_mm512_sub_ps(a.v, b.v)};
}
inline V operator*(V a, V b) {
    return {_mm512_mul_ps(a.v, b.v)};
}
inline V splatV(float x) {
    return {_mm512_set1_ps(x)};
}

template <GaussianSample T, bool Packed>
[[gnu::always_inline]] inline V load(const std::uint8_t *const *p, std::int64_t off) {
    if constexpr (Packed) {
        const std::uint8_t *q = p[0] + off;
        if constexpr (T == GaussianSample::F32)
            return {_mm512_loadu_ps(q)};
        else if constexpr (T == GaussianSample::U8)
            return {_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q))))};
        else if constexpr (T == GaussianSample::S16W16384)
            return {
                _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q))))};
        else
            return {
                _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q))))};
    } else if constexpr (T == GaussianSample::F32) {
        const __m256 lo = _mm256_set_m128(_mm_loadu_ps(reinterpret_cast<const float *>(p[1] + off)),
                                          _mm_loadu_ps(reinterpret_cast<const float *>(p[0] + off)));
        const __m256 hi = _mm256_set_m128(_mm_loadu_ps(reinterpret_cast<const float *>(p[3] + off)),
                                          _mm_loadu_ps(reinterpret_cast<const float *>(p[2] + off)));
        return {_mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1)};
    } else if constexpr (T == GaussianSample::U8) {
        const __m128i b = _mm_setr_epi32(loadRaw<std::int32_t>(p[0] + off), loadRaw<std::int32_t>(p[1] + off),
                                         loadRaw<std::int32_t>(p[2] + off), loadRaw<std::int32_t>(p[3] + off));
        return {_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(b))};
    } else {
        const __m256i h = _mm256_setr_epi64x(loadRaw<std::int64_t>(p[0] + off), loadRaw<std::int64_t>(p[1] + off),
                                             loadRaw<std::int64_t>(p[2] + off), loadRaw<std::int64_t>(p[3] + off));
        if constexpr (T == GaussianSample::S16W16384)
            return {_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(h))};
        else
            return {_mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(h))};
    }
}

template <GaussianSample T, bool Packed>
[[gnu::always_inline]] inline void store(std::uint8_t *const *p, std::int64_t off, V x, int valid) {
    using Tr = SampleTraits<T>;
    if constexpr (T == GaussianSample::F32) {
        if constexpr (Packed) {
            _mm512_storeu_ps(p[0] + off, x.v);
        } else {
            _mm_storeu_ps(reinterpret_cast<float *>(p[0] + off), _mm512_castps512_ps128(x.v));
            if (valid > 1)
                _mm_storeu_ps(reinterpret_cast<float *>(p[1] + off), _mm512_extractf32x4_ps(x.v, 1));
            if (valid > 2)
                _mm_storeu_ps(reinterpret_cast<float *>(p[2] + off), _mm512_extractf32x4_ps(x.v, 2));
            if (valid > 3)
                _mm_storeu_ps(reinterpret_cast<float *>(p[3] + off), _mm512_extractf32x4_ps(x.v, 3));
        }
    } else {
        __m512 v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x.v, x.v, _CMP_ORD_Q), x.v);
        v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(Tr::lo)), _mm512_set1_ps(Tr::hi));
        const __m512i i = _mm512_cvtps_epi32(v);
        if constexpr (T == GaussianSample::U8) {
            const __m128i b = _mm512_cvtepi32_epi8(i);
            if constexpr (Packed) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(p[0] + off), b);
            } else {
                const std::int32_t w[4] = {_mm_cvtsi128_si32(b), _mm_extract_epi32(b, 1), _mm_extract_epi32(b, 2),
                                           _mm_extract_epi32(b, 3)};
                for (int k = 0; k < kPixels; ++k)
                    if (k < valid)
                        std::memcpy(p[k] + off, &w[k], 4);
            }
        } else {
            const __m256i h = _mm512_cvtepi32_epi16(i);
            if constexpr (Packed) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(p[0] + off), h);
            } else {
                const __m128i lo = _mm256_castsi256_si128(h), hi = _mm256_extracti128_si256(h, 1);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(p[0] + off), lo);
                if (valid > 1)
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(p[1] + off), _mm_unpackhi_epi64(lo, lo));
                if (valid > 2)
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(p[2] + off), hi);
                if (valid > 3)
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(p[3] + off), _mm_unpackhi_epi64(hi, hi));
            }
        }
    }
}

#elif defined(VEK_TIER_AVX2)

constexpr int kPixels = 2;
struct V {
    __m256 v;
};
inline V operator+(V a, V b) {
    return {_mm256_add_ps(a.v, b.v)};
}
inline V operator-(V a, V b) {
    return {_mm256_sub_ps(a.v, b.v)};
}
inline V operator*(V a, V b) {
    return {_mm256_mul_ps(a.v, b.v)};
}
inline V splatV(float x) {
    return {_mm256_set1_ps(x)};
}

template <GaussianSample T, bool Packed>
[[gnu::always_inline]] inline V load(const std::uint8_t *const *p, std::int64_t off) {
    if constexpr (Packed) {
        const std::uint8_t *q = p[0] + off;
        if constexpr (T == GaussianSample::F32)
            return {_mm256_loadu_ps(reinterpret_cast<const float *>(q))};
        else if constexpr (T == GaussianSample::U8)
            return {_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(q))))};
        else if constexpr (T == GaussianSample::S16W16384)
            return {_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q))))};
        else
            return {_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q))))};
    } else if constexpr (T == GaussianSample::F32) {
        return {_mm256_set_m128(_mm_loadu_ps(reinterpret_cast<const float *>(p[1] + off)),
                                _mm_loadu_ps(reinterpret_cast<const float *>(p[0] + off)))};
    } else if constexpr (T == GaussianSample::U8) {
        const __m128i b = _mm_insert_epi32(_mm_cvtsi32_si128(loadRaw<std::int32_t>(p[0] + off)),
                                           loadRaw<std::int32_t>(p[1] + off), 1);
        return {_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b))};
    } else {
        const __m128i h = _mm_set_epi64x(loadRaw<std::int64_t>(p[1] + off), loadRaw<std::int64_t>(p[0] + off));
        if constexpr (T == GaussianSample::S16W16384)
            return {_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(h))};
        else
            return {_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(h))};
    }
}

template <GaussianSample T, bool Packed>
[[gnu::always_inline]] inline void store(std::uint8_t *const *p, std::int64_t off, V x, int valid) {
    using Tr = SampleTraits<T>;
    if constexpr (T == GaussianSample::F32 && Packed) {
        _mm256_storeu_ps(reinterpret_cast<float *>(p[0] + off), x.v);
    } else if constexpr (T == GaussianSample::F32) {
        _mm_storeu_ps(reinterpret_cast<float *>(p[0] + off), _mm256_castps256_ps128(x.v));
        if (valid > 1)
            _mm_storeu_ps(reinterpret_cast<float *>(p[1] + off), _mm256_extractf128_ps(x.v, 1));
    } else {
        __m256 v = _mm256_and_ps(x.v, _mm256_cmp_ps(x.v, x.v, _CMP_ORD_Q));
        v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(Tr::lo)), _mm256_set1_ps(Tr::hi));
        const __m256i i = _mm256_cvtps_epi32(v);
        const __m128i i0 = _mm256_castsi256_si128(i), i1 = _mm256_extracti128_si256(i, 1);
        if constexpr (T == GaussianSample::U8) {
            const __m128i w = _mm_packs_epi32(i0, i1);
            const __m128i b = _mm_packus_epi16(w, w);
            if constexpr (Packed) {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(p[0] + off), b);
                return;
            }
            const std::int32_t b0 = _mm_cvtsi128_si32(b), b1 = _mm_extract_epi32(b, 1);
            std::memcpy(p[0] + off, &b0, 4);
            if (valid > 1)
                std::memcpy(p[1] + off, &b1, 4);
        } else {
            const __m128i h = T == GaussianSample::S16W16384 ? _mm_packs_epi32(i0, i1) : _mm_packus_epi32(i0, i1);
            if constexpr (Packed) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(p[0] + off), h);
                return;
            }
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p[0] + off), h);
            if (valid > 1)
                _mm_storel_epi64(reinterpret_cast<__m128i *>(p[1] + off), _mm_unpackhi_epi64(h, h));
        }
    }
}

#elif defined(VEK_TIER_SSE2) || defined(VEK_TIER_SSE41)

constexpr int kPixels = 1;
struct V {
    __m128 v;
};
inline V operator+(V a, V b) {
    return {_mm_add_ps(a.v, b.v)};
}
inline V operator-(V a, V b) {
    return {_mm_sub_ps(a.v, b.v)};
}
inline V operator*(V a, V b) {
    return {_mm_mul_ps(a.v, b.v)};
}
inline V splatV(float x) {
    return {_mm_set1_ps(x)};
}

template <GaussianSample T, bool> inline V load(const std::uint8_t *const *p, std::int64_t off) {
    const std::uint8_t *q = p[0] + off;
    const __m128i zero = _mm_setzero_si128();
    if constexpr (T == GaussianSample::F32) {
        return {_mm_loadu_ps(reinterpret_cast<const float *>(q))};
    } else if constexpr (T == GaussianSample::U8) {
        const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(loadRaw<std::int32_t>(q)), zero);
        return {_mm_cvtepi32_ps(_mm_unpacklo_epi16(b, zero))};
    } else {
        const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q));
        if constexpr (T == GaussianSample::S16W16384)
            return {_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(h, h), 16))};
        else
            return {_mm_cvtepi32_ps(_mm_unpacklo_epi16(h, zero))};
    }
}

template <GaussianSample T, bool> inline void store(std::uint8_t *const *p, std::int64_t off, V x, int) {
    using Tr = SampleTraits<T>;
    std::uint8_t *q = p[0] + off;
    if constexpr (T == GaussianSample::F32) {
        _mm_storeu_ps(reinterpret_cast<float *>(q), x.v);
    } else {
        __m128 v = _mm_and_ps(x.v, _mm_cmpord_ps(x.v, x.v));
        v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(Tr::lo)), _mm_set1_ps(Tr::hi));
        __m128i i = _mm_cvtps_epi32(v);
        if constexpr (T == GaussianSample::U8) {
            i = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
            const std::int32_t w = _mm_cvtsi128_si32(i);
            std::memcpy(q, &w, 4);
        } else if constexpr (T == GaussianSample::S16W16384) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(q), _mm_packs_epi32(i, i));
        } else {
            // SSE2 has no unsigned 32-to-16 pack: shift into the signed range and back.
            const __m128i bias = _mm_set1_epi32(32768);
            __m128i s = _mm_packs_epi32(_mm_sub_epi32(i, bias), _mm_sub_epi32(i, bias));
            s = _mm_xor_si128(s, _mm_set1_epi16(std::int16_t(0x8000)));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(q), s);
        }
    }
}

#else

constexpr int kPixels = 1;
struct V {
    float v[4];
};
inline V operator+(V a, V b) {
    return V{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
}
inline V operator-(V a, V b) {
    return V{{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
}
inline V operator*(V a, V b) {
    return V{{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
}
inline V splatV(float x) {
    return V{{x, x, x, x}};
}

template <GaussianSample T, bool> inline V load(const std::uint8_t *const *p, std::int64_t off) {
    using Raw = typename SampleTraits<T>::Raw;
    V r;
    for (int c = 0; c < 4; ++c)
        r.v[c] = float(loadRaw<Raw>(p[0] + off + c * std::int64_t(sizeof(Raw))));
    return r;
}

template <GaussianSample T, bool> inline void store(std::uint8_t *const *p, std::int64_t off, V x, int) {
    using Tr = SampleTraits<T>;
    using Raw = typename Tr::Raw;
    for (int c = 0; c < 4; ++c) {
        float v = x.v[c];
        Raw r;
        if constexpr (T == GaussianSample::F32) {
            r = v;
        } else {
            if (v != v)
                v = 0.0f;
            v = v > Tr::lo ? v : Tr::lo;
            v = v < Tr::hi ? v : Tr::hi;
            r = Raw(std::int32_t(__builtin_nearbyintf(v)));
        }
        std::memcpy(p[0] + off + c * std::int64_t(sizeof(Raw)), &r, sizeof r);
    }
}

#endif

template <bool B> struct BoolConst { static constexpr bool value = B; };

// ---- The running-sum line -----------------------------------------------------------

template <GaussianSample T> constexpr std::int64_t kSampleBytes = std::int64_t(sizeof(typename SampleTraits<T>::Raw));
// The bytes of NV vectors of pixels side by side.
template <GaussianSample T, int NV>
constexpr std::int64_t kGroupBytes = std::int64_t(NV) * kPixels * 4 * kSampleBytes<T>;

// Whether the NV vectors of a group lie one after another, so that one span holds them all.
template <GaussianSample T, int NV, class P> inline bool groupInOneSpan(const P (&p)[NV][kPixels]) {
    for (int k = 1; k < NV; ++k)
        if (p[k][0] != p[0][0] + k * (kGroupBytes<T, NV> / NV))
            return false;
    return true;
}

// Asks for the cache lines of a group's span (a hint: it never faults and reads nothing).
template <GaussianSample T, int NV, bool Write> inline void prefetchGroup(const std::uint8_t *p) {
    for (std::int64_t b = 0; b < kGroupBytes<T, NV>; b += 64)
        __builtin_prefetch(p + b, Write ? 1 : 0, 3);
    __builtin_prefetch(p + kGroupBytes<T, NV> - 1, Write ? 1 : 0, 3);
}

// What runLines hands its results to: the blur stores them in the destination's sample
// type; the high-pass stores (unblurred - blur) in float. Within one sample type the blur's
// factor is exactly 1 and is not applied.
template <GaussianSample D, int NV, bool Scaled, bool Packed> struct BlurEmit {
    std::uint8_t *dst[NV][kPixels];
    int valid[NV];
    std::int64_t stride;
    V factor;
    void operator()(int k, std::int64_t j, V v) const {
        if constexpr (Scaled)
            v = v * factor;
        store<D, Packed>(dst[k], j * stride, v, valid[k]);
    }
    bool oneSpan() const { return groupInOneSpan<D, NV>(dst); }
    // Output row j of a group side by side.
    void prefetch(std::int64_t j) const { prefetchGroup<D, NV, true>(dst[0][0] + j * stride); }
};

template <GaussianSample U, int NV, bool Packed> struct HiPassEmit {
    std::uint8_t *dst[NV][kPixels];
    const std::uint8_t *unblurred[NV][kPixels];
    int valid[NV];
    std::int64_t stride, unblurredStride;
    V scale, ratio;
    void operator()(int k, std::int64_t j, V v) const {
        const V x = load<U, Packed>(unblurred[k], j * unblurredStride);
        store<GaussianSample::F32, Packed>(dst[k], j * stride, (x - v * ratio) * scale, valid[k]);
    }
    bool oneSpan() const { return groupInOneSpan<GaussianSample::F32, NV>(dst) && groupInOneSpan<U, NV>(unblurred); }
    void prefetch(std::int64_t j) const {
        prefetchGroup<GaussianSample::F32, NV, true>(dst[0][0] + j * stride);
        prefetchGroup<U, NV, false>(unblurred[0][0] + j * unblurredStride);
    }
};

// How many positions ahead the lines side by side ask for their memory. Each position of a
// column walk lands on a new row, which the processor's own prefetching does not foresee well
// enough to hide the memory's latency.
constexpr std::int64_t kAheadRows = 12;

// Filters NV vectors of lines at once, so that the serial recurrences overlap in the
// processor. Evaluates source positions from min(0, offset) up to offset + outCount - 1 and
// hands every position p >= offset to emit(k, p - offset, value) for vector k. The box sum
// and the two harmonic sums are formed directly at the first two positions, then advanced
// by one update and two three-term recurrences per position, so the cost per position does
// not depend on K. Reads are clamped into the line only where a window reaches past an end.
// With no taps each position is the clamped pixel. The filter layer's one-channel lines do
// the same operations in the same order.
template <GaussianSample S, int NV, bool Packed, class Emit>
void runLines(const std::uint8_t *const (&lines)[NV][kPixels], std::int64_t count, std::int64_t srcStride,
              std::int64_t outCount, std::int64_t offset, const GaussianTaps *c, const Emit &emitter) {
    // Local copies of the line pointers and of the emitter: the stores go through byte
    // pointers, which may alias any memory the function does not own, so values read from
    // there would be read again after every store (and the sums spilled around them).
    const std::uint8_t *src[NV][kPixels];
    for (int k = 0; k < NV; ++k)
        for (int j = 0; j < kPixels; ++j)
            src[k][j] = lines[k][j];
    const Emit emit = emitter;
    const std::int64_t last = count - 1;
    auto at = [&](int k, std::int64_t i) -> V {
        i = i < 0 ? 0 : (i > last ? last : i);
        return load<S, Packed>(src[k], i * srcStride);
    };
    if (!c) {
        for (std::int64_t j = 0; j < outCount; ++j)
            for (int k = 0; k < NV; ++k)
                emit(k, j, at(k, offset + j));
        return;
    }
    const std::int64_t K = c->K;
    const float *tab = c->table;
    const std::int64_t start = offset < 0 ? offset : 0;
    const std::int64_t end = offset + outCount; // exclusive
    if (end <= start)
        return;

    V box[NV], y1[NV], y2[NV], y1n[NV], y2n[NV], delta[NV], a[NV];
    for (int k = 0; k < NV; ++k) {
        box[k] = y1[k] = y2[k] = y1n[k] = y2n[k] = splatV(0.0f);
        a[k] = at(k, start - K);
    }
    for (std::int64_t t = -K; t <= K; ++t) {
        const std::int64_t d = t < 0 ? -t : t;
        const V w1 = splatV(tab[2 * d]), w2 = splatV(tab[2 * d + 1]);
        for (int k = 0; k < NV; ++k) {
            const V b = at(k, start + 1 + t);
            box[k] = box[k] + a[k];
            y1[k] = y1[k] + w1 * a[k];
            y2[k] = y2[k] + w2 * a[k];
            y1n[k] = y1n[k] + w1 * b;
            y2n[k] = y2n[k] + w2 * b;
            a[k] = b;
        }
    }
    for (int k = 0; k < NV; ++k)
        delta[k] = at(k, start + 1 + K) - at(k, start - K);
    const V r1 = splatV(c->recurrence[0]), r2 = splatV(c->recurrence[1]);
    const V e1 = splatV(c->edge[0]), e2 = splatV(c->edge[1]);
    const V invW = splatV(1.0f / float(2 * K + 1));
    auto step = [&](std::int64_t p, auto clamped) {
        for (int k = 0; k < NV; ++k) {
            if (p >= offset)
                emit(k, p - offset, (box[k] + y1[k] + y2[k]) * invW);
            V next;
            if constexpr (decltype(clamped)::value)
                next = at(k, p + 2 + K) - at(k, p + 1 - K);
            else
                next =
                    load<S, Packed>(src[k], (p + 2 + K) * srcStride) - load<S, Packed>(src[k], (p + 1 - K) * srcStride);
            box[k] = box[k] + delta[k];
            const V d = next - delta[k];
            const V y1nn = (r1 * y1n[k] - y1[k]) + e1 * d;
            const V y2nn = (r2 * y2n[k] - y2[k]) + e2 * d;
            y1[k] = y1n[k], y2[k] = y2n[k], y1n[k] = y1nn, y2n[k] = y2nn;
            delta[k] = next;
        }
    };
    // Positions whose two reads (p + 2 + K and p + 1 - K) both lie inside the line.
    auto clampTo = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
    const std::int64_t innerBegin = clampTo(K - 1, start, end);
    const std::int64_t innerEnd = clampTo(last - K - 1, innerBegin, end);
    std::int64_t p = start;
    for (; p < innerBegin; ++p)
        step(p, BoolConst<true>{});
    if constexpr (Packed) {
        constexpr std::int64_t ahead = kAheadRows;
        if (groupInOneSpan<S, NV>(src) && emit.oneSpan()) {
            for (; p < innerEnd; ++p) {
                // The read entering the window and the output row, `ahead` positions on, kept
                // inside the line and the output.
                const std::int64_t r = p + 2 + K + ahead <= last ? p + 2 + K + ahead : last;
                prefetchGroup<S, NV, false>(src[0][0] + r * srcStride);
                const std::int64_t j = p - offset + ahead;
                if (j >= 0 && j < outCount)
                    emit.prefetch(j);
                step(p, BoolConst<false>{});
            }
        }
    }
    for (; p < innerEnd; ++p)
        step(p, BoolConst<false>{});
    for (; p < end; ++p)
        step(p, BoolConst<true>{});
}

// Lines first .. first + take - 1 as NV vectors; lanes past the last line repeat it (their
// results are not stored).
template <int NV> struct Group {
    const std::uint8_t *src[NV][kPixels];
    const std::uint8_t *unblurred[NV][kPixels];
    std::uint8_t *dst[NV][kPixels];
    int valid[NV];

    Group(const GaussianLinesArgs &a, int first, int take) {
        for (int k = 0; k < NV; ++k) {
            const int v = take - k * kPixels;
            valid[k] = v < 0 ? 0 : (v > kPixels ? kPixels : v);
            for (int j = 0; j < kPixels; ++j) {
                int n = k * kPixels + j;
                n = first + (n < take ? n : take - 1);
                src[k][j] = a.src[n];
                unblurred[k][j] = a.unblurred ? a.unblurred[n] : nullptr;
                dst[k][j] = a.dst[n];
            }
        }
    }
};

// Whether every vector's lanes are whole pixels side by side in every image the group reads
// or writes, so that one load or store moves a vector.
template <int NV> bool packedGroup(const Group<NV> &g, const GaussianLinesArgs &a) {
    auto bytes = [](GaussianSample t) { return t == GaussianSample::F32 ? 16 : (t == GaussianSample::U8 ? 4 : 8); };
    const GaussianSample dstType = a.unblurred ? GaussianSample::F32 : a.dstType;
    for (int k = 0; k < NV; ++k) {
        if (g.valid[k] != kPixels)
            return false;
        for (int j = 1; j < kPixels; ++j) {
            if (g.src[k][j] != g.src[k][0] + j * bytes(a.srcType) || g.dst[k][j] != g.dst[k][0] + j * bytes(dstType))
                return false;
            if (a.unblurred && g.unblurred[k][j] != g.unblurred[k][0] + j * bytes(a.unblurredType))
                return false;
        }
    }
    return true;
}

template <int NV, bool Packed> void runGroupAs(const GaussianLinesArgs &a, const Group<NV> &g) {
    if (!a.unblurred) {
        // Between sample types the value moves from the source's white level to the output's
        // (a factor of exactly 1 within one type).
        const float factor = whiteOf(a.dstType) / whiteOf(a.srcType);
        withGaussianSample(a.srcType, [&](auto s) {
            withGaussianSample(a.dstType, [&](auto d) {
                BlurEmit<decltype(d)::value, NV, decltype(s)::value != decltype(d)::value, Packed> emit;
                for (int k = 0; k < NV; ++k) {
                    for (int j = 0; j < kPixels; ++j)
                        emit.dst[k][j] = g.dst[k][j];
                    emit.valid[k] = g.valid[k];
                }
                emit.stride = a.dstStride;
                emit.factor = splatV(factor);
                runLines<decltype(s)::value, NV, Packed>(g.src, a.count, a.srcStride, a.outCount, a.offset, a.taps,
                                                         emit);
            });
        });
    } else {
        const float scale = hiPassScale(a.unblurredType);
        // The blur in the unblurred image's units (exactly 1 within one type).
        const float ratio = whiteOf(a.unblurredType) / whiteOf(a.srcType);
        withGaussianSample(a.srcType, [&](auto s) {
            withGaussianSample(a.unblurredType, [&](auto u) {
                HiPassEmit<decltype(u)::value, NV, Packed> emit;
                for (int k = 0; k < NV; ++k) {
                    for (int j = 0; j < kPixels; ++j) {
                        emit.dst[k][j] = g.dst[k][j];
                        emit.unblurred[k][j] = g.unblurred[k][j];
                    }
                    emit.valid[k] = g.valid[k];
                }
                emit.stride = a.dstStride;
                emit.unblurredStride = a.unblurredStride;
                emit.scale = splatV(scale);
                emit.ratio = splatV(ratio);
                runLines<decltype(s)::value, NV, Packed>(g.src, a.count, a.srcStride, a.outCount, a.offset, a.taps,
                                                         emit);
            });
        });
    }
}

template <int NV> void runGroup(const GaussianLinesArgs &a, int first, int take) {
    const Group<NV> g(a, first, take);
    if (kPixels > 1 && packedGroup(g, a))
        runGroupAs<NV, true>(a, g);
    else
        runGroupAs<NV, false>(a, g);
}

// Lines side by side (the columns of one image) run sixteen lanes' worth of lines in four
// vectors, which keeps four recurrences in flight. Lines apart (rows) run four at a time on
// every build: each row is a stream of reads and writes, and sixteen rows whose starts lie a
// multiple of 4 KiB apart compete for the same few sets of the first-level cache.
constexpr int kVectors = 4;
constexpr int kRowVectors = kPixels >= 4 ? 1 : 4 / kPixels;

bool sideBySide(const GaussianLinesArgs &a) {
    const std::int64_t bytes = a.srcType == GaussianSample::F32 ? 16 : (a.srcType == GaussianSample::U8 ? 4 : 8);
    for (int n = 1; n < a.lines; ++n)
        if (a.src[n] != a.src[n - 1] + bytes)
            return false;
    return true;
}

template <int NV> int runGroupOf(const GaussianLinesArgs &a, int first, int left) {
    const int take = left < NV * kPixels ? left : NV * kPixels;
    runGroup<NV>(a, first, take);
    return take;
}

} // namespace

bool gaussianLines4Entry(const GaussianLinesArgs &a) {
    noteTierRan(kTierIndex);
    if (a.count <= 0 || a.outCount <= 0 || a.lines <= 0)
        return true;
    const bool columns = kPixels > 1 && sideBySide(a);
    for (int first = 0; first < a.lines;) {
        const int left = a.lines - first;
        // A handful of lines runs as one vector; more fill the group (lanes past the last line
        // repeat it).
        if (left <= kPixels)
            first += runGroupOf<1>(a, first, left);
        else if (columns)
            first += runGroupOf<kVectors>(a, first, left);
        else
            first += runGroupOf<kRowVectors>(a, first, left);
    }
    return true;
}

} // namespace Vek::Kernels::VEK_TIER_NS
