#include "filters/temporal/TemporalCommon.h"

#include <string>

#include "core/Exception.h"
#include "core/FormatTraits.h"
#include "gpu/Driver.h"
#include "graph/LayerFormat.h"

namespace Vek::IP {

PixelFormat temporalFloatFormat(const PixelFormat &format) {
    PixelFormat f = format;
    f.channels = 4;
    f.type = SampleType::Float;
    return f;
}

FormatSuffix temporalFloatSuffix(FormatSuffix layerFormat) {
    return Kernels::kFormatTraits[int(layerFormat)].floatFormat;
}

ProgramSource temporalProgramSource(const GPGPUContext *ctx, const char *kernel) {
    // The program texts are OpenCL C: only a driver that builds such programs gets them.
    if (!ctx || !Vek::GPGPU::buildsOpenClPrograms(ctx->driver, ctx->host, ctx->driverContext))
        return ProgramSource();
    ProgramSource source;
    // Each kernel is a table of its own (its last piece is its kernel, as fusion needs), so
    // the program takes the kernel's name: one name for all of them would let the first
    // kernel's build stand in for the others in the context's program cache.
    source.name = kernel;
    source.kernel = kernel;
    source.table = Vek::GPGPU::packedProgram(kernel);
    return source;
}

KernelArgument floatKernelArgument(const char *name, float value) {
    KernelArgument a;
    a.name = name;
    a.type = ArgumentType::Float1;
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
