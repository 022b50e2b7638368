// The temporal-average kernels: worked values on every tier (each proves the weight pairing,
// the accumulation order or the rounding of one family), fused and separate rounding, signed
// zeros, in-place rendering, images exactly their bounds wide, the seven-image band clip and
// the chain dispatcher's refusals, and the chains' named routines against the dispatcher.

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "kernels/KernelFamilies.h"
#include "kernels/harness/GuardedImage.h"
#include "kernels/harness/NamedRoutines.h"
#include "kernels/harness/TierScope.h"
#include "kernels/pixel/BandClip.h"
#include "kernels/temporal/TemporalAverageFamilies.h"
#include "kernels/temporal_chain/TemporalChain.h"

namespace Vek::Test {
namespace {

using IP::FormatSuffix;
using IP::Rect;

// Infinities serve both as inputs and as expected values: an infinite sample times a zero factor
// must give NaN, and a reciprocal that overflows must give infinity.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Expected NaNs have to go through sameFloat, since a NaN never equals itself under ==.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Pixel = std::vector<std::uint8_t>;

// Each int is cut to its low byte. The pixel has as many bytes as there are values, and
// WorkedValuesOnEveryTier takes the image's pixel size from that length, so an 8-bit pixel needs
// exactly four values.
Pixel u8(std::initializer_list<int> v) {
    Pixel b;
    for (int x : v)
        b.push_back(std::uint8_t(x));
    return b;
}
// Serves the signed and the unsigned 16-bit formats alike: the conversion keeps the low 16 bits,
// so -16384 is stored as 0xC000 and 65535 as 0xFFFF. The buffer holds four samples; a fifth value
// would be written past its end, and omitted ones stay zero.
Pixel s16(std::initializer_list<int> v) {
    Pixel b(8);
    int i = 0;
    for (int x : v) {
        const std::uint16_t s = std::uint16_t(x);
        std::memcpy(b.data() + 2 * i++, &s, 2);
    }
    return b;
}
// Copies 16 bytes whatever the list's length, so it must be given four floats; a shorter list
// would be read past its end.
Pixel f32(std::initializer_list<float> v) {
    Pixel b(16);
    std::memcpy(b.data(), std::data(v), 16);
    return b;
}
// Builds a float from its bit pattern, for expected values where the last bit matters, such as
// 0x3E39CCE1 on a fusing tier against 0x3E39CCE2 on the others.
float bits(std::uint32_t b) {
    return std::bit_cast<float>(b);
}
// Half the gap between 1 and the next float. Added to 1 it is a tie that rounds back to 1, so
// small terms added one by one vanish, while two of them summed first make 2^-23 and would lift 1
// to the next float. The summation-order vectors rest on this.
constexpr float k2m24 = 0x1p-24f;
const float kByte = std::bit_cast<float>(0x3B808081u); // the 8-bit scale, fl(1/255)
// The alpha of byte 128 times a weight of 0.5, computed in the model's order: decode first, then
// weigh. It is the factor t of the "multaddmask mask zero" vector.
const float kByte128Half = 128 * kByte * 0.5f;

// One worked case: the same pixel is written all over each input image, so every output pixel has
// the same expected value. The length of each input pixel must fit the family's input format for
// `format`, because the images are laid out from it.
struct Vector {
    const char *what;
    const KernelFamily *family;
    FormatSuffix format;
    std::vector<Pixel> inputs; // one pixel per input, memory order
    // Handed to the family's run unchanged. For chains, entry 0 weighs the last weighted input and
    // the following entries go backwards from there; the masked adds read entry 0 alone, and
    // subtract and unmultiply read none.
    std::vector<float> params;
    Pixel fused;    // the output pixel on tiers that fuse a multiply-add, memory order
    Pixel separate; // on SSE2/SSE4.1; empty: the same as fused; "-" (one byte 0xFF): not stated
    // Bit m selects float m: 0x1 compares just the first and 0x8 just the last. Positions left out
    // hold placeholder zeros in the expected pixel, not real results. Integer outputs ignore the
    // mask and compare whole pixels.
    unsigned check = 0xF; // memory positions compared (float outputs)
};

// One byte long, so it can't be mistaken for a real pixel, which has at least four, nor for the
// empty pixel that means "same as fused".
const Pixel kUnstated{0xFF};

// The family is a function-local static, so the pointers kept in Vector stay valid for the whole
// run. A count without a plain chain falls through to the five-input family; the input-count
// assertion in WorkedValuesOnEveryTier then reports the mismatch.
const KernelFamily &chain(int n) {
    return temporalChainFamily(n, false);
}
// Here n counts the running sum too, so tail(3) has two weighted inputs. Counts outside 3 to 6
// fall through to the six-input family.
const KernelFamily &tail(int n) {
    return temporalChainFamily(n, true);
}

// The "picks" vectors prove the pairing. With weights {1, 0}, chain2 takes t = 0.5 * 1 from in1
// and gives 0.2 * 0.5 = 0.1 in the first float; the opposite pairing would give in0's 0.5 * 0.5 =
// 0.25. The "above white" vectors prove that nothing is clamped: 65535 / 32768 is just under 2,
// and its square, about 3.9999, plus nothing else comes out whole.
std::vector<Vector> twoAndThreeInputChainVectors() {
    // Numbered from 1 while the weights count from 0: w1 is entry 0 and weighs the last input.
    // None of the three is exact in binary, which lets fused and separate rounding differ in the
    // "fused step" vectors.
    const float w1 = 0.1f, w2 = 0.2f, w3 = 0.3f;
    // "chain2 infinity times zero" forbids skipping a transparent input: in0 has alpha 0, and
    // infinity * 0 is NaN, which has to reach the sum. In "chain3 alpha order" the sum starts at 1
    // and adds 2^-24 twice, staying at 1; starting from in0 would give 1 + 2^-23.
    return {
        // Two- and three-input chains: w0 weighs the last input.
        {"chain2 w0 picks in1", &chain(2), FormatSuffix::F32R0, {f32({0.5f, 0.25f, 1, 0.5f}), f32({0.2f, 0.4f, 0.8f, 0.5f})},
         {1, 0}, f32({0.100000001f, 0.200000003f, 0.400000006f, 0.5f})},
        {"chain2 w1 picks in0", &chain(2), FormatSuffix::F32R0, {f32({0.5f, 0.25f, 1, 0.5f}), f32({0.2f, 0.4f, 0.8f, 0.5f})},
         {0, 1}, f32({0.25f, 0.125f, 0.5f, 0.5f})},
        {"chain2 alpha first", &chain(2), FormatSuffix::U8R1, {u8({255, 255, 128, 0}), u8({128, 64, 0, 255})}, {0.25f, 0.5f},
         f32({0.625490189f, 0.531495571f, 0.250980407f, 0.125490203f})},
        {"chain2 fused step", &chain(2), FormatSuffix::U8R0, {u8({109, 19, 44, 222}), u8({214, 35, 123, 46})}, {w1, w2},
         f32({0.0895655677f, 0, 0, 0}), f32({0.0895655751f, 0, 0, 0}), 0x1},
        {"chain2 signed", &chain(2), FormatSuffix::S16W16384R0, {s16({-16384, 0, 16384, 16384}), s16({16384, 16384, 16384, 16384})},
         {1, 1}, f32({0, 1, 2, 2})},
        {"chain2 above white", &chain(2), FormatSuffix::U16W32768R1, {s16({65535, 65535, 32768, 0}), s16({32768, 0, 0, 0})},
         {1, 1}, f32({2.99996948f, 3.99987793f, 1.99996948f, 0})},
        {"chain2 infinity times zero", &chain(2), FormatSuffix::F32R0, {f32({kInf, 0.5f, 0.5f, 0}), f32({0.25f, 0.25f, 0.25f, 1})},
         {0.5f, 0.5f}, f32({kNaN, 0.125f, 0.125f, 0.5f})},
        {"chain3 w0 picks in2", &chain(3), FormatSuffix::F32R0,
         {f32({0.5f, 0.25f, 1, 0.5f}), f32({1, 1, 1, 1}), f32({0.2f, 0.4f, 0.8f, 0.5f})}, {1, 0, 0},
         f32({0.100000001f, 0.200000003f, 0.400000006f, 0.5f})},
        {"chain3 w2 picks in0", &chain(3), FormatSuffix::F32R0,
         {f32({0.5f, 0.25f, 1, 0.5f}), f32({1, 1, 1, 1}), f32({0.2f, 0.4f, 0.8f, 0.5f})}, {0, 0, 1},
         f32({0.25f, 0.125f, 0.5f, 0.5f})},
        {"chain3 alpha first", &chain(3), FormatSuffix::U8R1,
         {u8({255, 255, 128, 0}), u8({128, 64, 0, 255}), u8({0, 255, 255, 255})}, {0.25f, 0.5f, 0.25f},
         f32({0.500980377f, 0.312991172f, 0.125490203f, 0.250980407f})},
        {"chain3 fused steps", &chain(3), FormatSuffix::U8R0,
         {u8({52, 127, 6, 110}), u8({208, 143, 93, 199}), u8({81, 36, 71, 227})}, {w1, w2, w3},
         f32({0.181977734f, 0, 0, 0}), f32({0.181977719f, 0, 0, 0}), 0x1},
        {"chain3 alpha order", &chain(3), FormatSuffix::F32R0, {f32({0, 0, 0, k2m24}), f32({0, 0, 0, k2m24}), f32({0, 0, 0, 1})},
         {1, 1, 1}, f32({0, 0, 0, 1})},
        {"chain3 signed", &chain(3), FormatSuffix::S16W16384R0,
         {s16({-16384, 0, 16384, 16384}), s16({0, 0, 0, 0}), s16({16384, 16384, 16384, 16384})}, {1, 1, 1}, f32({0, 1, 2, 2})},
        {"chain3 above white", &chain(3), FormatSuffix::U16W32768R1,
         {s16({65535, 65535, 32768, 0}), s16({32768, 0, 0, 0}), s16({32768, 32768, 0, 65535})}, {1, 1, 1},
         f32({3.99996948f, 4.99987793f, 1.99996948f, 1.99996948f})},
    };
}

// "chain4 w0 picks the last input" and "chain5 w4 picks in0" put the same pixel at opposite ends
// of the chain and so expect the same bits; each fails if its weights are applied front to back.
// The fused-step vectors state both roundings, which differ in the last bit of some colours.
std::vector<Vector> fourAndFiveInputChainVectors() {
    // The float nearest to 0.2, given by its bits. Five of these weights over opaque inputs must
    // bring alpha to exactly 1.
    const float fifth = bits(0x3E4CCCCD);
    // In "chain4 order of summation" every sample is 1 and the weights are {1, 0, 2^-24, 2^-24}.
    // Starting from the last input, the sum is 1, then 1 + 0, and then two additions that each
    // round back to 1. Walking the inputs the other way would collect 2^-23 first and end above 1.
    return {
        // Four- and five-input chains.
        {"chain4 w0 picks the last input", &chain(4), FormatSuffix::U8R0,
         {u8({1, 2, 3, 4}), u8({9, 8, 7, 6}), u8({200, 100, 50, 25}), u8({51, 102, 204, 128})}, {1, 0, 0, 0},
         f32({bits(0x3DCD9A69), bits(0x3E4D9A69), bits(0x3ECD9A69), bits(0x3F008081)})},
        {"chain5 w4 picks in0", &chain(5), FormatSuffix::U8R0,
         {u8({51, 102, 204, 128}), u8({9, 8, 7, 6}), u8({200, 100, 50, 25}), u8({1, 2, 3, 4}), u8({5, 6, 7, 8})},
         {0, 0, 0, 0, 1}, f32({bits(0x3DCD9A69), bits(0x3E4D9A69), bits(0x3ECD9A69), bits(0x3F008081)})},
        {"chain4 opaque equal inputs", &chain(4), FormatSuffix::U8R0,
         {u8({51, 102, 204, 255}), u8({51, 102, 204, 255}), u8({51, 102, 204, 255}), u8({51, 102, 204, 255})},
         {0.25f, 0.25f, 0.25f, 0.25f}, f32({bits(0x3E4CCCCE), bits(0x3ECCCCCE), bits(0x3F4CCCCE), bits(0x3F800000)}),
         kUnstated},
        {"chain5 opaque equal inputs", &chain(5), FormatSuffix::U8R0,
         {u8({51, 102, 204, 255}), u8({51, 102, 204, 255}), u8({51, 102, 204, 255}), u8({51, 102, 204, 255}),
          u8({51, 102, 204, 255})},
         {fifth, fifth, fifth, fifth, fifth},
         f32({bits(0x3E4CCCCE), bits(0x3ECCCCCE), bits(0x3F4CCCCE), bits(0x3F800000)}), kUnstated},
        {"chain4 order of summation", &chain(4), FormatSuffix::F32R0,
         {f32({1, 1, 1, 1}), f32({1, 1, 1, 1}), f32({1, 1, 1, 1}), f32({1, 1, 1, 1})}, {1, 0, k2m24, k2m24},
         f32({1, 1, 1, 1})},
        {"chain5 order of summation", &chain(5), FormatSuffix::F32R0,
         {f32({1, 1, 1, 1}), f32({1, 1, 1, 1}), f32({1, 1, 1, 1}), f32({1, 1, 1, 1}), f32({1, 1, 1, 1})},
         {1, k2m24, k2m24, k2m24, k2m24}, f32({0, 0, 0, 1}), {}, 0x8},
        {"chain4 fused steps", &chain(4), FormatSuffix::U8R0,
         {u8({136, 117, 52, 162}), u8({15, 11, 13, 4}), u8({195, 110, 216, 14}), u8({113, 224, 253, 119})},
         {0.25f, 0.25f, 0.25f, 0.25f},
         f32({bits(0x3E16A9BE), bits(0x3E39CCE1), bits(0x3E23CDF9), bits(0x3E961616)}),
         f32({bits(0x3E16A9BE), bits(0x3E39CCE2), bits(0x3E23CDFA), bits(0x3E961616)})},
        {"chain5 fused steps and order", &chain(5), FormatSuffix::U8R0,
         {u8({75, 142, 124, 61}), u8({160, 202, 134, 109}), u8({191, 199, 158, 2}), u8({149, 221, 230, 214}),
          u8({248, 53, 242, 242})},
         {fifth, fifth, fifth, fifth, fifth},
         f32({bits(0x3EB3FEE5), bits(0x3E8F9DE0), bits(0x3ECD2581), bits(0x3EFC2F63)}),
         f32({bits(0x3EB3FEE5), bits(0x3E8F9DE1), bits(0x3ECD2580), bits(0x3EFC2F63)})},
    };
}

// "tail3 worked pixel" shows the shape: in1 is weighed by 0.5, in0 by 0.25, and both are added to
// the running sum {0.25, 0.5, 0.125, 1}. The first float becomes 0.25 + 0.5 = 0.75, the third
// 0.125 + 0.25 = 0.375, and alpha 1 + 0.5 + 0.25 = 1.75. The sum itself takes no weight.
std::vector<Vector> tailChainVectors() {
    // In "tail5 w0 and w3 swapped" the first float is 0.8125 with either weight order; the second
    // tells them apart, 1.25 here against 0.8125. In "tail6 fused step" the product (1 + 2^-12)^2
    // is 1 + 2^-11 + 2^-24: fused, the last term survives the sum with -(1 + 2^-11), while a
    // separately rounded product loses it and leaves 0.
    return {
        // Tail chains: the running sum last, unweighted.
        {"tail3 worked pixel", &tail(3), FormatSuffix::U8R0,
         {u8({0, 0, 255, 255}), u8({255, 0, 0, 255}), f32({0.25f, 0.5f, 0.125f, 1})}, {0.5f, 0.25f},
         f32({0.75f, 0.5f, 0.375f, 1.75f})},
        {"tail3 alpha first", &tail(3), FormatSuffix::U8R1,
         {u8({255, 0, 0, 255}), u8({255, 255, 0, 0}), f32({1, 0.25f, 0.5f, 0.125f})}, {0.5f, 0.25f},
         f32({1.75f, 0.75f, 0.5f, 0.375f})},
        {"tail4 worked pixel", &tail(4), FormatSuffix::U8R0,
         {u8({0, 0, 255, 255}), u8({0, 255, 0, 255}), u8({255, 0, 0, 255}), f32({0.25f, 0.5f, 0.125f, 1})},
         {0.5f, 0.25f, 0.125f}, f32({0.75f, 0.75f, 0.25f, 1.875f})},
        {"tail4 alpha first", &tail(4), FormatSuffix::U8R1,
         {u8({255, 0, 0, 255}), u8({255, 0, 255, 0}), u8({255, 255, 0, 0}), f32({1, 0.25f, 0.5f, 0.125f})},
         {0.5f, 0.25f, 0.125f}, f32({1.875f, 0.75f, 0.75f, 0.25f})},
        {"tail4 weights swapped", &tail(4), FormatSuffix::U8R0,
         {u8({0, 0, 255, 255}), u8({0, 255, 0, 255}), u8({255, 0, 0, 255}), f32({0.25f, 0.5f, 0.125f, 1})},
         {0.125f, 0.25f, 0.5f}, f32({0.375f, 0.75f, 0.625f, 1.875f})},
        {"tail4 order of accumulation", &tail(4), FormatSuffix::F32R0,
         {f32({1, 0, 0, 1}), f32({1, 0, 0, 1}), f32({1, 0, 0, 1}), f32({0, 0, 0, 0})}, {1, k2m24, k2m24},
         f32({1, 0, 0, 1})},
        {"tail5 worked pixel", &tail(5), FormatSuffix::U8R0,
         {u8({255, 255, 255, 255}), u8({0, 0, 255, 255}), u8({0, 255, 0, 255}), u8({255, 0, 0, 255}),
          f32({0.25f, 0.5f, 0.125f, 1})},
         {0.5f, 0.25f, 0.125f, 0.0625f}, f32({0.8125f, 0.8125f, 0.3125f, 1.9375f})},
        {"tail5 alpha first", &tail(5), FormatSuffix::U8R1,
         {u8({255, 255, 255, 255}), u8({255, 0, 0, 255}), u8({255, 0, 255, 0}), u8({255, 255, 0, 0}),
          f32({1, 0.25f, 0.5f, 0.125f})},
         {0.5f, 0.25f, 0.125f, 0.0625f}, f32({1.9375f, 0.8125f, 0.8125f, 0.3125f})},
        {"tail5 w0 and w3 swapped", &tail(5), FormatSuffix::U8R0,
         {u8({255, 255, 255, 255}), u8({0, 0, 255, 255}), u8({0, 255, 0, 255}), u8({255, 0, 0, 255}),
          f32({0.25f, 0.5f, 0.125f, 1})},
         {0.0625f, 0.25f, 0.125f, 0.5f}, f32({0.8125f, 1.25f, 0.75f, 1.9375f})},
        {"tail5 order of accumulation", &tail(5), FormatSuffix::U8R0,
         {u8({0, 0, 0, 255}), u8({0, 0, 0, 255}), u8({0, 0, 0, 255}), u8({0, 0, 0, 255}), f32({0, 0, 0, 1})},
         {k2m24, k2m24, k2m24, k2m24}, f32({0, 0, 0, 1})},
        {"tail6 w4 weighs in0", &tail(6), FormatSuffix::U8R0,
         {u8({255, 0, 0, 255}), u8({10, 20, 30, 0}), u8({10, 20, 30, 0}), u8({10, 20, 30, 0}), u8({10, 20, 30, 0}),
          f32({0.25f, 0, 0, 0.5f})},
         {0, 0, 0, 0, 0.5f}, f32({0.75f, 0, 0, 1})},
        {"tail6 w0 weighs in4", &tail(6), FormatSuffix::U8R0,
         {u8({255, 0, 0, 255}), u8({10, 20, 30, 0}), u8({10, 20, 30, 0}), u8({10, 20, 30, 0}), u8({10, 20, 30, 0}),
          f32({0.25f, 0, 0, 0.5f})},
         {0.5f, 0, 0, 0, 0}, f32({0.25f, 0, 0, 0.5f})},
        {"tail6 fused step", &tail(6), FormatSuffix::F32R0,
         {f32({0, 0, 0, 0}), f32({0, 0, 0, 0}), f32({0, 0, 0, 0}), f32({0, 0, 0, 0}),
          f32({1 + 0x1p-12f, 0, 0, 1 + 0x1p-12f}), f32({-(1 + 0x1p-11f), 0, 0, 0})},
         {1, 1, 1, 1, 1}, f32({k2m24, 0, 0, 1 + 0x1p-12f}), f32({0, 0, 0, 1 + 0x1p-12f})},
        {"tail6 order of the alpha sum", &tail(6), FormatSuffix::F32R0,
         {f32({0, 0, 0, k2m24}), f32({0, 0, 0, k2m24}), f32({0, 0, 0, k2m24}), f32({0, 0, 0, k2m24}),
          f32({0, 0, 0, k2m24}), f32({0, 0, 0, 1})},
         {1, 1, 1, 1, 1}, f32({0, 0, 0, 1})},
    };
}

std::vector<Vector> maskedAddVectors() {
    // A zero mask still multiplies the accumulator: an infinite sample under it becomes NaN, while
    // finite ones vanish. In "multaddmask mask zero" the 3s disappear, and what remains is the
    // frame colour times its weighted alpha.
    return {
        // Masked adds.
        {"addmask 8-bit mask", &temporalAddMaskFamily(), FormatSuffix::U8R0,
         {f32({0, 0, 0, 0}), f32({1, 1, 1, 1}), u8({7, 7, 7, 128})}, {0},
         f32({0.501960814f, 0.501960814f, 0.501960814f, 0.501960814f})},
        {"addmask negative float mask", &temporalAddMaskFamily(), FormatSuffix::F32R0,
         {f32({1, 1, 1, 1}), f32({0.5f, 0.5f, 0.5f, 0.5f}), f32({9, 9, 9, -0.5f})}, {0.5f},
         f32({0.25f, 0.25f, 0.25f, 0.25f})},
        {"addmask alpha unclamped", &temporalAddMaskFamily(), FormatSuffix::F32R3,
         {f32({1, 1, 1, 1}), f32({1, 1, 1, 1}), f32({1, 0, 0, 0})}, {0.5f}, f32({1.5f, 1.5f, 1.5f, 1.5f})},
        {"addmask signed mask", &temporalAddMaskFamily(), FormatSuffix::S16W16384R1,
         {f32({1, 1, 1, 1}), f32({0.25f, 0.5f, 1, 2}), s16({-32768, 0, 0, 0})}, {1},
         f32({0.5f, 0, -1, -3})},
        {"addmask infinity under a zero mask", &temporalAddMaskFamily(), FormatSuffix::U8R0,
         {f32({1, 1, 1, 1}), f32({kInf, 1, 1, 1}), u8({255, 255, 255, 0})}, {1}, f32({kNaN, 1, 1, 1})},
        {"multaddmask mask zero", &temporalMultAddMaskFamily(), FormatSuffix::U8R0,
         {u8({255, 51, 0, 128}), f32({3, 3, 3, 3}), u8({255, 255, 255, 0})}, {0.5f},
         f32({kByte128Half, 51 * kByte * kByte128Half, 0, kByte128Half})},
        {"multaddmask byte 3", &temporalMultAddMaskFamily(), FormatSuffix::U8R2,
         {u8({0, 0, 0, 0}), f32({1, 1, 1, 1}), u8({0, 0, 0, 3})}, {1},
         f32({3 * bits(0x3B808081), 3 * bits(0x3B808081), 3 * bits(0x3B808081), 3 * bits(0x3B808081)})},
        {"multaddmask alpha not fused", &temporalMultAddMaskFamily(), FormatSuffix::F32R0,
         {f32({1, 1, 1, 0.1f}), f32({1, 1, 1, 0.3f}), f32({0, 0, 0, 0.7f})}, {0.2f},
         f32({0, 0, 0, 0.3f * 0.7f + 0.1f * 0.2f}), {}, 0x8},
    };
}

// "subtract worked pixel" in numbers: t = 128/255 * 0.5 = 0.25098, so the second float is 0.25 -
// 64/255 * t = 0.18701 and the last is 1 - t = 0.74902. The output's alpha is the average's 0.5,
// unchanged.
std::vector<Vector> subtractAndUnmultVectors() {
    // The tiny-alpha vectors take the reciprocal of a denormal, which overflows to infinity: 0.5
    // gives infinity and 0 gives NaN, and an 8-bit output stores these as 255 and 0. In "unmult
    // ties to even" the scaled samples are 0.5, 1.5 and 2.5, stored as 0, 2 and 2. Alpha comes
    // from input 0, and it too is clamped to the format's range.
    return {
        // Subtract.
        {"subtract alpha first", &temporalSubtractFamily(), FormatSuffix::U8R3, {u8({255, 0, 0, 255}), f32({1, 0.5f, 0.5f, 1})},
         {}, f32({1, 0.5f, 0.5f, 0})},
        {"subtract worked pixel", &temporalSubtractFamily(), FormatSuffix::U8R1,
         {u8({128, 64, 0, 255}), f32({0.5f, 0.25f, 0.5f, 1})}, {}, f32({0.5f, 0.187008828f, 0.5f, 0.749019623f})},
        {"subtract signed", &temporalSubtractFamily(), FormatSuffix::S16W16384R0,
         {s16({8192, -8192, 16384, 16384}), f32({0.25f, 0.25f, 0.25f, 0.5f})}, {}, f32({0, 0.5f, -0.25f, 0.5f})},
        {"subtract negative alpha adds", &temporalSubtractFamily(), FormatSuffix::S16W16384R3,
         {s16({-16384, 0, 8192, 16384}), f32({1, 0.5f, 0.5f, 0.5f})}, {}, f32({1, 0.5f, 1, 1.5f})},
        {"subtract float", &temporalSubtractFamily(), FormatSuffix::F32R3,
         {f32({2, 0.25f, -0.5f, 1}), f32({0.5f, 1, 1, 1})}, {}, f32({0.5f, 0.75f, 1.5f, 0})},
        {"subtract NaN alpha", &temporalSubtractFamily(), FormatSuffix::F32R0,
         {f32({0.5f, 0.5f, 0.5f, 0.5f}), f32({1, 1, 1, kNaN})}, {}, f32({kNaN, kNaN, kNaN, kNaN})},
        // Unmultiply: 1/a only where a > 0; a reciprocal, then a product.
        {"unmult float zero alpha", &temporalUnmultFamily(), FormatSuffix::F32R0,
         {f32({9, 9, 9, kInf}), f32({0.25f, -0.5f, 3, 0})}, {}, f32({0.25f, -0.5f, 3, kInf})},
        {"unmult float negative alpha", &temporalUnmultFamily(), FormatSuffix::F32R1,
         {f32({-2, 9, 9, 9}), f32({-1, 0.25f, 0.5f, 1})}, {}, f32({-2, 0.25f, 0.5f, 1})},
        {"unmult float NaN alpha", &temporalUnmultFamily(), FormatSuffix::F32R2,
         {f32({0, 0, 0, kNaN}), f32({0.25f, 0.5f, 1, kNaN})}, {}, f32({0.25f, 0.5f, 1, kNaN})},
        {"unmult halves", &temporalUnmultFamily(), FormatSuffix::F32R3,
         {f32({0.75f, 0, 0, 0}), f32({2, 0.5f, 1, 3})}, {}, f32({0.75f, 0.25f, 0.5f, 1.5f})},
        {"unmult reciprocal then product", &temporalUnmultFamily(), FormatSuffix::F32R0,
         {f32({0, 0, 0, 1}), f32({0.3f, 0.3f, 0.3f, 0.7f})}, {}, f32({0.3f * (1.0f / 0.7f), 0.3f * (1.0f / 0.7f),
                                                               0.3f * (1.0f / 0.7f), 1})},
        {"unmult tiny alpha", &temporalUnmultFamily(), FormatSuffix::F32R0,
         {f32({0, 0, 0, 1}), f32({0.5f, -0.5f, 0, 1e-45f})}, {}, f32({kInf, -kInf, kNaN, 1})},
        {"unmult tiny alpha 8-bit", &temporalUnmultFamily(), FormatSuffix::U8R0,
         {u8({0, 0, 0, 77}), f32({0.5f, -0.5f, 0, 1e-45f})}, {}, u8({255, 0, 0, 77})},
        {"unmult above white", &temporalUnmultFamily(), FormatSuffix::U8R1,
         {u8({200, 1, 2, 3}), f32({0.5f, 0.75f, 0.25f, -0.1f})}, {}, u8({200, 255, 128, 0})},
        {"unmult 16-bit alpha clamps", &temporalUnmultFamily(), FormatSuffix::U16W32768R1,
         {s16({40000, 0, 0, 0}), f32({1, 0.5f, 0, 0})}, {}, s16({32768, 16384, 0, 0})},
        {"unmult signed alpha clamps low", &temporalUnmultFamily(), FormatSuffix::S16W16384R0,
         {s16({0, 0, 0, -5}), f32({0.5f, 0.25f, 0, 1})}, {}, s16({8192, 4096, 0, 0})},
        {"unmult signed alpha clamps high", &temporalUnmultFamily(), FormatSuffix::S16W16384R3,
         {s16({20000, 0, 0, 0}), f32({1, 0.25f, 0, 0})}, {}, s16({16384, 4096, 0, 0})},
        {"unmult ties to even", &temporalUnmultFamily(), FormatSuffix::U16W32768R1,
         {s16({32768, 0, 0, 0}), f32({1, 0x1p-16f, 1.5f * 0x1p-15f, 2.5f * 0x1p-15f})}, {}, s16({32768, 0, 2, 2})},
    };
}

// The worked vectors of every family, in the order above.
std::vector<Vector> vectors() {
    // Rebuilt on each call. The family pointers inside refer to statics, so the vectors may be
    // discarded and built again freely.
    std::vector<Vector> all;
    // The list holds the functions themselves and each is called in turn. They must share one
    // signature, or the element type of the list can't be deduced.
    for (auto part : {twoAndThreeInputChainVectors, fourAndFiveInputChainVectors, tailChainVectors, maskedAddVectors,
                      subtractAndUnmultVectors}) {
        std::vector<Vector> group = part();
        // Moves the vectors with their nested pixel buffers instead of copying them; `group` is
        // left with emptied elements and dies at the end of this step.
        all.insert(all.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    }
    return all;
}

// Every pixel of a 7 x 3 band (whole and bounded groups alike) is the vector's pixel.
TEST(TemporalAverage, WorkedValuesOnEveryTier) {
    // Seven pixels are one whole group of four and three left over, so each row takes both paths.
    const Rect band{0, 0, 7, 3};
    for (Tier tier : testedTiers())
        for (const Vector &v : vectors()) {
            const KernelFamily &family = *v.family;
            // The kernel reads as many pointers as its family has inputs, so a vector with too few
            // would send it past the end of the list. The assertion ends the test before that.
            ASSERT_EQ(int(v.inputs.size()), family.inputCount) << v.what;
            // Held by pointer, so that growing the vector moves just the pointers and leaves in
            // place the images that the refs describe.
            std::vector<std::unique_ptr<GuardedImage>> images;
            std::vector<IP::ImageRef> refs;
            for (const Pixel &pixel : v.inputs) {
                // The pixel size is the vector's own length: 4 bytes from u8, 8 from s16, 16 from
                // f32. A pixel built with the wrong helper would therefore give the kernel an
                // image laid out for another format.
                images.push_back(std::make_unique<GuardedImage>(ImageLayout{band, int(pixel.size()), 0, false, -1}));
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < 7; ++x)
                        std::memcpy(images.back()->pixel(x, y), pixel.data(), pixel.size());
                refs.push_back(images.back()->ref());
            }
            // The addresses are taken once refs has stopped growing. Taken inside the loop above,
            // they would dangle as soon as a push_back reallocated.
            std::vector<const IP::ImageRef *> inputs;
            for (const auto &r : refs)
                inputs.push_back(&r);
            // Unmultiply writes the layer format and the other families write float, so how to
            // compare depends on the family as well as on the vector's format.
            const bool floatOut = refFormat(family.outputFormat(v.format)).kind == RefFormat::Float;
            const int outBytes = refFormat(family.outputFormat(v.format)).pixelBytes;
            GuardedImage out(ImageLayout{band, outBytes, 0, false, -1});
            // A pixel the kernel leaves unwritten keeps this pattern and fails the comparison,
            // instead of matching by chance.
            out.fill(0xA5);
            Image::Progress progress;
            {
                TierScope scope(tier);
                family.run(v.format, out.ref(), inputs.data(), band, progress, v.params);
            }
            // Tested after the run, so the kernel still executes on this tier over guarded images
            // and just the comparison is dropped. Going on would pick the one-byte marker as the
            // expected pixel, and the 16-byte copy below would read past it.
            if (!tierFuses(tier) && v.separate == kUnstated)
                continue;
            // For example, "chain2 fused step" expects 0.0895655677 where the tier fuses and
            // 0.0895655751 where it rounds the product first. An empty `separate` says that both
            // ways give the same bits.
            const Pixel &expected = tierFuses(tier) || v.separate.empty() ? v.fused : v.separate;
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 7; ++x) {
                    // Integer samples have one right answer, so the stored bytes must match
                    // exactly.
                    if (!floatOut) {
                        EXPECT_EQ(Pixel(out.pixel(x, y), out.pixel(x, y) + outBytes), expected)
                            << v.what << " on " << tierName(tier);
                        continue;
                    }
                    // Copied out rather than read through a float pointer, because the pixels are
                    // plain bytes without a promised float alignment.
                    float got[4], want[4];
                    std::memcpy(got, out.pixel(x, y), 16);
                    std::memcpy(want, expected.data(), 16);
                    for (int m = 0; m < 4; ++m)
                        if (v.check & (1u << m))
                            EXPECT_TRUE(sameFloat(got[m], want[m]))
                                << v.what << " on " << tierName(tier) << " float " << m << ": " << got[m]
                                << " expected " << want[m];
                }
        }
}

// Zero alphas under negative weights give -0, as the unfused steps would (a chain that
// started its sums from +0 would give +0).
TEST(TemporalAverage, ChainsKeepNegativeZero) {
    const Rect band{0, 0, 5, 2};
    for (Tier tier : testedTiers())
        for (const KernelFamily *family : temporalAverageFamilies()) {
            // Only the chains have weights that can turn a zero alpha into -0, and they are
            // recognised by name: both "TemporalAddChain" and "TemporalAddTailChain" contain
            // "Chain".
            if (std::string(family->name).find("Chain") == std::string::npos)
                continue;
            const bool tailed = std::string(family->name).find("Tail") != std::string::npos;
            std::vector<std::unique_ptr<GuardedImage>> images;
            std::vector<IP::ImageRef> refs;
            for (int i = 0; i < family->inputCount; ++i) {
                // The running sum is a float image of 16 bytes a pixel, while the frames are 8-bit
                // with 4, so the layout and the fill both depend on this.
                const bool sum = tailed && i == family->inputCount - 1;
                images.push_back(std::make_unique<GuardedImage>(ImageLayout{band, sum ? 16 : 4, 0, false, -1}));
                for (int y = 0; y < 2; ++y)
                    for (int x = 0; x < 5; ++x) {
                        // Alpha 0 times a negative weight is -0, and a positive colour times -0 is
                        // -0 again. The running sum has to start at -0 as well, because +0 + -0 is
                        // +0 and would hide the sign being tested.
                        const Pixel p = sum ? f32({-0.0f, -0.0f, -0.0f, -0.0f}) : u8({10, 20, 30, 0});
                        std::memcpy(images.back()->pixel(x, y), p.data(), p.size());
                    }
                refs.push_back(images.back()->ref());
            }
            std::vector<const IP::ImageRef *> inputs;
            for (const auto &r : refs)
                inputs.push_back(&r);
            GuardedImage out(ImageLayout{band, 16, 0, false, -1});
            Image::Progress progress;
            {
                TierScope scope(tier);
                // Five weights cover the longest chain; a shorter one reads as many as it needs
                // from the front. All are negative, since a single positive one would add +0 and
                // lose the sign.
                family->run(FormatSuffix::U8R0, out.ref(), inputs.data(), band, progress, {-1, -2, -3, -4, -5});
            }
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 5; ++x) {
                    float got[4];
                    std::memcpy(got, out.pixel(x, y), 16);
                    // Compared as bits, because -0.0f == 0.0f is true. 0x80000000 is the sign bit
                    // alone.
                    for (int m = 0; m < 4; ++m)
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[m]), 0x80000000u)
                            << family->name << " on " << tierName(tier) << " float " << m;
                }
        }
}

