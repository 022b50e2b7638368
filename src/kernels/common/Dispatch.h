#pragma once

// The entries the filters call: one per kernel family, taking the layer format. Each tries
// the tier builds in the order AVX-512, AVX2 with FMA, SSE4.1, SSE2, portable (reading the
// CPU feature word before each test); a build that answers false hands the band on.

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
