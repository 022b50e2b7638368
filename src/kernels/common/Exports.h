#pragma once

// A point-wise family's exports, generated from one line per operation. The family header
// lists its operations,
//
//   #define VEK_SCALE_KERNELS(X) X(scale, Scale, GROUP4, 1, (FLOAT, w))
//   VEK_DECLARE_KERNELS(VEK_SCALE_KERNELS)
//
// which declares, for each line, the dispatcher the filters call (`scale(format, out, in0,
// band, progress, w)`) and in every tier namespace the entry the dispatcher chooses from
// (`scaleEntry`, with the dispatcher's parameters) and the named per-format routines of the
// line's shape. The family's tier source defines them with VEK_DEFINE_KERNELS
// (common/Exported.h), and the build writes the dispatchers' source, VEK_DEFINE_DISPATCHERS of
// the list (a family with a hand-written *Dispatch.cpp says it there); the header alone is the
// declarations-only mode of the same list.
//
// The named routines (and those of the routine lists below) are for tests, which call each
// tier's code by name; the dispatchers never call them. So every tier source that defines
// some is compiled twice per tier (cmake/KernelTiers.cmake, ROUTINES): for the kernels'
// library, where VEK_DEFINE_KERNELS defines the entries and VEK_DEFINE_ROUTINES nothing, and
// for a test-only library with VEK_BUILD_ROUTINES defined, where both define the named
// routines and nothing else (an entry written by hand next to a routine list is left out of
// that build). The plug-in links the first only.
//
// A line is X(name, Kernel, shape, inputs, params):
//   name    the dispatcher's name, and the stem of every exported name;
//   Kernel  the tier source's description of the operation (see common/Exported.h);
//   shape   which named routines the family exports per format (F is the format suffix):
//           BAND     nameKernel_F only
//           GROUP4   nameKernel_F, nameRow_F (cursors), nameGroup4_F (cursors),
//                    nameGroup4Checked_F (spans)
//           PIXELS4  the same with namePixels4_F and namePixels4Checked_F
//           GROUP, SPANGROUP, PIXELS4SPAN  the same with nameGroup_F and nameGroupClipped_F,
//                    nameGroup_F and nameSpanGroup_F, namePixels4_F and namePixels4Span_F
//           SPANROWS nameKernel_F, nameRow_F (spans), namePixels4Masked_F (spans, each
//                    image limited to its span), namePixels4_F (cursors)
//   inputs  the number of input images, 1 to 6, named in0 .. in5;
//   params  (NONE, _), (FLOAT, p) or (WEIGHTS, n): one float p, or n weights w0 .. w(n-1)
//           (2 to 5), that the call passes on after the progress sink in the band routines;
//           the row and group routines take p by reference, or the weights as one array,
//           before the images.
//
// A family that is not point-wise (neighbourhood windows, resampling, searches) writes its
// tier entry itself and declares it, with its dispatcher, one line per entry:
//
//   #define VEK_FILL_ENTRIES(X) X(fillRamp, (IP::FormatSuffix format, const IP::ImageRef &out), (format, out))
//   VEK_DECLARE_ENTRIES(VEK_FILL_ENTRIES)
//
// declares the dispatcher `fillRamp(format, out)` and in every tier namespace the entry
// `fillRampEntry(format, out)`; the build defines the dispatcher with
// VEK_DEFINE_ENTRY_DISPATCHERS.
//
// Such a family may also export named routines of shapes of its own (row functions, loaders,
// a band routine per format) from every tier, one line per routine in a list
// `#define VEK_RAMP_ROUTINES(X) ...` of lines like
//
//   X(PER_FORMAT, bool, rampKernel, (const IP::ImageRef &out, float step), rampBand, (F, true), (out, step))
//   X(ONCE, float, rampStep, (float width), stepOf, (), (width))
//
// that VEK_DECLARE_ROUTINES(VEK_RAMP_ROUTINES) declares in every tier namespace (the family
// header) and VEK_DEFINE_ROUTINES(VEK_RAMP_ROUTINES) defines in the tier source, after the
// functions the lines call. A line is X(kind, result, name, (parameters), impl, (template
// arguments), (arguments)), and the routine's body is `return impl<template arguments>(arguments);`
// (`return impl(arguments);` when the template arguments are ()):
//   PER_FORMAT  result name_F(parameters) for each of the fifteen formats, in whose body F names
//               the routine's format (rampKernel_U8R0 returns
//               rampBand<FormatSuffix::U8R0, true>(out, step)); F may also appear in the
//               arguments, as in (fromPlanar, (), (loadSpan<F>(span)));
//   ONCE        result name(parameters).
// impl is a function or function template of the tier source (usually in its anonymous
// namespace) or of the common layers. The body is the call itself rather than a call of a
// wrapper, so that the routine compiles as the hand-written function would.

