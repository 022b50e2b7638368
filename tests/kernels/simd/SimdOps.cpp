/*
 * Runs one vector operation, chosen by a SimdOp value, over plain float arrays so that single
 * lanes can be inspected. runSimdOp walks blocks of 16 floats: the store ops convert a whole block
 * to samples, and ops without a case of their own go to apply four lanes at a time. runWideSimdOp
 * picks a vector type by lane count and leaves the work to runOnLanes. Neither loop handles a
 * partial block, so counts must be multiples of the width: runSimdOp with a count of 20 would
 * touch 32 floats.
 */
#include "kernels/simd/SimdOps.h"

#include "kernels/common/Simd.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

// Copies the mask's bits unchanged rather than converting them, so a lane of the result is a bit
// pattern and not a meaningful number.
F4 maskBits(M4 m) {
    F4 r;
    std::memcpy(&r, &m, sizeof r);
    return r;
}

F4 apply(SimdOp op, F4 a, F4 b, F4 c) {
    const F4 zero = splat(0.0f);
    switch (op) {
    case SimdOp::Add:
        return add(a, b);
    case SimdOp::Sub:
        return sub(a, b);
    case SimdOp::Mul:
        return mul(a, b);
    case SimdOp::Div:
        return div(a, b);
    case SimdOp::Fmadd:
        return fmadd(a, b, c);
    case SimdOp::Fnmadd:
        return fnmadd(a, b, c);
    case SimdOp::Min:
        return min(a, b);
    case SimdOp::Max:
        return max(a, b);
    case SimdOp::Abs:
        return abs(a);
    case SimdOp::Neg:
        return neg(a);
    case SimdOp::Exp:
        return exp(a);
    // Without AVX-512 the 16-lane op ends up here and runs as four-lane calls; with it, runSimdOp
    // handles FastExp16 before apply is reached.
    case SimdOp::FastExp:
    case SimdOp::FastExp16:
        return fastExp(a);
    case SimdOp::CmpEq:
        return maskBits(cmpEq(a, b));
    case SimdOp::CmpNe:
        return maskBits(cmpNe(a, b));
    case SimdOp::CmpLt:
        return maskBits(cmpLt(a, b));
    case SimdOp::CmpLe:
        return maskBits(cmpLe(a, b));
    case SimdOp::CmpGt:
        return maskBits(cmpGt(a, b));
    case SimdOp::CmpGe:
        return maskBits(cmpGe(a, b));
    case SimdOp::IsNan:
        return maskBits(isNan(a));
    // The arrays carry no masks, so the mask is made from c: lanes where c >= 0 select a.
    case SimdOp::Select:
        return select(cmpGe(c, zero), a, b);
    case SimdOp::MaskAnd:
        return maskBits(maskAnd(cmpLt(a, b), cmpLt(b, c)));
    case SimdOp::MaskOr:
        return maskBits(maskOr(cmpLt(a, b), isNan(c)));
    case SimdOp::MaskNot:
        return maskBits(maskNot(cmpLt(a, b)));
    default:
        return zero;
    }
}

// Stores 16 floats as samples and reads them back as floats, so out[i] is what a[i] became. K
// selects the conversion, while Sample only sets the width and type used for reading back.
template <SampleKind K, class Sample> void storeGroupOf(const float *a, float white, float *out) {
    F4 pos[4];
    for (int m = 0; m < 4; ++m) {
        // storePositions takes position-major lanes: pos[m] lane k is sample m of pixel k.
        float lanes[4] = {a[m], a[4 + m], a[8 + m], a[12 + m]};
        // For m = 1 the lanes are a[1], a[5], a[9] and a[13]: the second sample of each of the
        // four pixels.
        pos[m] = loadF4(lanes);
    }
    std::uint8_t bytes[16 * sizeof(Sample)];
    storePositions<K>(bytes, pos, white);
    for (int i = 0; i < 16; ++i) {
        Sample s;
        // The byte buffer is not aligned for Sample, so each one is copied out instead of read
        // through a cast pointer.
        std::memcpy(&s, bytes + i * sizeof(Sample), sizeof(Sample));
        out[i] = float(s);
    }
}


