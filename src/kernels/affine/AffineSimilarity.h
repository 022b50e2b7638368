#pragma once

// The affine-similarity kernels. From the local variances P, Q and the local covariance T
// of two high-passed frames (four-channel float each) the affine similarity sum is, per
// pixel, with the channels taken in the order R, G, B, A:
//   M = P > Q ? P : Q;  nP = P == 0 ? 1 : P;  nQ likewise;  q = (T * T / nP) / nQ;
//   s = q with the sign of T;  m = 1 < 1 - s ? 1 : 1 - s;
//   S = M_R * m_R, then S = fma(M_G, m_G, S), fma(M_B, m_B, S), fma(M_A, m_A, S)
// (each fused step rounds once in every build, as `fmadd` does). The weight of a sum or of
// an image's red channel v is exp(-|v| / x^2), written into all four channels.

#include "kernels/common/Exports.h"

// The three entries, each with its dispatcher:
//   affineSimilarityFinal: out = S in all four channels; every image four-channel float,
//       positions 0..3 taken as R, G, B, A.
//   affineSimilarityExp: out (in the layer format) = exp(-|red of in| / x^2); in is
//       four-channel float in the format's channel order.
//   affineSimilarityExp3: out (in the layer format) = exp(-|S| / x^2), S from P, Q, T in the
//       format's channel order.
#define VEK_AFFINE_SIMILARITY_ENTRIES(X)                                                                               \
    X(affineSimilarityFinal,                                                                                           \
      (const IP::ImageRef &out, const IP::ImageRef &p, const IP::ImageRef &q, const IP::ImageRef &t,                   \
       const IP::Rect &band, Image::Progress &progress),                                                               \
      (out, p, q, t, band, progress))                                                                                  \
    X(affineSimilarityExp,                                                                                             \
      (IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band,                 \
       Image::Progress &progress, float x),                                                                            \
      (format, out, in, band, progress, x))                                                                            \
    X(affineSimilarityExp3,                                                                                            \
      (IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &p, const IP::ImageRef &q,                 \
       const IP::ImageRef &t, const IP::Rect &band, Image::Progress &progress, float x),                               \
      (format, out, p, q, t, band, progress, x))

VEK_DECLARE_ENTRIES(VEK_AFFINE_SIMILARITY_ENTRIES)

// The band routines by name in every tier: the two weights per format, and the final sum,
// one list per tier source.
#define VEK_AFFINE_SIMILARITY_EXP_ROUTINES(X)                                                                          \
    X(PER_FORMAT, bool, affineSimilarityExpKernel,                                                                     \
      (const IP::ImageRef &out, const IP::ImageRef &in, const IP::Rect &band, Image::Progress &progress, float x),     \
      affineSimilarityExpKernel, (F), (out, in, band, progress, x))
#define VEK_AFFINE_SIMILARITY_EXP3_ROUTINES(X)                                                                         \
    X(PER_FORMAT, bool, affineSimilarityExp3Kernel,                                                                    \
      (const IP::ImageRef &out, const IP::ImageRef &p, const IP::ImageRef &q, const IP::ImageRef &t,                   \
       const IP::Rect &band, Image::Progress &progress, float x),                                                      \
      affineSimilarityExp3Kernel, (F), (out, p, q, t, band, progress, x))
#define VEK_AFFINE_SIMILARITY_FINAL_ROUTINES(X)                                                                        \
    X(ONCE, bool, affineSimilarityFinalKernel,                                                                         \
      (const IP::ImageRef &out, const IP::ImageRef &p, const IP::ImageRef &q, const IP::ImageRef &t,                   \
       const IP::Rect &band, Image::Progress &progress),                                                               \
      affineSimilarityFinalSum, (), (out, p, q, t, band, progress))
#define VEK_AFFINE_SIMILARITY_ROUTINES(X)                                                                              \
    VEK_AFFINE_SIMILARITY_EXP_ROUTINES(X) VEK_AFFINE_SIMILARITY_EXP3_ROUTINES(X) VEK_AFFINE_SIMILARITY_FINAL_ROUTINES(X)
VEK_DECLARE_ROUTINES(VEK_AFFINE_SIMILARITY_ROUTINES)
