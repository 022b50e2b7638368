#pragma once

// A point-wise family's exports, generated from one line per operation. The family header
// lists its operations,
//
//   #define VEK_SCALE_KERNELS(X) X(scale, Scale, GROUP4, 1, (FLOAT, w))
//   VEK_DECLARE_KERNELS(VEK_SCALE_KERNELS)
//
// which declares, for each line, the dispatcher the filters call (`scale(format, out, in0,
// band, progress, w)`) and in every tier namespace the entry the dispatcher chooses from
// (`scaleEntry`, scratch last) and the named per-format routines of the line's shape. The
// family's tier source defines them all with VEK_DEFINE_KERNELS (common/Exported.h) and its
// dispatcher file the dispatchers with VEK_DEFINE_DISPATCHERS; the header alone is the
// declarations-only mode of the same list.
//
// A line is X(name, Kernel, shape, inputs, params):
//   name    the dispatcher's name, and the stem of every exported name;
//   Kernel  the tier source's description of the operation (see common/Exported.h);
//   shape   which named routines the family exports per format (F is the format suffix):
//           GROUP4   nameKernel_F, nameRow_F (cursors), nameGroup4_F (cursors),
//                    nameGroup4Checked_F (spans)
//           PIXELS4  nameKernel_F, nameRow_F (cursors), namePixels4_F (cursors),
//                    namePixels4Checked_F (spans)
//           SPANROWS nameKernel_F, nameRow_F (spans), namePixels4Masked_F (spans, each
//                    image limited to its span), namePixels4_F (cursors)
//   inputs  the number of input images, 1 to 3, named in0, in1, in2;
//   params  (NONE, _) or (FLOAT, p): one float the call passes on, after the progress sink
//           in the band routines and before the images in the row and group routines.

#include <cstdint>

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include "kernels/common/FormatList.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

// ---- the pieces of a signature --------------------------------------------------------------

#define VEK_EXPORT_APPLY_(m, args) m args
#define VEK_EXPORT_UNPAREN_(...) __VA_ARGS__

// The parameter in each position: after the progress sink (declared and passed), between the
// row's y and its images (by reference), and first (by reference, for groups).
#define VEK_PARAM_DECL_(kind, p) VEK_PARAM_DECL_##kind(p)
#define VEK_PARAM_DECL_NONE(p)
#define VEK_PARAM_DECL_FLOAT(p) , float p
#define VEK_PARAM_PASS_(kind, p) VEK_PARAM_PASS_##kind(p)
#define VEK_PARAM_PASS_NONE(p)
#define VEK_PARAM_PASS_FLOAT(p) , p
#define VEK_PARAM_REF_(kind, p) VEK_PARAM_REF_##kind(p)
#define VEK_PARAM_REF_NONE(p)
#define VEK_PARAM_REF_FLOAT(p) , const float &p
#define VEK_PARAM_HEAD_(kind, p) VEK_PARAM_HEAD_##kind(p)
#define VEK_PARAM_HEAD_NONE(p)
#define VEK_PARAM_HEAD_FLOAT(p) const float &p,
#define VEK_PARAM_ARGS_(kind, p) VEK_PARAM_ARGS_##kind(p)
#define VEK_PARAM_ARGS_NONE(p)
#define VEK_PARAM_ARGS_FLOAT(p) p

// The input images as references, cursors, spans, names and addresses.
#define VEK_IMAGES_1 const IP::ImageRef &in0
#define VEK_IMAGES_2 VEK_IMAGES_1, const IP::ImageRef &in1
#define VEK_IMAGES_3 VEK_IMAGES_2, const IP::ImageRef &in2
#define VEK_CURSORS_1 RowCursor &in0
#define VEK_CURSORS_2 VEK_CURSORS_1, RowCursor &in1
#define VEK_CURSORS_3 VEK_CURSORS_2, RowCursor &in2
#define VEK_SPANS_1 const RowSpan &in0
#define VEK_SPANS_2 VEK_SPANS_1, const RowSpan &in1
#define VEK_SPANS_3 VEK_SPANS_2, const RowSpan &in2
#define VEK_NAMES_1 in0
#define VEK_NAMES_2 in0, in1
#define VEK_NAMES_3 in0, in1, in2
#define VEK_ADDRESSES_1 &in0
#define VEK_ADDRESSES_2 &in0, &in1
#define VEK_ADDRESSES_3 &in0, &in1, &in2