// The families whose output has the float format of one of their inputs, rendered over that
// input, equal the out-of-place result on every tier and in every format.
TEST(TemporalAverage, InPlaceOverTheAccumulatorEqualsOutOfPlace) {
    // Eleven pixels wide, so each row has two whole groups and three pixels left, and it starts at
    // x = 1 rather than 0.
    const Rect band{1, 0, 12, 5};
    for (const KernelFamily *family : temporalAverageFamilies()) {
        // The float input that the output may replace: a tail chain's running sum, a masked
        // add's and subtract's average (input 1).
        const std::string name = family->name;
        // Stays -1 for the plain chains, which have no running sum, and for unmultiply, which
        // writes the layer format; both are skipped below.
        int accumulator = -1;
        if (name.find("Tail") != std::string::npos)
            accumulator = family->inputCount - 1;
        else if (name.find("Mask") != std::string::npos || name == "TemporalSubtract")
            accumulator = 1;
        if (accumulator < 0)
            continue;
        // One 8-bit, one signed 16-bit and one float format, so that the 16-byte accumulator is
        // walked beside frames of 4, 8 and 16 bytes a pixel.
        for (FormatSuffix format : {FormatSuffix::U8R0, FormatSuffix::S16W16384R3, FormatSuffix::F32R1})
            for (Tier tier : testedTiers()) {
                std::vector<std::unique_ptr<GuardedImage>> images;
                std::vector<IP::ImageRef> refs;
                for (int i = 0; i < family->inputCount; ++i) {
                    const FormatSuffix f = family->inputFormat(format, i);
                    images.push_back(
                        std::make_unique<GuardedImage>(ImageLayout{band, refFormat(f).pixelBytes, 0, i % 2 == 1, -1}));
                    // The seed depends on the input and the format but not on the tier, so the
                    // inputs differ from one another while each tier gets the same seeds.
                    fillRandom(*images.back(), f, std::uint32_t(31 * i + int(format)));
                    refs.push_back(images.back()->ref());
                }
                std::vector<const IP::ImageRef *> inputs;
                for (const auto &r : refs)
                    inputs.push_back(&r);
                // Five weights are enough for the longest chain. The masked adds take the first,
                // and subtract ignores them.
                const std::vector<float> weights = {0.75f, -1.5f, 2.0f, 0.125f, 3.0f};
                GuardedImage out(ImageLayout{band, 16, 0, false, -1});
                Image::Progress progress;
                TierScope scope(tier);
                // The separate output has to come first: the next call overwrites the accumulator,
                // and this one still needs its original content.
                family->run(format, out.ref(), inputs.data(), band, progress, weights);
                // The same image is now both the output and one of the inputs. A kernel that read
                // an accumulator pixel after storing over it would differ from the first result.
                family->run(format, refs[accumulator], inputs.data(), band, progress, weights);
                for (int y = band.y0; y < band.y1; ++y)
                    for (int x = band.x0; x < band.x1; ++x)
                        for (int m = 0; m < 4; ++m) {
                            float a, b;
                            std::memcpy(&a, out.pixel(x, y) + 4 * m, 4);
                            // The accumulator image now holds the in-place result, so it is
                            // compared with the separate output, not with its former content.
                            std::memcpy(&b, images[accumulator]->pixel(x, y) + 4 * m, 4);
                            ASSERT_TRUE(sameFloat(a, b)) << name << " " << IP::formatSuffixName(format) << " on "
                                                         << tierName(tier) << " at " << x << "," << y;
                        }
            }
    }
}

