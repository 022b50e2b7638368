#pragma once

// The definitions of a point-wise family's exports (tier code; the declarations are in
// common/Exports.h). The family's tier source describes each operation of its list,
//
//   struct Scale {
//       template <FormatSuffix F> using Images = ImageFormats<F, F>; // the output's, then each input's
//       static ScaleOp op(float w) { return ScaleOp{w}; }             // from the call's parameters
//   };
//   VEK_DEFINE_KERNELS(VEK_SCALE_KERNELS)
//
// and the walks do the rest. op may also be a template on the layer format (op<F>(p)), and a
// description may give rowOp(p) or rowOp<F>(p), the operation built from the parameter the
// row and group routines take, where that differs from the call's (a constant derived once
// per call). The band routines walk with walkInterleavedBand, so an
// operation written over a channel view (common/InterleavedWalk.h) also runs on whole rows in
// memory order in the AVX-512 build.

#include <cstdint>
#include <utility>

#include "kernels/common/Exports.h"
#include "kernels/common/InterleavedWalk.h"
#include "kernels/common/TierEntry.h"
#include "kernels/common/Walk.h"

namespace Vek::Kernels::VEK_TIER_NS {

// The formats of an operation's images for one layer format: the output's, then each input's.
template <FormatSuffix Out, FormatSuffix... In> struct ImageFormats {
    static constexpr int inputCount = int(sizeof...(In));
    template <class Fn> static decltype(auto) apply(Fn &&fn) { return fn.template operator()<Out, In...>(); }
};

// Where one image of a span row starts and which band columns it holds.
inline ImageRow spanRow(const RowSpan &s) {
    if (!s.rowStart || s.end <= s.begin)
        return ImageRow{std::uintptr_t(s.rowStart), 0, 0};
    return ImageRow{std::uintptr_t(s.rowStart), s.begin, s.end};
}

// Every kind of exported routine of operation K in layer format F.
template <class K, FormatSuffix F> struct Exported {
    using Images = typename K::template Images<F>;
    static constexpr int kInputs = Images::inputCount;

    // The operation from the call's parameters, and from the row and group routines'.
    template <class... P> static auto op(const P &...p) {
        if constexpr (requires { K::template op<F>(p...); })
            return K::template op<F>(p...);
        else
            return K::op(p...);
    }
    template <class... P> static auto rowOp(const P &...p) {
        if constexpr (requires { K::template rowOp<F>(p...); })
            return K::template rowOp<F>(p...);
        else if constexpr (requires { K::rowOp(p...); })
            return K::rowOp(p...);
        else
            return op(p...);
    }

    template <class Op>
    static bool band(const Op &op, const IP::ImageRef &out, const IP::ImageRef *const (&inputs)[kInputs],
                     const IP::Rect &rect, Image::Progress &progress) {
        return Images::apply([&]<FormatSuffix O, FormatSuffix... I>() {
            return walkInterleavedBand<O, I...>(op, out, inputs, rect, progress);
        });
    }

    template <class Op, class... C>
    static void cursorRow(const Op &op, const IP::Rect &rect, RowCursor &out, C &...in) {
        Images::apply([&]<FormatSuffix O, FormatSuffix... I>() { walkCursorRow<O, I...>(op, rect, out, in...); });
    }

    template <class Op, class... C> static void cursorGroup(const Op &op, RowCursor &out, C &...in) {
        Images::apply([&]<FormatSuffix O, FormatSuffix... I>() {
            Kernels::VEK_TIER_NS::cursorGroup<O, I...>(op, out, in...);
        });
    }

    // One group through spans: loads limited as the spans' checked flags say, store limited
    // to the output span.
    template <class Op, class... S> static void spanGroup(const Op &op, const RowSpan &out, const S &...in) {
        Images::apply([&]<FormatSuffix O, FormatSuffix... I>() {
            Kernels::VEK_TIER_NS::spanGroup<O, I...>(op, out, in...);
        });
    }

    // One group at the output span's cursor, each image limited to its span whatever its
    // checked flag says.
    template <class Op, class... S> static void maskedGroup(const Op &op, const RowSpan &out, const S &...in) {
        Images::apply([&]<FormatSuffix O, FormatSuffix... I>() {
            const ImageRow rows[] = {Kernels::VEK_TIER_NS::spanRow(out), Kernels::VEK_TIER_NS::spanRow(in)...};
            boundedStep<O, I...>(op, rows, cursorIndex<O>(out), std::make_index_sequence<sizeof...(I)>{});
        });
    }

    // One band row over the images' own spans: lanes outside an input's span read as 0 and
    // are never touched; only lanes inside out's span are stored. The cursors end behind the
    // row's last group.
    template <class Op, class... S>
    static void spanRow(const Op &op, const IP::Rect &rect, const RowSpan &out, const S &...in) {
        Images::apply([&]<FormatSuffix O, FormatSuffix... I>() {
            const std::int64_t width = std::int64_t(rect.x1) - rect.x0;
            const ImageRow rows[] = {Kernels::VEK_TIER_NS::spanRow(out), Kernels::VEK_TIER_NS::spanRow(in)...};
            std::int64_t groups = 0;
            if (rows[0].lo < rows[0].hi)
                groups = walkRow<O, I...>(op, rows, width);
            const std::int64_t head = groups > 0 ? std::int64_t(rows[0].rowStart % 16) / Format<O>::pixelBytes : 0;
            const std::int64_t end = 4 * groups - head;
            *out.current = out.rowStart + end * Format<O>::pixelBytes;
            ((*in.current = in.rowStart + end * Format<I>::pixelBytes), ...);
        });
    }
};

} // namespace Vek::Kernels::VEK_TIER_NS