// The signature of each kind of routine.
#define VEK_SIGNATURE_band(fn, N, P)                                                                                   \
    bool fn(const IP::ImageRef &out, VEK_IMAGES_##N, const IP::Rect &band, Image::Progress &progress VEK_PARAM_DECL_ P)
#define VEK_SIGNATURE_cursorRow(fn, N, P)                                                                              \
    void fn(const IP::Rect &band, std::int32_t y VEK_PARAM_REF_ P, RowCursor &out, VEK_CURSORS_##N)
#define VEK_SIGNATURE_cursorGroup(fn, N, P) void fn(VEK_PARAM_HEAD_ P RowCursor &out, VEK_CURSORS_##N)
#define VEK_SIGNATURE_spanGroup(fn, N, P) void fn(VEK_PARAM_HEAD_ P const RowSpan &out, VEK_SPANS_##N)
#define VEK_SIGNATURE_maskedGroup(fn, N, P) VEK_SIGNATURE_spanGroup(fn, N, P)
#define VEK_SIGNATURE_spanRow(fn, N, P)                                                                                \
    void fn(const IP::Rect &band, std::int32_t y VEK_PARAM_REF_ P, const RowSpan &out, VEK_SPANS_##N)
#define VEK_SIGNATURE_entry(fn, N, P)                                                                                  \
    bool fn(IP::FormatSuffix format, const IP::ImageRef &out, VEK_IMAGES_##N, const IP::Rect &band,                    \
            Image::Progress &progress VEK_PARAM_DECL_ P, std::uint64_t *scratch)
#define VEK_SIGNATURE_dispatcher(fn, N, P)                                                                             \
    bool fn(IP::FormatSuffix format, const IP::ImageRef &out, VEK_IMAGES_##N, const IP::Rect &band,                    \
            Image::Progress &progress VEK_PARAM_DECL_ P)

// The named routines of each shape, as PIECE(kind, exported name, suffix, Kernel, N, P).
#define VEK_SHAPE_GROUP4(PIECE, s, name, K, N, P)                                                                      \
    PIECE(band, name##Kernel_##s, s, K, N, P)                                                                          \
    PIECE(cursorRow, name##Row_##s, s, K, N, P)                                                                        \
    PIECE(cursorGroup, name##Group4_##s, s, K, N, P)                                                                   \
    PIECE(spanGroup, name##Group4Checked_##s, s, K, N, P)
#define VEK_SHAPE_PIXELS4(PIECE, s, name, K, N, P)                                                                     \
    PIECE(band, name##Kernel_##s, s, K, N, P)                                                                          \
    PIECE(cursorRow, name##Row_##s, s, K, N, P)                                                                        \
    PIECE(cursorGroup, name##Pixels4_##s, s, K, N, P)                                                                  \
    PIECE(spanGroup, name##Pixels4Checked_##s, s, K, N, P)
#define VEK_SHAPE_SPANROWS(PIECE, s, name, K, N, P)                                                                    \
    PIECE(band, name##Kernel_##s, s, K, N, P)                                                                          \
    PIECE(spanRow, name##Row_##s, s, K, N, P)                                                                          \
    PIECE(maskedGroup, name##Pixels4Masked_##s, s, K, N, P)                                                              \
    PIECE(cursorGroup, name##Pixels4_##s, s, K, N, P)

#define VEK_SHAPE_(PIECE, s, name, K, shape, N, P) VEK_SHAPE_##shape(PIECE, s, name, K, N, P)
#define VEK_SHAPE_FORMAT_(suffix, piece_and_line)                                                                      \
    VEK_EXPORT_APPLY_(VEK_SHAPE_FORMAT_2_, (suffix, VEK_EXPORT_UNPAREN_ piece_and_line))
#define VEK_SHAPE_FORMAT_2_(s, PIECE, name, K, shape, N, P) VEK_SHAPE_(PIECE, s, name, K, shape, N, P)

// M(suffix, arg) once per format of the one list: the list's suffixes become the arguments of
// a call with one parameter per format (a format added to the list and not here fails to
// compile here).
#define VEK_FORMAT_SUFFIX_ITEM_(suffix, kind, red, white) suffix,
#define VEK_FOR_EACH_FORMAT_SUFFIX_WITH(M, arg)                                                                        \
    VEK_FORMAT_APPLY_(VEK_EACH_OF_15_, (M, arg, VEK_FOR_EACH_PIXEL_FORMAT(VEK_FORMAT_SUFFIX_ITEM_)))
#define VEK_FORMAT_APPLY_(m, args) m args
#define VEK_EACH_OF_15_(M, a, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15, end)               \
    M(s1, a) M(s2, a) M(s3, a) M(s4, a) M(s5, a) M(s6, a) M(s7, a) M(s8, a) M(s9, a) M(s10, a) M(s11, a) M(s12, a)     \
        M(s13, a) M(s14, a) M(s15, a)

// ---- declarations ---------------------------------------------------------------------------

#define VEK_DECLARE_PIECE_(kind, fn, s, K, N, P) VEK_SIGNATURE_##kind(fn, N, P);
#define VEK_DECLARE_TIER_LINE_(name, K, shape, N, P)                                                                   \
    VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_SHAPE_FORMAT_, (VEK_DECLARE_PIECE_, name, K, shape, N, P))                      \
    VEK_SIGNATURE_entry(name##Entry, N, P);
#define VEK_DECLARE_TIER_(tier, LIST)                                                                                  \
    namespace tier {                                                                                                   \
    LIST(VEK_DECLARE_TIER_LINE_)                                                                                       \
    }
#define VEK_DECLARE_DISPATCHER_(name, K, shape, N, P) VEK_SIGNATURE_dispatcher(name, N, P);

// The dispatchers, and every tier's entries and named routines, of the family's list.
#define VEK_DECLARE_KERNELS(LIST)                                                                                      \
    namespace Vek::Kernels {                                                                                           \
    LIST(VEK_DECLARE_DISPATCHER_)                                                                                      \
    VEK_FOR_EACH_TIER_WITH(VEK_DECLARE_TIER_, LIST)                                                                    \
    }

// ---- the dispatchers (the family's *Dispatch.cpp) -------------------------------------------

#define VEK_DEFINE_DISPATCHER_(name, K, shape, N, P)                                                                   \
    VEK_SIGNATURE_dispatcher(name, N, P) {                                                                             \
        static constexpr decltype(&portable::name##Entry) entries[kTierCount] = VEK_TIER_TABLE(name##Entry);           \
        return dispatch(entries, format, out, VEK_NAMES_##N, band, progress VEK_PARAM_PASS_ P);                        \
    }
#define VEK_DEFINE_DISPATCHERS(LIST)                                                                                   \
    namespace Vek::Kernels {                                                                                           \
    LIST(VEK_DEFINE_DISPATCHER_)                                                                                       \
    }