#include <cstdint>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "kernels/common/PixelTypes.h"
#include "kernels/common/Tiers.h"

// ---- the pieces of a signature --------------------------------------------------------------

#define VEK_EXPORT_APPLY_(m, args) m args
#define VEK_EXPORT_UNPAREN_(...) __VA_ARGS__

// The parameter in each position: after the progress sink (declared and passed), between the
// row's y and its images (by reference), and first (by reference, for groups); the arguments
// the band routine builds its operation from, and those of the row and group routines.
#define VEK_PARAM_DECL_(kind, p) VEK_PARAM_DECL_##kind(p)
#define VEK_PARAM_DECL_NONE(p)
#define VEK_PARAM_DECL_FLOAT(p) , float p
#define VEK_PARAM_DECL_WEIGHTS(n) , VEK_WEIGHTS_DECL_##n
#define VEK_PARAM_PASS_(kind, p) VEK_PARAM_PASS_##kind(p)
#define VEK_PARAM_PASS_NONE(p)
#define VEK_PARAM_PASS_FLOAT(p) , p
#define VEK_PARAM_PASS_WEIGHTS(n) , VEK_WEIGHTS_##n
#define VEK_PARAM_REF_(kind, p) VEK_PARAM_REF_##kind(p)
#define VEK_PARAM_REF_NONE(p)
#define VEK_PARAM_REF_FLOAT(p) , const float &p
#define VEK_PARAM_REF_WEIGHTS(n) , const float *weights
#define VEK_PARAM_HEAD_(kind, p) VEK_PARAM_HEAD_##kind(p)
#define VEK_PARAM_HEAD_NONE(p)
#define VEK_PARAM_HEAD_FLOAT(p) const float &p,
#define VEK_PARAM_HEAD_WEIGHTS(n) const float *weights,
#define VEK_PARAM_ARGS_(kind, p) VEK_PARAM_ARGS_##kind(p)
#define VEK_PARAM_ARGS_NONE(p)
#define VEK_PARAM_ARGS_FLOAT(p) p
#define VEK_PARAM_ARGS_WEIGHTS(n) VEK_WEIGHTS_##n
#define VEK_PARAM_ROW_ARGS_(kind, p) VEK_PARAM_ROW_ARGS_##kind(p)
#define VEK_PARAM_ROW_ARGS_NONE(p)
#define VEK_PARAM_ROW_ARGS_FLOAT(p) p
#define VEK_PARAM_ROW_ARGS_WEIGHTS(n) weights

#define VEK_WEIGHTS_2 w0, w1
#define VEK_WEIGHTS_3 VEK_WEIGHTS_2, w2
#define VEK_WEIGHTS_4 VEK_WEIGHTS_3, w3
#define VEK_WEIGHTS_5 VEK_WEIGHTS_4, w4
#define VEK_WEIGHTS_DECL_2 float w0, float w1
#define VEK_WEIGHTS_DECL_3 VEK_WEIGHTS_DECL_2, float w2
#define VEK_WEIGHTS_DECL_4 VEK_WEIGHTS_DECL_3, float w3
#define VEK_WEIGHTS_DECL_5 VEK_WEIGHTS_DECL_4, float w4

