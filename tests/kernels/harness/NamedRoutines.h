#pragma once

// The named per-format routines of a family's list of operations in one tier, generated from
// the same list the family header declares them from, so that a test reaches every named
// routine without a table of its own (the lists of named routines of other shapes below):
//
//   namespace T = Kernels::avx2;
//   const auto routines = VEK_NAMED_ROUTINES(VEK_TEMPORAL_CHAIN_KERNELS);
//
// is a tuple with one element per line, each an array over the formats (in the order of the
// one format list) of tuples of the routines' addresses in the order of the line's shape
// (GROUP4: band, row, group, checked group; see common/Exports.h).

#include <array>
#include <cstddef>
#include <tuple>

#include "kernels/common/Exports.h"
#include "kernels/common/Tiers.h"
#include "kernels/harness/TierScope.h"

#define VEK_NAMED_PIECE_(kind, fn, s, K, N, P) &T::fn,
#define VEK_NAMED_FORMAT_(s, line) std::tuple{VEK_SHAPE_FORMAT_(s, line)},
#define VEK_NAMED_LINE_(name, K, shape, N, P)                                                                          \
    std::array{VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_NAMED_FORMAT_, (VEK_NAMED_PIECE_, name, K, shape, N, P))},
#define VEK_NAMED_ROUTINES(LIST)                                                                                       \
    std::tuple {                                                                                                       \
        LIST(VEK_NAMED_LINE_)                                                                                          \
    }

// Defines PREFIX_avx512() ... PREFIX_portable(), each answering VEK_NAMED_ROUTINES(LIST) in its
// tier, for VEK_TIER_ROUTINES to pick from.
#define VEK_NAMED_ROUTINES_UNPAREN_(...) __VA_ARGS__
#define VEK_NAMED_ROUTINES_OF_TIER3_(tier, prefix, LIST)                                                               \
    auto prefix##_##tier() {                                                                                           \
        namespace T = Kernels::tier;                                                                                   \
        return VEK_NAMED_ROUTINES(LIST);                                                                               \
    }
#define VEK_NAMED_ROUTINES_OF_TIER2_(...) VEK_NAMED_ROUTINES_OF_TIER3_(__VA_ARGS__)
#define VEK_NAMED_ROUTINES_OF_TIER_(tier, prefixAndList)                                                               \
    VEK_NAMED_ROUTINES_OF_TIER2_(tier, VEK_NAMED_ROUTINES_UNPAREN_ prefixAndList)
#define VEK_NAMED_ROUTINES_BY_TIER(prefix, LIST) VEK_FOR_EACH_TIER_WITH(VEK_NAMED_ROUTINES_OF_TIER_, (prefix, LIST))

// The named routines of a routine list (VEK_DECLARE_ROUTINES, common/Exports.h) as a struct
// with one member per line, named as the line: for a PER_FORMAT line an array over the formats
// (in the order of the one format list) of the routines' addresses, for a ONCE line the
// routine's address.
//
//   VEK_ROUTINE_TABLE_TYPE(MotionRoutines, VEK_MOTION_ROUTINES)          // the struct
//   VEK_ROUTINE_TABLES_BY_TIER(motionRoutines, MotionRoutines, VEK_MOTION_ROUTINES)
//   const MotionRoutines r = VEK_TIER_ROUTINES(tier, motionRoutines);  // r.loadPixels4Clamped[fi]
//
// VEK_ROUTINE_TABLE(Name, LIST) is the struct filled from the tier namespace T.
#define VEK_ROUTINE_TYPE_ADDRESS_(s, stem) &::Vek::Kernels::portable::stem##_##s,
#define VEK_ROUTINE_MEMBER_(kind, result, name, params, impl, targs, args) VEK_ROUTINE_MEMBER_##kind(name)
#define VEK_ROUTINE_MEMBER_PER_FORMAT(stem)                                                                            \
    decltype(std::array{VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_ROUTINE_TYPE_ADDRESS_, stem)}) stem;
#define VEK_ROUTINE_MEMBER_ONCE(name) decltype(&::Vek::Kernels::portable::name) name;
#define VEK_ROUTINE_TABLE_TYPE(Name, LIST)                                                                             \
    struct Name {                                                                                                      \
        LIST(VEK_ROUTINE_MEMBER_)                                                                                      \
    };

#define VEK_ROUTINE_ADDRESS_(s, stem) &T::stem##_##s,
#define VEK_ROUTINE_VALUE_(kind, result, name, params, impl, targs, args) VEK_ROUTINE_VALUE_##kind(name)
#define VEK_ROUTINE_VALUE_PER_FORMAT(stem) std::array{VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_ROUTINE_ADDRESS_, stem)},
#define VEK_ROUTINE_VALUE_ONCE(name) &T::name,
#define VEK_ROUTINE_TABLE(Name, LIST)                                                                                  \
    Name {                                                                                                             \
        LIST(VEK_ROUTINE_VALUE_)                                                                                       \
    }

// Defines PREFIX_avx512() ... PREFIX_portable(), each answering VEK_ROUTINE_TABLE(Name, LIST) in
// its tier, for VEK_TIER_ROUTINES to pick from.
#define VEK_ROUTINE_TABLE_OF_TIER3_(tier, prefix, Name, LIST)                                                          \
    Name prefix##_##tier() {                                                                                           \
        namespace T = Kernels::tier;                                                                                   \
        return VEK_ROUTINE_TABLE(Name, LIST);                                                                          \
    }
#define VEK_ROUTINE_TABLE_OF_TIER2_(...) VEK_ROUTINE_TABLE_OF_TIER3_(__VA_ARGS__)
#define VEK_ROUTINE_TABLE_OF_TIER_(tier, args) VEK_ROUTINE_TABLE_OF_TIER2_(tier, VEK_NAMED_ROUTINES_UNPAREN_ args)
#define VEK_ROUTINE_TABLES_BY_TIER(prefix, Name, LIST)                                                                 \
    VEK_FOR_EACH_TIER_WITH(VEK_ROUTINE_TABLE_OF_TIER_, (prefix, Name, LIST))

// The answer of one of the five per-tier functions PREFIX_avx512() ... PREFIX_portable() for a
// tier this machine runs, so that a test that builds each tier's routines picks them by tier
// without a switch of its own:
//
//   VEK_FOR_EACH_TIER(ROUTINES_OF)   // defines chainRoutines_avx512() ... chainRoutines_portable()
//   const auto routines = VEK_TIER_ROUTINES(tier, chainRoutines);
#define VEK_TIER_ROUTINES_FN_(tier, prefix) &prefix##_##tier,
#define VEK_TIER_ROUTINES(tier, prefix)                                                                                \
    ::Vek::Test::callTierFunction(tier, std::array{VEK_FOR_EACH_TIER_WITH(VEK_TIER_ROUTINES_FN_, prefix)})

namespace Vek::Test {

// Slot i of the functions is tier i's, in the order of the one list of tiers.
template <class Fn, std::size_t N> auto callTierFunction(Tier tier, const std::array<Fn, N> &functions) {
    static_assert(N == std::size_t(kTierCount), "one function per tier");
    requireTier(tier);
    return functions[std::size_t(tier)]();
}

} // namespace Vek::Test
