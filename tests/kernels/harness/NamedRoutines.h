#pragma once

// The named per-format routines of a family's list of operations in one tier, generated from
// the same list the family header declares them from, so that a test reaches every named
// routine without a table of its own:
//
//   namespace T = Kernels::avx2;
//   const auto routines = VEK_NAMED_ROUTINES(VEK_TEMPORAL_CHAIN_KERNELS);
//
// is a tuple with one element per line, each an array over the formats (in the order of the
// one format list) of tuples of the routines' addresses in the order of the line's shape
// (GROUP4: band, row, group, checked group; see common/Exports.h).

#include <array>
#include <tuple>

#include "kernels/common/Exports.h"

#define VEK_NAMED_PIECE_(kind, fn, s, K, N, P) &T::fn,
#define VEK_NAMED_FORMAT_(s, line) std::tuple{VEK_SHAPE_FORMAT_(s, line)},
#define VEK_NAMED_LINE_(name, K, shape, N, P)                                                                          \
    std::array{VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_NAMED_FORMAT_, (VEK_NAMED_PIECE_, name, K, shape, N, P))},
#define VEK_NAMED_ROUTINES(LIST)                                                                                       \
    std::tuple {                                                                                                       \
        LIST(VEK_NAMED_LINE_)                                                                                          \
    }