// The input images as references, cursors, spans, names and addresses.
#define VEK_IMAGES_1 const IP::ImageRef &in0
#define VEK_IMAGES_2 VEK_IMAGES_1, const IP::ImageRef &in1
#define VEK_IMAGES_3 VEK_IMAGES_2, const IP::ImageRef &in2
#define VEK_IMAGES_4 VEK_IMAGES_3, const IP::ImageRef &in3
#define VEK_IMAGES_5 VEK_IMAGES_4, const IP::ImageRef &in4
#define VEK_IMAGES_6 VEK_IMAGES_5, const IP::ImageRef &in5
#define VEK_CURSORS_1 RowCursor &in0
#define VEK_CURSORS_2 VEK_CURSORS_1, RowCursor &in1
#define VEK_CURSORS_3 VEK_CURSORS_2, RowCursor &in2
#define VEK_CURSORS_4 VEK_CURSORS_3, RowCursor &in3
#define VEK_CURSORS_5 VEK_CURSORS_4, RowCursor &in4
#define VEK_CURSORS_6 VEK_CURSORS_5, RowCursor &in5
#define VEK_SPANS_1 const RowSpan &in0
#define VEK_SPANS_2 VEK_SPANS_1, const RowSpan &in1
#define VEK_SPANS_3 VEK_SPANS_2, const RowSpan &in2
#define VEK_SPANS_4 VEK_SPANS_3, const RowSpan &in3
#define VEK_SPANS_5 VEK_SPANS_4, const RowSpan &in4
#define VEK_SPANS_6 VEK_SPANS_5, const RowSpan &in5
#define VEK_NAMES_1 in0
#define VEK_NAMES_2 VEK_NAMES_1, in1
#define VEK_NAMES_3 VEK_NAMES_2, in2
#define VEK_NAMES_4 VEK_NAMES_3, in3
#define VEK_NAMES_5 VEK_NAMES_4, in4
#define VEK_NAMES_6 VEK_NAMES_5, in5
#define VEK_ADDRESSES_1 &in0
#define VEK_ADDRESSES_2 VEK_ADDRESSES_1, &in1
#define VEK_ADDRESSES_3 VEK_ADDRESSES_2, &in2
#define VEK_ADDRESSES_4 VEK_ADDRESSES_3, &in3
#define VEK_ADDRESSES_5 VEK_ADDRESSES_4, &in4
#define VEK_ADDRESSES_6 VEK_ADDRESSES_5, &in5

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
            Image::Progress &progress VEK_PARAM_DECL_ P)
#define VEK_SIGNATURE_dispatcher(fn, N, P)                                                                             \
    bool fn(IP::FormatSuffix format, const IP::ImageRef &out, VEK_IMAGES_##N, const IP::Rect &band,                    \
            Image::Progress &progress VEK_PARAM_DECL_ P)

