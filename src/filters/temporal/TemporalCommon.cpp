#include "filters/temporal/TemporalCommon.h"

#include <string>

#include "graph/Exception.h"
#include "kernels/common/FormatTraits.h"

namespace Vek::IP {

PixelFormat temporalFloatFormat(const PixelFormat &format) {
    PixelFormat f = format;
    f.channels = 4;
    f.type = 5;
    return f;
}

FormatSuffix temporalFloatSuffix(FormatSuffix layerFormat) {
    return Kernels::kFormatTraits[int(layerFormat)].floatFormat;
}

KernelArgument floatKernelArgument(const char *name, float value) {
    KernelArgument a;
    a.name = name;
    a.type = 1;
    a.values[0].f = value;
    return a;
}

ImageRef temporalImage(const KernelImage &image, FormatSuffix expected, const char *where) {
    if (!image.hasPixels())
        return ImageRef();
    if (image.format != expected)
        throw Exception(where, std::string("a layer in ") + formatSuffixName(image.format) + " where the kernel reads " +
                                   formatSuffixName(expected));
    return image.ref;
}

FormatSuffix temporalDecidingFormat(const Layer *layer, const char *where) {
    if (!layer)
        throw Exception(where, "no layer to take the pixel format from");
    return requireFormat(*layer, where);
}

} // namespace Vek::IP
