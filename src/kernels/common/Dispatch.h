#pragma once

// The entries the filters call: one per kernel family, taking the layer format. Each tries
// the tier builds in the order AVX-512, AVX2 with FMA, SSE4.1, SSE2, portable (reading the
// CPU feature word before each test); a build that answers false hands the band on.
//
// A kernel family is: an operation type on Planar groups and its thin named entries in one
// file under kernels/<family>/ (listed in the SOURCES of vek_kernels, so it is built per
// tier, and walking its bands with walkBand of Walk.h), its declarations in a .inc file
// listed in TierApi.inc, its dispatcher here, and for the tests a KernelFamily (formats,
// call, scalar model) in tests/kernels/KernelFamilies.cpp with a line in the sweep table.

#include "graph/ImageRef.h"
#include "graph/Progress.h"
#include "graph/Rect.h"
#include "kernels/common/FormatList.h"

namespace Vek::Kernels {

// out = in0 premultiplied by its alpha and by w, four floats in in0's channel order.
bool temporalAdd1(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::Rect &band,
                  Image::Progress &progress, float w);

// out = in1 + w * in0 premultiplied; in1 and out are float images in in0's channel order.
bool temporalAdd2(IP::FormatSuffix format, const IP::ImageRef &out, const IP::ImageRef &in0, const IP::ImageRef &in1,
                  const IP::Rect &band, Image::Progress &progress, float w);

} // namespace Vek::Kernels