// The named routines of each shape, as PIECE(kind, exported name, suffix, Kernel, N, P).
#define VEK_SHAPE_BAND(PIECE, s, name, K, N, P) PIECE(band, name##Kernel_##s, s, K, N, P)
// The band, the cursor row, the cursor group `Group` and the span group `Checked`.
#define VEK_SHAPE_ROWS_(PIECE, s, name, K, N, P, Group, Checked)                                                       \
    PIECE(band, name##Kernel_##s, s, K, N, P)                                                                          \
    PIECE(cursorRow, name##Row_##s, s, K, N, P)                                                                        \
    PIECE(cursorGroup, name##Group##_##s, s, K, N, P)                                                                  \
    PIECE(spanGroup, name##Checked##_##s, s, K, N, P)
#define VEK_SHAPE_GROUP4(PIECE, s, name, K, N, P) VEK_SHAPE_ROWS_(PIECE, s, name, K, N, P, Group4, Group4Checked)
#define VEK_SHAPE_PIXELS4(PIECE, s, name, K, N, P) VEK_SHAPE_ROWS_(PIECE, s, name, K, N, P, Pixels4, Pixels4Checked)
#define VEK_SHAPE_GROUP(PIECE, s, name, K, N, P) VEK_SHAPE_ROWS_(PIECE, s, name, K, N, P, Group, GroupClipped)
#define VEK_SHAPE_SPANGROUP(PIECE, s, name, K, N, P) VEK_SHAPE_ROWS_(PIECE, s, name, K, N, P, Group, SpanGroup)
#define VEK_SHAPE_PIXELS4SPAN(PIECE, s, name, K, N, P) VEK_SHAPE_ROWS_(PIECE, s, name, K, N, P, Pixels4, Pixels4Span)
#define VEK_SHAPE_SPANROWS(PIECE, s, name, K, N, P)                                                                    \
    PIECE(band, name##Kernel_##s, s, K, N, P)                                                                          \
    PIECE(spanRow, name##Row_##s, s, K, N, P)                                                                          \
    PIECE(maskedGroup, name##Pixels4Masked_##s, s, K, N, P)                                                            \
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
#define VEK_EACH_OF_15_(M, a, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15, end)                   \
    M(s1, a)                                                                                                           \
    M(s2, a)                                                                                                           \
    M(s3, a)                                                                                                           \
    M(s4, a) M(s5, a) M(s6, a) M(s7, a) M(s8, a) M(s9, a) M(s10, a) M(s11, a) M(s12, a) M(s13, a) M(s14, a) M(s15, a)

// ---- declarations ---------------------------------------------------------------------------

#define VEK_DECLARE_PIECE_(kind, fn, s, K, N, P) VEK_SIGNATURE_##kind(fn, N, P);
#define VEK_DECLARE_TIER_LINE_(name, K, shape, N, P)                                                                   \
    VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_SHAPE_FORMAT_, (VEK_DECLARE_PIECE_, name, K, shape, N, P))                     \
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

// ---- the dispatchers (the source the build writes, or a hand-written *Dispatch.cpp) ------

#define VEK_DEFINE_DISPATCHER_(name, K, shape, N, P)                                                                   \
    VEK_SIGNATURE_dispatcher(name, N, P) {                                                                             \
        static constexpr decltype(&portable::name##Entry) entries[kTierCount] = VEK_TIER_TABLE(name##Entry);           \
        return dispatch(entries, format, out, VEK_NAMES_##N, band, progress VEK_PARAM_PASS_ P);                        \
    }
#define VEK_DEFINE_DISPATCHERS(LIST)                                                                                   \
    namespace Vek::Kernels {                                                                                           \
    LIST(VEK_DEFINE_DISPATCHER_)                                                                                       \
    }

// ---- entries declared by hand -----------------------------------------------------------------

#define VEK_DECLARE_ENTRY_DISPATCHER_(name, params, args) bool name params;
#define VEK_DECLARE_ENTRY_TIER_LINE_(name, params, args) bool name##Entry params;
#define VEK_DECLARE_ENTRY_TIER_(tier, LIST)                                                                            \
    namespace tier {                                                                                                   \
    LIST(VEK_DECLARE_ENTRY_TIER_LINE_)                                                                                 \
    }

// The dispatchers and every tier's entries of a list X(name, (parameters), (arguments)).
#define VEK_DECLARE_ENTRIES(LIST)                                                                                      \
    namespace Vek::Kernels {                                                                                           \
    LIST(VEK_DECLARE_ENTRY_DISPATCHER_)                                                                                \
    VEK_FOR_EACH_TIER_WITH(VEK_DECLARE_ENTRY_TIER_, LIST)                                                              \
    }

#define VEK_DEFINE_ENTRY_DISPATCHER_(name, params, args)                                                               \
    bool name params {                                                                                                 \
        static constexpr decltype(&portable::name##Entry) entries[kTierCount] = VEK_TIER_TABLE(name##Entry);           \
        return dispatch(entries, VEK_EXPORT_UNPAREN_ args);                                                            \
    }
#define VEK_DEFINE_ENTRY_DISPATCHERS(LIST)                                                                             \
    namespace Vek::Kernels {                                                                                           \
    LIST(VEK_DEFINE_ENTRY_DISPATCHER_)                                                                                 \
    }

// ---- named routines of a routine list ---------------------------------------------------------

#define VEK_ROUTINE_APPLY_(m, args) m args
#define VEK_ROUTINE_TARGS_APPLY_(m, args) m args
#define VEK_ROUTINE_UNPAREN_(...) __VA_ARGS__
// The call's template arguments in brackets, or nothing when there are none.
#define VEK_ROUTINE_TARGS_(...) __VA_OPT__(<__VA_ARGS__>)

#define VEK_DECLARE_ROUTINE_(kind, result, name, params, impl, targs, args)                                            \
    VEK_DECLARE_ROUTINE_##kind(result, name, params)
#define VEK_DECLARE_ROUTINE_ONCE(result, name, params) result name params;
#define VEK_DECLARE_ROUTINE_PER_FORMAT(result, stem, params)                                                           \
    VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_DECLARE_FORMAT_ROUTINE_, (result, stem, params))
#define VEK_DECLARE_FORMAT_ROUTINE_(s, line)                                                                           \
    VEK_ROUTINE_APPLY_(VEK_DECLARE_FORMAT_ROUTINE_2_, (s, VEK_ROUTINE_UNPAREN_ line))
#define VEK_DECLARE_FORMAT_ROUTINE_2_(s, result, stem, params) result stem##_##s params;
#define VEK_DECLARE_ROUTINES_TIER_(tier, LIST)                                                                         \
    namespace tier {                                                                                                   \
    LIST(VEK_DECLARE_ROUTINE_)                                                                                         \
    }

// Every tier's named routines of a list X(kind, result, name, (parameters), impl, (template
// arguments), (arguments)): declarations only, for the family header.
#define VEK_DECLARE_ROUTINES(LIST)                                                                                     \
    namespace Vek::Kernels {                                                                                           \
    VEK_FOR_EACH_TIER_WITH(VEK_DECLARE_ROUTINES_TIER_, LIST)                                                           \
    }

// M(s, line) for each line of a comma list of parenthesised lines (at most 16), through
// repeated rescans: each rescan takes one line off the front.
#define VEK_ROUTINE_SCAN1_(...) __VA_ARGS__
#define VEK_ROUTINE_SCAN4_(...)                                                                                        \
    VEK_ROUTINE_SCAN1_(VEK_ROUTINE_SCAN1_(VEK_ROUTINE_SCAN1_(VEK_ROUTINE_SCAN1_(__VA_ARGS__))))
#define VEK_ROUTINE_SCAN_(...)                                                                                         \
    VEK_ROUTINE_SCAN4_(VEK_ROUTINE_SCAN4_(VEK_ROUTINE_SCAN4_(VEK_ROUTINE_SCAN4_(__VA_ARGS__))))
#define VEK_ROUTINE_PARENS_ ()
#define VEK_ROUTINE_EACH_(M, s, ...) __VA_OPT__(VEK_ROUTINE_SCAN_(VEK_ROUTINE_EACH_STEP_(M, s, __VA_ARGS__)))
#define VEK_ROUTINE_EACH_STEP_(M, s, line, ...)                                                                        \
    M(s, line) __VA_OPT__(VEK_ROUTINE_EACH_AGAIN_ VEK_ROUTINE_PARENS_(M, s, __VA_ARGS__))
#define VEK_ROUTINE_EACH_AGAIN_() VEK_ROUTINE_EACH_STEP_
#define VEK_ROUTINE_LINE_(...) , (__VA_ARGS__)

// Format by format, every PER_FORMAT line's routine of that format; then the ONCE lines.
#define VEK_ROUTINE_EACH_APPLY_(m, args) m args
#define VEK_DEFINE_FORMAT_ROUTINES_(s, LIST)                                                                           \
    VEK_ROUTINE_EACH_APPLY_(VEK_ROUTINE_EACH_, (VEK_DEFINE_FORMAT_LINE_, s LIST(VEK_ROUTINE_LINE_)))
#define VEK_DEFINE_FORMAT_LINE_(s, line) VEK_ROUTINE_APPLY_(VEK_DEFINE_FORMAT_LINE_2_, (s, VEK_ROUTINE_UNPAREN_ line))
#define VEK_DEFINE_FORMAT_LINE_2_(s, kind, result, name, params, impl, targs, args)                                    \
    VEK_DEFINE_FORMAT_LINE_##kind(s, result, name, params, impl, targs, args)
#define VEK_DEFINE_FORMAT_LINE_ONCE(s, result, name, params, impl, targs, args)
#define VEK_DEFINE_FORMAT_LINE_PER_FORMAT(s, result, stem, params, impl, targs, args)                                  \
    result stem##_##s params {                                                                                         \
        constexpr IP::FormatSuffix F = IP::FormatSuffix::s;                                                            \
        return impl VEK_ROUTINE_TARGS_APPLY_(VEK_ROUTINE_TARGS_, targs) args;                                          \
    }
#define VEK_DEFINE_ONCE_LINE_(kind, result, name, params, impl, targs, args)                                           \
    VEK_DEFINE_ONCE_LINE_##kind(result, name, params, impl, targs, args)
#define VEK_DEFINE_ONCE_LINE_PER_FORMAT(result, name, params, impl, targs, args)
#define VEK_DEFINE_ONCE_LINE_ONCE(result, name, params, impl, targs, args)                                             \
    result name params {                                                                                               \
        return impl VEK_ROUTINE_TARGS_APPLY_(VEK_ROUTINE_TARGS_, targs) args;                                          \
    }

// The definitions of the list's routines in this tier's namespace (the tier source, after the
// functions the lines call), in the routines build only. Each format's routines are defined
// together, in the order of the list: the optimiser's choices over a large source (what it
// inlines, what it clones) depend on the order of its functions, and this keeps the code of a
// source the same when it moves from one routine per function to one line per routine.
#if defined(VEK_BUILD_ROUTINES)
#define VEK_DEFINE_ROUTINES(LIST)                                                                                      \
    namespace Vek::Kernels::VEK_TIER_NS {                                                                              \
    VEK_FOR_EACH_FORMAT_SUFFIX_WITH(VEK_DEFINE_FORMAT_ROUTINES_, LIST)                                                 \
    LIST(VEK_DEFINE_ONCE_LINE_)                                                                                        \
    }
#else
#define VEK_DEFINE_ROUTINES(LIST)
#endif