// Images exactly their bounds wide (so any read past a row's end hits the fence), inputs that
// start or end inside the band, disjoint from it or empty: no fault, missing pixels read as
// zero, nothing written outside the band. Narrow widths with the bounded group on inner rows
// are the reads the unguarded walk of the original design would fault on.
TEST(TemporalAverage, NarrowAndPartialImagesStayInsideTheirMemory) {
    // Input 0 takes bounds[0] and every further input takes bounds[1], so one case can mix a
    // partial first image with full ones, or make them all miss the band.
    struct Case {
        Rect band;
        Rect bounds[2]; // the first and the other inputs
    };
    std::vector<Case> cases;
    // Widths below a group of four and just above it. The band's seven rows leave inner rows
    // between the first and the last.
    for (int w : {1, 2, 3, 5}) {
        const Rect band{4, 2, 4 + w, 9};
        cases.push_back({band, {band, band}});
        // Starts one pixel inside the band on the left and at the top, ends one column past its
        // right edge and two rows before its bottom. At width 1 it shares no column with the band
        // at all.
        cases.push_back({band, {Rect{band.x0 + 1, band.y0 + 1, band.x1 + 1, band.y1 - 2}, band}});
        // The opposite overlap: it starts outside on the left and ends one column before the
        // band's right edge, with rows to spare above and below. At width 1 this too misses the
        // band.
        cases.push_back({band, {Rect{band.x0 - 3, band.y0 - 1, band.x1 - 1, band.y1 + 2}, band}});
        // No input has a pixel inside the band, so the whole result comes from zeros.
        cases.push_back({band, {Rect{100, 100, 104, 104}, Rect::empty()}});
        // The bounds are half open: an image starting at y1 touches the band's edge and still
        // shares no row with it.
        cases.push_back({band, {Rect{band.x0, band.y1, band.x1, band.y1 + 3}, band}}); // below the band
    }
    for (const KernelFamily *family : temporalAverageFamilies())
        for (FormatSuffix format : {FormatSuffix::U8R1, FormatSuffix::U16W65535R0, FormatSuffix::F32R2})
            for (Tier tier : testedTiers())
                for (const Case &c : cases) {
                    std::vector<std::unique_ptr<GuardedImage>> images;
                    std::vector<IP::ImageRef> refs;
                    for (int i = 0; i < family->inputCount; ++i) {
                        const FormatSuffix f = family->inputFormat(format, i);
                        images.push_back(std::make_unique<GuardedImage>(
                            ImageLayout{c.bounds[i == 0 ? 0 : 1], refFormat(f).pixelBytes, 0, i % 2 == 0, -1}));
                        fillRandom(*images.back(), f, std::uint32_t(7 * i + 3));
                        refs.push_back(images.back()->ref());
                    }
                    std::vector<const IP::ImageRef *> inputs;
                    for (const auto &r : refs)
                        inputs.push_back(&r);
                    const FormatSuffix outFormat = family->outputFormat(format);
                    // One pixel more than the band on each side, so that a write just outside
                    // lands in memory that is checked below.
                    const Rect outBounds{c.band.x0 - 1, c.band.y0 - 1, c.band.x1 + 1, c.band.y1 + 1};
                    GuardedImage out(ImageLayout{outBounds, refFormat(outFormat).pixelBytes, 0, false, -1});
                    // The loop below expects this same byte wherever a pixel lies outside the
                    // band; the two values have to stay equal.
                    out.fill(0x5A);
                    Image::Progress progress;
                    {
                        TierScope scope(tier);
                        // The model below is given the same first parameter set; the two must not
                        // drift apart.
                        family->run(format, out.ref(), inputs.data(), c.band, progress, family->paramSets[0]);
                    }
                    const bool fused = tierFuses(tier);
                    std::vector<std::uint8_t> expected(std::size_t(refFormat(outFormat).pixelBytes));
                    for (int y = outBounds.y0; y < outBounds.y1; ++y)
                        for (int x = outBounds.x0; x < outBounds.x1; ++x) {
                            const bool inBand = x >= c.band.x0 && x < c.band.x1 && y >= c.band.y0 && y < c.band.y1;
                            if (inBand) {
                                // Eight slots are more than any family here needs; the longest
                                // chain has six inputs. Those beyond inputCount stay unused.
                                Rgba in[8];
                                for (int i = 0; i < family->inputCount; ++i)
                                    in[i] = images[i]->contains(x, y)
                                                ? decodePixel(family->inputFormat(format, i), images[i]->pixel(x, y))
                                                : Rgba{0, 0, 0, 0};
                                // The model's result is encoded into the output format, so
                                // rounding and clamping on storing are part of what is compared.
                                encodePixel(outFormat, family->reference(in, family->paramSets[0], fused),
                                            expected.data());
                            } else {
                                std::fill(expected.begin(), expected.end(), 0x5A);
                            }
                            const std::uint8_t *got = out.pixel(x, y);
                            bool same = true;
                            // Float pixels inside the band are compared sample by sample, so that
                            // NaNs can match. The border must keep its exact bytes, and so must
                            // integer pixels.
                            if (inBand && refFormat(outFormat).kind == RefFormat::Float) {
                                for (int m = 0; m < 4; ++m) {
                                    float a, b;
                                    std::memcpy(&a, got + 4 * m, 4);
                                    std::memcpy(&b, expected.data() + 4 * m, 4);
                                    same = same && sameFloat(a, b);
                                }
                            } else {
                                same = std::memcmp(got, expected.data(), expected.size()) == 0;
                            }
                            ASSERT_TRUE(same) << family->name << " " << IP::formatSuffixName(format) << " on "
                                              << tierName(tier) << " band width " << c.band.width() << " pixel " << x
                                              << "," << y << (inBand ? "" : " (outside the band)");
                        }
                }
}