// ---- the definitions of a family's list ---------------------------------------------------

#define VEK_DEFINE_CALL_band(N, P) band(E::op(VEK_PARAM_ARGS_ P), out, {VEK_ADDRESSES_##N}, band, progress)
#define VEK_DEFINE_CALL_cursorRow(N, P) cursorRow(E::rowOp(VEK_PARAM_ROW_ARGS_ P), band, out, VEK_NAMES_##N)
#define VEK_DEFINE_CALL_cursorGroup(N, P) cursorGroup(E::rowOp(VEK_PARAM_ROW_ARGS_ P), out, VEK_NAMES_##N)
#define VEK_DEFINE_CALL_spanGroup(N, P) spanGroup(E::rowOp(VEK_PARAM_ROW_ARGS_ P), out, VEK_NAMES_##N)
#define VEK_DEFINE_CALL_maskedGroup(N, P) maskedGroup(E::rowOp(VEK_PARAM_ROW_ARGS_ P), out, VEK_NAMES_##N)
#define VEK_DEFINE_CALL_spanRow(N, P) spanRow(E::rowOp(VEK_PARAM_ROW_ARGS_ P), band, out, VEK_NAMES_##N)

#define VEK_DEFINE_PIECE_(kind, fn, s, K, N, P)                                                                        \
    VEK_SIGNATURE_##kind(fn, N, P) {                                                                                   \
        using E = Exported<K, FormatSuffix::s>;                                                                        \
        return E::VEK_DEFINE_CALL_##kind(N, P);                                                                        \
    }
#if defined(VEK_BUILD_ROUTINES)
#define VEK_DEFINE_LINE_(name, K, shape, N, P)                                                                         \
    VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_SHAPE_FORMAT_, (VEK_DEFINE_PIECE_, name, K, shape, N, P))
#else
#define VEK_DEFINE_LINE_(name, K, shape, N, P)                                                                         \
    VEK_SIGNATURE_entry(name##Entry, N, P) {                                                                           \
        return tierEntry(format, [&]<FormatSuffix F>() {                                                               \
            using E = Exported<K, F>;                                                                                  \
            return E::VEK_DEFINE_CALL_band(N, P);                                                                      \
        });                                                                                                            \
    }
#endif

// The family list's entries in this tier's namespace; in the routines build (VEK_BUILD_ROUTINES,
// see common/Exports.h) its named routines instead.
#define VEK_DEFINE_KERNELS(LIST)                                                                                       \
    namespace Vek::Kernels::VEK_TIER_NS {                                                                              \
    LIST(VEK_DEFINE_LINE_)                                                                                             \
    }
