#pragma once

#include <cstdint>

namespace Vek {

// One bit per processor feature, with the bit values the tier tests are written against.
using CpuFeatures = std::uint32_t;

namespace CpuFeature {
inline constexpr CpuFeatures MMX = 0x1;
inline constexpr CpuFeatures SSE = 0x26;
inline constexpr CpuFeatures SSE2 = 0x40;
inline constexpr CpuFeatures SSE3 = 0x80;
inline constexpr CpuFeatures SSSE3 = 0x100;
inline constexpr CpuFeatures SSE41 = 0x400;
inline constexpr CpuFeatures SSE42 = 0x1800;
inline constexpr CpuFeatures BMI1 = 0x2000;
inline constexpr CpuFeatures AES = 0x4000;
inline constexpr CpuFeatures FMA = 0x8000;
inline constexpr CpuFeatures F16C = 1u << 17;
inline constexpr CpuFeatures AVX = 1u << 20;
inline constexpr CpuFeatures AVX2 = 1u << 21;
inline constexpr CpuFeatures AVX512F = 1u << 22;
inline constexpr CpuFeatures AVX512CD = 1u << 23;
inline constexpr CpuFeatures AVX512DQ = 1u << 24;
inline constexpr CpuFeatures AVX512BW = 1u << 25;
inline constexpr CpuFeatures AVX512VL = 1u << 26;
inline constexpr CpuFeatures AVX512IFMA = 1u << 27;
inline constexpr CpuFeatures AVX512VBMI = 1u << 28;
} // namespace CpuFeature

// Asks the processor (CPUID, and XGETBV for the register state the OS saves). A feature
// whose registers the OS does not preserve counts as absent.
CpuFeatures detectCpuFeatures() noexcept;

// The process-wide word, detected on first use and cached under a spin lock, with the
// test mask applied.
CpuFeatures getCpuFeatures() noexcept;

// Test hook: getCpuFeatures answers detected & mask from now on. ~0u restores the truth.
void setCpuFeatureMask(CpuFeatures mask) noexcept;

// The instruction-set builds of every pixel operation, in the order they are tried.
enum class Tier : int { Avx512 = 0, Avx2 = 1, Sse41 = 2, Sse2 = 3, Portable = 4 };
inline constexpr int kTierCount = 5;

const char *tierName(Tier tier) noexcept;

// Whether the features allow a tier: AVX-512 needs F, CD, DQ, BW and VL; AVX2 needs FMA too.
bool tierSupported(Tier tier, CpuFeatures features) noexcept;

// The first tier the current feature word allows.
Tier bestTier() noexcept;

} // namespace Vek
