#include "kernels/simd/SimdOps.h"

#include "kernels/common/Simd.h"

namespace Vek::Kernels::VEK_TIER_NS {

namespace {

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

template <SampleKind K, class Sample> void storeGroupOf(const float *a, float white, float *out) {
    F4 pos[4];
    for (int m = 0; m < 4; ++m) {
        // storePositions takes position-major lanes: pos[m] lane k is sample m of pixel k.
        float lanes[4] = {a[m], a[4 + m], a[8 + m], a[12 + m]};
        pos[m] = loadF4(lanes);
    }
    std::uint8_t bytes[16 * sizeof(Sample)];
    storePositions<K>(bytes, pos, white);
    for (int i = 0; i < 16; ++i) {
        Sample s;
        std::memcpy(&s, bytes + i * sizeof(Sample), sizeof(Sample));
        out[i] = float(s);
    }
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
            for (int j = i; j < i + 16; j += 4)
                storeF4(out + j, apply(op, loadF4(a + j), loadF4(b + j), loadF4(c + j)));
        }
    }
}

} // namespace Vek::Kernels::VEK_TIER_NS