// The result takes the largest lower bounds and the smallest upper bounds of the band and all
// seven rectangles.
TEST(TemporalAverage, IntersectBandRect7) {
    // Infinite rectangles leave the others unchanged, so each case shows just the rectangles that
    // matter. In the second, {1, 2, 30, 40} and {5, 0, 50, 20} meet in {5, 2, 30, 20}.
    const Rect inf = Rect::infinite();
    const Rect band{0, 0, 100, 10};
    struct Case {
        Rect band, r[7], expected;
    };
    // Disjoint rectangles give an inverted result that is not normalised: the band's 0 to 100
    // against 200 to 300 yields x0 = 200 and x1 = 100. The last two cases move one rectangle with
    // extreme bounds from the first slot to the seventh, so that both ends of the argument list
    // are seen to count.
    const Case cases[] = {
        {inf, {inf, inf, inf, inf, inf, inf, inf}, inf},
        {inf, {Rect{1, 2, 30, 40}, inf, Rect{5, 0, 50, 20}, inf, inf, inf, inf}, Rect{5, 2, 30, 20}},
        {band, {Rect{200, 0, 300, 10}, inf, inf, inf, inf, inf, inf}, Rect{200, 0, 100, 10}},
        {band, {Rect{0, 0, 50, 10}, Rect{50, 0, 100, 10}, inf, inf, inf, inf, inf}, Rect{50, 0, 50, 10}},
        {band, {inf, inf, inf, Rect::empty(), inf, inf, inf}, Rect::empty()},
        {band, {Rect{INT_MIN, INT_MIN, INT_MAX, 5}, inf, inf, inf, inf, inf, inf}, Rect{0, 0, 100, 5}},
        {band, {inf, inf, inf, inf, inf, inf, Rect{INT_MIN, INT_MIN, INT_MAX, 5}}, Rect{0, 0, 100, 5}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Kernels::intersectBandRect7(c.band, c.r[0], c.r[1], c.r[2], c.r[3], c.r[4], c.r[5], c.r[6]),
                  c.expected);
}

TEST(TemporalAverage, ChainDispatcherRefusesShapesWithoutAKernel) {
    GuardedImage frame(ImageLayout{Rect{0, 0, 2, 2}, 4, 0, false, -1});
    GuardedImage sum(ImageLayout{Rect{0, 0, 2, 2}, 16, 0, false, -1});
    GuardedImage out(ImageLayout{Rect{0, 0, 2, 2}, 16, 0, false, -1});
    const IP::ImageRef f = frame.ref(), s = sum.ref();
    // Seven weights, more than any call below passes, so that the spans built over them stay in
    // range.
    const float w[7] = {1, 1, 1, 1, 1, 1, 1};
    Image::Progress progress;
    const Rect band{0, 0, 2, 2};
    // n images, the last the float running sum when `tail`.
    const auto run = [&](int n, int weights, bool tail) {
        // The same frame stands for every weighted input. These calls are about which shapes are
        // accepted, and no pixel is compared.
        std::vector<const IP::ImageRef *> images(std::size_t(n), &f);
        // back() on an empty vector is undefined, hence the test for n > 0.
        if (tail && n > 0)
            images.back() = &s;
        return Kernels::temporalAddChain(FormatSuffix::U8R0, out.ref(), images, std::span<const float>(w, weights),
                                         tail ? Kernels::ChainEnd::RunningSum : Kernels::ChainEnd::Weighted, band,
                                         progress);
    };
    // First the counts: no image at all, then six weighted images where the longest plain chain
    // has five.
    EXPECT_THROW(run(0, 0, false), Exception);
    EXPECT_THROW(run(6, 6, false), Exception);
    // With a running sum, one image leaves nothing to weigh, and seven would mean six weighted
    // inputs where five is the limit.
    EXPECT_THROW(run(1, 0, true), Exception);
    EXPECT_THROW(run(7, 6, true), Exception);
    // Next the weights, on image counts that do exist: three images need two weights when the last
    // is a running sum, and three when all are weighted.
    EXPECT_THROW(run(3, 3, true), Exception);
    EXPECT_THROW(run(3, 2, false), Exception);
    // Two images with two weights are otherwise an accepted shape, so the refusal can come only
    // from the null pointer.
    const IP::ImageRef *withNull[] = {&f, nullptr};
    EXPECT_THROW(Kernels::temporalAddChain(FormatSuffix::U8R0, out.ref(), withNull, std::span<const float>(w, 2),
                                           Kernels::ChainEnd::Weighted, band, progress),
                 Exception);
    // The shortest and longest shapes of both kinds are accepted. One plain image, and one image
    // with a running sum, work through the dispatcher although temporalAverageFamilies starts at
    // two and three inputs.
    EXPECT_TRUE(run(1, 1, false));
    EXPECT_TRUE(run(2, 1, true));
    EXPECT_TRUE(run(6, 5, true));
    EXPECT_TRUE(run(5, 5, false));
}

// ---- named routines ----------------------------------------------------------------------

// Every chain's named routines of one tier, in the order of the two lists.
#define VEK_CHAIN_ROUTINES_OF_(tier)                                                                                   \
    auto chainRoutines_##tier() {                                                                                      \
        namespace T = Kernels::tier;                                                                                   \
        return std::tuple_cat(VEK_NAMED_ROUTINES(VEK_TEMPORAL_CHAIN_KERNELS),                                         \
                              VEK_NAMED_ROUTINES(VEK_TEMPORAL_TAIL_CHAIN_KERNELS));                                   \
    }
