#pragma once

// The one switch from a run-time pixel format to a compile-time one. Every family's per-tier
// entry goes through it instead of spelling out its own switch:
//
//   return withFormat(format, [&]<FormatSuffix F>() { return myKernel<F>(out, in, band, progress); });
//
// fn is called as fn.template operator()<F>() with F the format's suffix, and withFormat
// answers what fn answers. A value outside the format list calls nothing and answers a
// value-initialised result (false for the usual bool).

#include <type_traits>

#include "core/FormatList.h"

namespace Vek::Kernels {

template <class Fn> inline decltype(auto) withFormat(IP::FormatSuffix format, Fn &&fn) {
    using Result = decltype(fn.template operator()<IP::FormatSuffix::F32R0>());
    switch (format) {
#define VEK_WITH_FORMAT_CASE_(suffix, kind, red, white)                                                                \
    case IP::FormatSuffix::suffix:                                                                                     \
        return fn.template operator()<IP::FormatSuffix::suffix>();
        VEK_FOR_EACH_PIXEL_FORMAT(VEK_WITH_FORMAT_CASE_)
#undef VEK_WITH_FORMAT_CASE_
    }
    if constexpr (!std::is_void_v<Result>)
        return Result{};
}

} // namespace Vek::Kernels
