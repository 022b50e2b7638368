/*
 * Detects processor features, caches them as one word for the process, and picks the
 * instruction-set tier that word allows. The raw word is narrowed twice: by a cap taken from the
 * environment, stored with the cached word, and by a mask applied at each read. Tier selection
 * then walks from the strongest tier down and takes the first whose required bits are all present.
 */
#include "core/CpuFeatures.h"
#include "core/TierCap.h"

#include <atomic>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>

namespace Vek {

namespace {

struct CpuidRegs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegs cpuid(unsigned leaf, unsigned subleaf) {
    CpuidRegs r;
    if (!__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx))
        r = CpuidRegs{};
    return r;
}

// Executing xgetbv raises an invalid-opcode fault unless the OS has enabled XSAVE, so the caller
// must check the OSXSAVE bit first.
std::uint64_t xgetbv0() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t(hi) << 32) | lo;
}

bool bit(unsigned word, int n) {
    return (word >> n) & 1u;
}

// gLock guards gWord and gDone. gMask is atomic by itself and is read outside the lock.
std::atomic<std::uint8_t> gLock{0};
CpuFeatures gWord = 0;
bool gDone = false;
std::atomic<CpuFeatures> gMask{~0u};

} // namespace

CpuFeatures detectCpuFeatures() noexcept {
    unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf < 1)
        return 0;
    const CpuidRegs l1 = cpuid(1, 0);
    // Below leaf 7 the registers stay zero, so BMI1, AVX2 and the AVX-512 features read as absent.
    const CpuidRegs l7 = maxLeaf >= 7 ? cpuid(7, 0) : CpuidRegs{};

    // XMM/YMM (bits 1, 2) and opmask/ZMM (bits 5, 6, 7) state must be saved by the OS.
    const bool osxsave = bit(l1.ecx, 27);
    const std::uint64_t xcr0 = osxsave ? xgetbv0() : 0;
    const bool osAvx = osxsave && (xcr0 & 0x6) == 0x6;
    // Builds on osAvx because ZMM state extends YMM state. An xcr0 of 0x7 allows AVX only, while
    // 0xE7 allows both.
    const bool osAvx512 = osAvx && (xcr0 & 0xE0) == 0xE0;

    CpuFeatures w = 0;
    if (bit(l1.edx, 23))
        w |= CpuFeature::MMX;
    if (bit(l1.edx, 25))
        w |= CpuFeature::SSE;
    if (bit(l1.edx, 26))
        w |= CpuFeature::SSE2;
    if (bit(l1.ecx, 0))
        w |= CpuFeature::SSE3;
    if (bit(l1.ecx, 9))
        w |= CpuFeature::SSSE3;
    if (bit(l1.ecx, 19))
        w |= CpuFeature::SSE41;
    if (bit(l1.ecx, 20))
        w |= CpuFeature::SSE42;
    if (bit(l1.ecx, 25))
        w |= CpuFeature::AES;
    if (bit(l7.ebx, 3))
        w |= CpuFeature::BMI1;
    if (osAvx && bit(l1.ecx, 29))
        w |= CpuFeature::F16C;
    if (osAvx && bit(l1.ecx, 28))
        w |= CpuFeature::AVX;
    if (osAvx && bit(l7.ebx, 5))
        w |= CpuFeature::AVX2;
    if (osAvx && bit(l1.ecx, 12))
        w |= CpuFeature::FMA;
    if (osAvx512) {
        if (bit(l7.ebx, 16))
            w |= CpuFeature::AVX512F;
        if (bit(l7.ebx, 28))
            w |= CpuFeature::AVX512CD;
        if (bit(l7.ebx, 17))
            w |= CpuFeature::AVX512DQ;
        if (bit(l7.ebx, 30))
            w |= CpuFeature::AVX512BW;
        if (bit(l7.ebx, 31))
            w |= CpuFeature::AVX512VL;
        if (bit(l7.ebx, 21))
            w |= CpuFeature::AVX512IFMA;
        if (bit(l7.ecx, 1))
            w |= CpuFeature::AVX512VBMI;
    }
    return w;
}