VEK_FOR_EACH_TIER(VEK_CHAIN_ROUTINES_OF_)
#undef VEK_CHAIN_ROUTINES_OF_

using ChainRoutines = decltype(chainRoutines_portable());

// The return type is deduced from the portable tier, so the tuples of the other tiers must convert
// to it. That holds as long as a routine's signature does not depend on its tier.
ChainRoutines chainRoutines(Tier tier) {
    return VEK_TIER_ROUTINES(tier, chainRoutines);
}

// One band row of 11 pixels: the band routine, the row routine, and two whole groups then the
// checked group on the last three pixels, each store what the registry's family stores through
// the dispatcher.
template <int Inputs, bool Tail, class Line> void checkNamedChain(const Line &line, Tier tier) {
    constexpr int weighted = Tail ? Inputs - 1 : Inputs;
    // Has to spell the name exactly as temporalChainFamily does, because the registry is searched
    // by it.
    const std::string name = std::string(Tail ? "TemporalAddTailChain" : "TemporalAddChain") + std::to_string(Inputs);
    const KernelFamily &family = kernelFamily(name);
    const Rect band{0, 0, 11, 1};
    // Negative, zero and negative-zero weights next to ordinary ones. The order matters: a short
    // chain uses just the first entries, and the longest uses all five.
    const std::vector<float> w = {0.3711f, -2.5f, 0.75f, 0.0f, -0.0f};
    // The line of routines is indexed by the format's number, so its entries must follow the order
    // of FormatSuffix.
    for (int fi = 0; fi < IP::kFormatCount; ++fi) {
        const FormatSuffix f = FormatSuffix(fi);
        std::vector<std::unique_ptr<GuardedImage>> images;
        std::vector<IP::ImageRef> refs;
        for (int i = 0; i < Inputs; ++i) {
            const FormatSuffix inF = family.inputFormat(f, i);
            images.push_back(std::make_unique<GuardedImage>(ImageLayout{band, refFormat(inF).pixelBytes, 0, false, 0}));
            fillRandom(*images.back(), inF, std::uint32_t(11 + fi + 100 * i));
            refs.push_back(images.back()->ref());
        }
        std::vector<const IP::ImageRef *> inputs;
        for (const IP::ImageRef &r : refs)
            inputs.push_back(&r);
        const auto outputImage = [&] { return GuardedImage(ImageLayout{band, 16, 0, false, 0}); };
        // One output for the dispatcher, which is the reference, and one for each other way to the
        // same row. The inputs are shared by all four.
        GuardedImage viaEntry = outputImage(), viaBand = outputImage(), viaRow = outputImage(), viaGroups = outputImage();
        Image::Progress progress;
        {
            TierScope scope(tier);
            family.run(f, viaEntry.ref(), inputs.data(), band, progress, w);
        }
        const auto &[bandFn, rowFn, groupFn, checkedFn] = line[std::size_t(fi)];
        [&]<std::size_t... I, std::size_t... K>(std::index_sequence<I...>, std::index_sequence<K...>) {
            bandFn(viaBand.ref(), refs[I]..., band, progress, w[K]...);
            // The cursors get the address of a position pointer together with the row's start. The
            // row walk has its own set of pointers, apart from the group calls below, so neither
            // can disturb the other's position.
            std::uint8_t *o = viaRow.pixel(0, 0);
            std::uint8_t *c[] = {images[I]->pixel(0, 0)...};
            Kernels::RowCursor rowOut{&o, o}, rowIn[] = {Kernels::RowCursor{&c[I], c[I]}...};
            rowFn(band, 0, w.data(), rowOut, rowIn[I]...);
            std::uint8_t *g = viaGroups.pixel(0, 0);
            std::uint8_t *gi[] = {images[I]->pixel(0, 0)...};
            Kernels::RowCursor groupOut{&g, g}, groupIn[] = {Kernels::RowCursor{&gi[I], gi[I]}...};
            // Two whole groups store pixels 0 to 7.
            for (int group = 0; group < 2; ++group) {
                groupFn(w.data(), groupOut, groupIn[I]...);
                // The cursors hold the addresses of g and gi, so moving these pointers is what
                // takes the next call to the next group. The output moves by 64 bytes, four float
                // pixels of 16, and each input by four pixels of its own format.
                g += 64;
                ((gi[I] += 4 * refFormat(family.inputFormat(f, int(I))).pixelBytes), ...);
            }
            // The pointers now stand at pixel 8 and only 8 to 10 remain, so a whole group would
            // reach a twelfth pixel beyond the row. The checked routine is therefore given the
            // row's start and its limits 0 and 11 along with the position.
            checkedFn(w.data(), Kernels::RowSpan{&g, viaGroups.pixel(0, 0), 0, 11, 1},
                      Kernels::RowSpan{&gi[I], images[I]->pixel(0, 0), 0, 11, 1}...);
        }(std::make_index_sequence<Inputs>{}, std::make_index_sequence<weighted>{});
        // Bit for bit, any NaN matching any NaN: which operand's NaN a sum passes on may differ
        // between the band's row walk and a lone group.
        for (const GuardedImage *named : {&viaBand, &viaRow, &viaGroups})
            for (int sample = 0; sample < 11 * 4; ++sample) {
                // Samples are counted across the row, four to a pixel: sample 37 in a failure
                // message is float 1 of pixel 9.
                float a, b;
                std::memcpy(&a, named->pixel(0, 0) + 4 * sample, 4);
                std::memcpy(&b, viaEntry.pixel(0, 0) + 4 * sample, 4);
                EXPECT_TRUE(sameFloat(a, b))
                    << name << (named == &viaBand ? " band" : named == &viaRow ? " row" : " groups") << " sample "
                    << sample << " " << IP::formatSuffixName(f) << " on " << tierName(tier);
            }
    }
}

TEST(TemporalAverage, NamedChainRoutinesMatchTheDispatcher) {
    for (Tier tier : testedTiers()) {
        // A tuple with one line for each chain, the plain chains first and the tail chains after
        // them.
        const ChainRoutines routines = chainRoutines(tier);
        // The index pack turns a tuple position into template arguments: position 5 becomes four
        // inputs with a running sum. The table of counts and the limit of 4 must follow the order
        // of the two kernel lists, so a chain added to either list changes both, and the sequence
        // length too.
        [&]<std::size_t... L>(std::index_sequence<L...>) {
            // The lines' image counts: Chain2 .. Chain5, then TailChain3 .. TailChain6.
            constexpr int inputs[] = {2, 3, 4, 5, 3, 4, 5, 6};
            (checkNamedChain<inputs[L], (L >= 4)>(std::get<L>(routines), tier), ...);
        }(std::make_index_sequence<8>{});
    }
}

} // namespace
} // namespace Vek::Test