#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
// The unnamed first parameter only selects the overload by vector type.
inline F8 loadLanes(F8, const float *p) {
    return F8{_mm256_loadu_ps(p)};
}
inline void storeLanes(float *p, F8 v) {
    _mm256_storeu_ps(p, v.v);
}
inline void storeLanes(float *p, M8 m) {
    _mm256_storeu_ps(p, m.v);
}
#endif
#if defined(VEK_TIER_AVX512)
inline F16 loadLanes(F16, const float *p) {
    return F16{_mm512_loadu_ps(p)};
}
inline void storeLanes(float *p, F16 v) {
    _mm512_storeu_ps(p, v.v);
}
// A 16-lane mask holds one bit per lane, so each bit is first widened to 32 equal bits to give
// every lane a float-sized slot.
inline void storeLanes(float *p, M16 m) {
    _mm512_storeu_ps(p, _mm512_castsi512_ps(_mm512_movm_epi32(m.m)));
}
#endif

// Returns false at the first group for an op without a case, before anything is written. With a
// count of 0 the loop never runs and the answer is true for any op.
template <class V> bool runOnLanes(SimdOp op, const float *a, const float *b, const float *c, float *out, int count) {
    constexpr int n = int(sizeof(V) / sizeof(float));
    for (int i = 0; i < count; i += n) {
        const V x = loadLanes(V{}, a + i), y = loadLanes(V{}, b + i), z = loadLanes(V{}, c + i);
        switch (op) {
        case SimdOp::Add:
            storeLanes(out + i, add(x, y));
            break;
        case SimdOp::Sub:
            storeLanes(out + i, sub(x, y));
            break;
        case SimdOp::Mul:
            storeLanes(out + i, mul(x, y));
            break;
        case SimdOp::Div:
            storeLanes(out + i, div(x, y));
            break;
        case SimdOp::Fmadd:
            storeLanes(out + i, fmadd(x, y, z));
            break;
        case SimdOp::Fnmadd:
            storeLanes(out + i, fnmadd(x, y, z));
            break;
        case SimdOp::Min:
            storeLanes(out + i, min(x, y));
            break;
        case SimdOp::Max:
            storeLanes(out + i, max(x, y));
            break;
        case SimdOp::Abs:
            storeLanes(out + i, abs(x));
            break;
        case SimdOp::Neg:
            storeLanes(out + i, neg(x));
            break;
        case SimdOp::CmpGt:
            storeLanes(out + i, cmpGt(x, y));
            break;
        default:
            return false;
        }
    }
    return true;
}
} // namespace

void runSimdOp(SimdOp op, const float *a, const float *b, const float *c, float *out, int count) {
    for (int i = 0; i < count; i += 16) {
        switch (op) {
#if defined(VEK_TIER_AVX512)
        case SimdOp::FastExp16:
            _mm512_storeu_ps(out + i, fastExp(F16{_mm512_loadu_ps(a + i)}).v);
            break;
#endif
        case SimdOp::StoreU8:
            storeGroupOf<SampleKind::U8, std::uint8_t>(a + i, 255.0f, out + i);
            break;
        case SimdOp::StoreU16W65535:
            storeGroupOf<SampleKind::U16, std::uint16_t>(a + i, 65535.0f, out + i);
            break;
        case SimdOp::StoreU16W32768:
            storeGroupOf<SampleKind::U16, std::uint16_t>(a + i, 32768.0f, out + i);
            break;
        case SimdOp::StoreS16W16384:
            storeGroupOf<SampleKind::S16, std::uint16_t>(a + i, 16384.0f, out + i);
            break;
        default:
            // All three operands are loaded whatever the op uses, so b and c must be readable for
            // the full block even for Abs or Neg.
            for (int j = i; j < i + 16; j += 4)
                storeF4(out + j, apply(op, loadF4(a + j), loadF4(b + j), loadF4(c + j)));
        }
    }
}

// False means that this tier has no vector of that width or that the op is not covered; out is
// then left untouched. An AVX-512 build accepts both 16 and 8 lanes.
bool runWideSimdOp(SimdOp op, int lanes, const float *a, const float *b, const float *c, float *out, int count) {
#if defined(VEK_TIER_AVX512)
    if (lanes == 16)
        return runOnLanes<F16>(op, a, b, c, out, count);
#endif
#if defined(VEK_TIER_AVX2) || defined(VEK_TIER_AVX512)
    if (lanes == 8)
        return runOnLanes<F8>(op, a, b, c, out, count);
#endif
    (void)op, (void)lanes, (void)a, (void)b, (void)c, (void)out, (void)count;
    return false;
}

} // namespace Vek::Kernels::VEK_TIER_NS