CpuFeatures getCpuFeatures() noexcept {
    // The acquire here pairs with the release store below, so a thread that sees gDone set also
    // sees the finished gWord.
    while (gLock.exchange(1, std::memory_order_acquire) != 0) {
    }
    if (!gDone) {
        // Runs with the spin lock held, so nothing called from here may call getCpuFeatures, which
        // would spin forever.
        gWord = detectCpuFeatures() & cpuFeatureCap();
        gDone = true;
    }
    const CpuFeatures word = gWord;
    gLock.store(0, std::memory_order_release);
    // Masking the copy and not gWord lets a later mask restore bits without detecting again.
    return word & gMask.load(std::memory_order_relaxed);
}

void setCpuFeatureMask(CpuFeatures mask) noexcept {
    gMask.store(mask, std::memory_order_relaxed);
}

const char *tierName(Tier tier) noexcept {
    switch (tier) {
    case Tier::Avx512:
        return "avx512";
    case Tier::Avx2:
        return "avx2";
    case Tier::Sse41:
        return "sse41";
    case Tier::Sse2:
        return "sse2";
    case Tier::Portable:
        return "portable";
    }
    return "?";
}

bool tierSupported(Tier tier, CpuFeatures f) noexcept {
    using namespace CpuFeature;
    // Compares with the whole pattern because some features span several bits, such as SSE42 =
    // 0x1800; a nonzero test would accept a partial match.
    auto all = [f](CpuFeatures bits) { return (f & bits) == bits; };
    switch (tier) {
    case Tier::Avx512:
        return all(AVX512F | AVX512CD | AVX512DQ | AVX512BW | AVX512VL);
    case Tier::Avx2:
        return all(AVX2 | FMA);
    case Tier::Sse41:
        return all(SSE41);
    case Tier::Sse2:
        return all(SSE2);
    case Tier::Portable:
        return true;
    }
    return false;
}

// Each cap clears the bits that stronger tiers require, so tierSupported rejects them. Other bits
// survive: the Sse2 cap still leaves AVX and F16C set if detected.
CpuFeatures featuresUpTo(Tier tier) noexcept {
    using namespace CpuFeature;
    constexpr CpuFeatures avx512 = AVX512F | AVX512CD | AVX512DQ | AVX512BW | AVX512VL | AVX512IFMA | AVX512VBMI;
    switch (tier) {
    case Tier::Avx512:
        return ~0u;
    case Tier::Avx2:
        return ~avx512;
    case Tier::Sse41:
        return ~(avx512 | AVX2 | FMA);
    case Tier::Sse2:
        return ~(avx512 | AVX2 | FMA | SSE41);
    case Tier::Portable:
        return 0;
    }
    return 0;
}

bool tierFromName(const char *name, Tier &tier) noexcept {
    if (!name)
        return false;
    // Relies on tier values running from 0 to kTierCount - 1 without gaps. On failure the caller's
    // tier is left untouched.
    for (int i = 0; i < kTierCount; ++i)
        if (std::strcmp(name, tierName(Tier(i))) == 0) {
            tier = Tier(i);
            return true;
        }
    return false;
}

CpuFeatures cpuFeatureCap() noexcept {
    // The static reads the environment once, so later changes to the variable have no effect. An
    // unset or unknown name gives ~0u, which caps nothing.
    static const CpuFeatures cap = [] {
        Tier tier;
        return tierFromName(std::getenv("VEK_MAX_TIER"), tier) ? featuresUpTo(tier) : ~0u;
    }();
    return cap;
}

Tier bestTier() noexcept {
    const CpuFeatures f = getCpuFeatures();
    // Portable needs no features, so even an empty word finds a match by the last step.
    for (int i = 0; i < kTierCount; ++i)
        if (tierSupported(static_cast<Tier>(i), f))
            return static_cast<Tier>(i);
    return Tier::Portable;
}

} // namespace Vek
