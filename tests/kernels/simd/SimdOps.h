#pragma once

#include "kernels/common/Tiers.h"

// Every operation of the per-tier vector layer, callable one tier at a time from tests.
namespace Vek::Kernels {

enum class SimdOp : int {
    Add,
    Sub,
    Mul,
    Div,
    Fmadd,
    Fnmadd, // -(a * b) + c, one rounding
    Min,
    Max,
    Abs,
    Neg,
    Exp,
    FastExp,
    FastExp16, // fastExp on sixteen lanes at once where the tier has them (AVX-512)
    CmpEq,
    CmpNe,
    CmpLt,
    CmpLe,
    CmpGt,
    CmpGe,
    IsNan,
    Select,  // select(cmpGe(c, 0), a, b)
    MaskAnd, // cmpLt(a, b) & cmpLt(b, c)
    MaskOr,  // cmpLt(a, b) | isNan(c)
    MaskNot, // !cmpLt(a, b)
    // The pixel stores' quantizer on a group of four pixels: a[i] is sample i in memory
    // order, as float; out[i] the stored integer sample, as float.
    StoreU8,
    StoreU16W65535,
    StoreU16W32768,
    StoreS16W16384,
};
inline constexpr int kSimdOpCount = int(SimdOp::StoreS16W16384) + 1;

// out[i] = op(a[i], b[i], c[i]) for i < count (a multiple of 16); comparisons write their
// mask bits into out.
// The same, `lanes` at a time in the wider lane types of the bodies written once over any
// width: eight (F8, AVX2 and AVX-512) or sixteen (F16, AVX-512). Only the arithmetic those
// types have (add to neg, and cmpGt); answers false where the tier has no such type or the
// type no such operation, and then writes nothing.
#define VEK_SIMD_OPS_DECLS(tier)                                                                                       \
    namespace tier {                                                                                                   \
    void runSimdOp(SimdOp op, const float *a, const float *b, const float *c, float *out, int count);                  \
    bool runWideSimdOp(SimdOp op, int lanes, const float *a, const float *b, const float *c, float *out, int count);   \
    }
VEK_FOR_EACH_TIER(VEK_SIMD_OPS_DECLS)
#undef VEK_SIMD_OPS_DECLS

} // namespace Vek::Kernels
