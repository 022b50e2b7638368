#include "gpu/opencl/CLCopy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/DriverCodes.h"
#include "gpu/HostPixels.h"
#include "gpu/opencl/CLProgram.h"
#include "gpu/opencl/CLRun.h"
#include "gpu/opencl/CLServices.h"

namespace Vek::GPGPU::OpenCL {

using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

namespace {

constexpr std::uint8_t kIdentityOrder = 27;

constexpr const char *kTypeNames[] = {"uchar", "char", "ushort", "short", "half", "float"};
constexpr int kFullScale[] = {255, 127, 65535, 32767};

int typeIndex(const PixelFormat &f) {
    return f.type >= 0 && f.type < 6 ? f.type : 0;
}

std::int64_t pixelBytes(const PixelFormat &f) {
    return f.channels * PixelFormat::sampleBytes(f.type);
}

bool isDevice(const CLMemory &m) {
    return m.kind == MemoryKind::Image || m.kind == MemoryKind::Buffer;
}

// The order the values of an object come in: images and objects of fewer than four
// channels give theirs in the identity order.
std::uint8_t valueOrder(const CLMemory &m) {
    return m.kind == MemoryKind::Buffer && m.format.channels == 4 ? m.format.order : kIdentityOrder;
}

// A copy reduced to what lies inside both rectangles and both objects; the origins are
// relative to each object's first pixel.
struct Span {
    std::int64_t sx = 0, sy = 0, dx = 0, dy = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};

Span clip(const Rect &S, const Rect &D, const Rect &source, const Rect &destination) {
    const std::int64_t ox = std::int64_t(D.x0) - S.x0, oy = std::int64_t(D.y0) - S.y0;
    // In source coordinates.
    const std::int64_t x0 = std::max(
        {std::int64_t(S.x0), std::int64_t(source.x0), std::int64_t(D.x0) - ox, std::int64_t(destination.x0) - ox});
    const std::int64_t y0 = std::max(
        {std::int64_t(S.y0), std::int64_t(source.y0), std::int64_t(D.y0) - oy, std::int64_t(destination.y0) - oy});
    const std::int64_t x1 = std::min(
        {std::int64_t(S.x1), std::int64_t(source.x1), std::int64_t(D.x1) - ox, std::int64_t(destination.x1) - ox});
    const std::int64_t y1 = std::min(
        {std::int64_t(S.y1), std::int64_t(source.y1), std::int64_t(D.y1) - oy, std::int64_t(destination.y1) - oy});
    Span s;
    s.sx = x0 - source.x0;
    s.sy = y0 - source.y0;
    s.dx = x0 + ox - destination.x0;
    s.dy = y0 + oy - destination.y0;
    s.w = x1 - x0;
    s.h = y1 - y0;
    return s;
}

void sameTypesOrThrow(const PixelFormat &a, const PixelFormat &b, const char *place) {
    const bool floats = (a.type == SampleType::Half || a.type == SampleType::Float) &&
                        (b.type == SampleType::Half || b.type == SampleType::Float);
    if (a.type != b.type && !floats)
        throw Vek::Exception(place, "data type mismatch");
}

int channelsOf(const PixelFormat &f) {
    return static_cast<int>(std::clamp<std::int64_t>(f.channels, 1, 4));
}

std::string widthSuffix(int channels) {
    return channels > 1 ? std::to_string(channels) : std::string();
}

// The type that holds a format's values in a copy kernel: half samples are worked on as
// floats (loaded and stored by the half functions).
std::string valueTypeName(const PixelFormat &f) {
    const int t = typeIndex(f);
    return std::string(t == 4 ? "float" : kTypeNames[t]) + widthSuffix(channelsOf(f));
}

// The element type of a buffer parameter. Pixels of three channels are read and written
// with the vload3/vstore3 forms, from a pointer to single samples; single and triple halves
// through a pointer to half, which needs no half support of the device.
std::string bufferTypeName(const PixelFormat &f, bool fp16) {
    const int t = typeIndex(f), n = channelsOf(f);
    if (t == 4 && (n == 1 || n == 3))
        return "half";
    const std::string base = t == 4 ? (fp16 ? "half" : "ushort") : kTypeNames[t];
    return n == 3 ? base : base + widthSuffix(n);
}

std::string fullScaleText(int type) {
    return std::to_string(kFullScale[type]);
}

bool isFloatType(int t) {
    return t == 4 || t == 5;
}

bool signedType(int t) {
    return t == 1 || t == 3;
}

// The formats of a copy kernel's two sides as the conversion sees them: equal channel counts
// (the loaded value is reshaped first) and a float of that width for the float steps.
PixelFormat withChannels(PixelFormat f, int channels) {
    f.channels = channels;
    return f;
}

PixelFormat floatOf(int channels) {
    PixelFormat f;
    f.type = SampleType::Float;
    f.channels = channels;
    f.order = kIdentityOrder;
    f.max = 0;
    return f;
}

// The value `a` (n channels of `type`) with m channels: widened as images read (zero colour,
// alpha one: full scale for integers), two channels being value and alpha; narrowed by
// dropping what the destination has no room for.
std::string reshaped(const std::string &a, int n, int m, int type) {
    if (n == m)
        return a;
    const std::string scalar = type == 4 ? "float" : kTypeNames[type];
    const std::string zero = "(" + scalar + ")(0)";
    const std::string one =
        isFloatType(type) ? "(" + scalar + ")(1.0f)" : "(" + scalar + ")(" + fullScaleText(type) + ")";
    std::string four;
    switch (n) {
    case 1:
        four = "(" + scalar + "4)(" + a + ", " + zero + ", " + zero + ", " + one + ")";
        break;
    case 2:
        four = "(" + scalar + "4)((" + a + ").x, " + zero + ", " + zero + ", (" + a + ").y)";
        break;
    case 3:
        four = "(" + scalar + "4)(" + a + ", " + one + ")";
        break;
    default:
        four = a;
    }
    switch (m) {
    case 1:
        return "(" + four + ").x";
    case 2:
        return "(" + four + ").xw";
    case 3:
        return "(" + four + ").xyz";
    default:
        return four;
    }
}

// The load of source pixel pos1 of a buffer.
std::string bufferLoad(const PixelFormat &f) {
    const std::string at = "pos1.y * srcStride + pos1.x";
    if (typeIndex(f) == 4)
        switch (channelsOf(f)) {
        case 1:
            return "vload_half(" + at + ", src)";
        case 2:
            return "Vek_vloada_half2(" + at + ", src)";
        case 3:
            return "vload_half3(" + at + ", src)";
        default:
            return "Vek_vloada_half4(" + at + ", src)";
        }
    if (channelsOf(f) == 3)
        return "vload3(" + at + ", src)";
    return "src[" + at + "]";
}

// The store of v into destination pixel pos of a buffer.
std::string bufferStore(const PixelFormat &f, bool fp16) {
    const std::string at = "pos.y * dstStride + pos.x";
    if (typeIndex(f) == 4)
        switch (channelsOf(f)) {
        case 1:
            return "vstore_half(v, " + at + ", dstImage)";
        case 2:
            return fp16 ? "vstorea_half2(v, " + at + ", (__global half *)dstImage)"
                        : "Vek_vstorea_half2(v, " + at + ", dstImage)";
        case 3:
            return "vstore_half3(v, " + at + ", dstImage)";
        default:
            return fp16 ? "vstorea_half4(v, " + at + ", (__global half *)dstImage)"
                        : "Vek_vstorea_half4(v, " + at + ", dstImage)";
        }
    if (channelsOf(f) == 3)
        return "vstore3(v, " + at + ", dstImage)";
    return "dstImage[" + at + "] = v";
}

// Aligned loads and stores of two and four halves at an element offset, in memory order:
// through the device's vector half functions where it has half support, else one half at a
// time through a view of the ushort vectors as halves. One text serves both.
const char *const kHalfAccess = R"(#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
float2 Vek_vloada_half2(size_t i, const __global half2 *p) { return vloada_half2(i, (const __global half *)p); }
void Vek_vstorea_half2(float2 v, size_t i, __global half2 *p) { vstorea_half2(v, i, (__global half *)p); }
float4 Vek_vloada_half4(size_t i, const __global half4 *p) { return vloada_half4(i, (const __global half *)p); }
void Vek_vstorea_half4(float4 v, size_t i, __global half4 *p) { vstorea_half4(v, i, (__global half *)p); }
#else
float2 Vek_vloada_half2(size_t i, const __global ushort2 *p) {
    const __global half *h = (const __global half *)p + i * 2;
    return (float2)(vload_half(0, h), vload_half(1, h));
}
void Vek_vstorea_half2(float2 v, size_t i, __global ushort2 *p) {
    __global half *h = (__global half *)p + i * 2;
    vstore_half(v.x, 0, h);
    vstore_half(v.y, 1, h);
}
float4 Vek_vloada_half4(size_t i, const __global ushort4 *p) {
    const __global half *h = (const __global half *)p + i * 4;
    return (float4)(vload_half(0, h), vload_half(1, h), vload_half(2, h), vload_half(3, h));
}
void Vek_vstorea_half4(float4 v, size_t i, __global ushort4 *p) {
    __global half *h = (__global half *)p + i * 4;
    vstore_half(v.x, 0, h);
    vstore_half(v.y, 1, h);
    vstore_half(v.z, 2, h);
    vstore_half(v.w, 3, h);
}
#endif
)";

// The copy's one source of truth for the value a sample becomes: "conversion(load)closing",
// where the conversion opens and the kernel writes "(" load ")" after it. Both sides have the
// same channel count here.
struct Conversion {
    std::string open, close;
};

Conversion conversionBetween(const PixelFormat &S, const PixelFormat &T) {
    return Conversion{conversionExpression(S, T), conversionClosing(S, T)};
}

// "open(" value ")close" for one conversion.
std::string converted(const PixelFormat &S, const PixelFormat &T, const std::string &value) {
    const Conversion c = conversionBetween(S, T);
    return c.open + "(" + value + ")" + c.close;
}

// The scale exactly (nine significant digits round-trip a float), as a float literal.
std::string scaleText(float scale) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(scale));
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s + "f";
}

std::string swizzleText(const std::array<int, 4> &swizzle) {
    const char *letters = "xyzw";
    return {letters[swizzle[0]], letters[swizzle[1]], letters[swizzle[2]], letters[swizzle[3]]};
}

std::string copyKernelText(const CLMemory &src, const CLMemory &dst, const std::array<int, 4> &swizzle, float scale,
                           bool clamp, bool fp16) {
    const bool srcBuffer = src.kind == MemoryKind::Buffer, dstBuffer = dst.kind == MemoryKind::Buffer;
    const PixelFormat &S = src.format, &T = dst.format;
    const int n = channelsOf(T);
    const std::string V = valueTypeName(T), F = n > 1 ? "float" + widthSuffix(n) : std::string("float");
    // Scaling takes the white level of one side to the other's; where the destination's white
    // lies below its full scale, what comes in brighter than white stops at white.
    const bool scaled = scale != 1.0f || clamp;
    const auto scaledTerm = [&](const std::string &value, const std::string &type) {
        const std::string v = clamp ? "min(" + value + ", (" + type + ")(1.f))" : value;
        return v + " * (" + type + ")(" + scaleText(scale) + ")";
    };
    std::string t;
    if (srcBuffer || dstBuffer) {
        if (channelsOf(S) < 4 || channelsOf(T) < 4)
            t += "#pragma OPENCL EXTENSION cl_khr_byte_addressable_store : enable\n";
        if (typeIndex(S) == 4 || typeIndex(T) == 4)
            t += kHalfAccess;
    }
    t += "kernel void\nkmain(";
    if (dstBuffer)
        t += "__global " + bufferTypeName(T, fp16) +
             " *dstImage,\n      const int4 dstBounds,\n      const int dstStride,\n";
    else
        t += "write_only image2d_t dstImage,\n      const int4 dstBounds,\n";
    if (srcBuffer)
        t += "      __global const " + bufferTypeName(S, fp16) +
             " *src,\n      const int4 srcBounds,\n      const int srcStride,\n";
    else
        t += "      read_only image2d_t src1,\n      const int4 srcBounds,\n";
    // The copied block: its first destination and source pixels relative to each object's
    // first pixel, and its size, so that any sub-rectangle lands where it belongs.
    t += "      const int4 origins,\n      const int2 size)\n{\n";
    t += "    const int2 g = (int2)(get_global_id(0), get_global_id(1));\n";
    t += "    if (any(g >= size)) return;\n";
    t += "    const int2 pos = g + origins.xy;\n";
    t += dstBuffer ? "    if (any(pos >= (dstBounds.zw - dstBounds.xy))) return;\n"
                   : "    if (any(pos >= get_image_dim(dstImage))) return;\n";
    t += "    const int2 pos1 = g + origins.zw;\n";
    if (!srcBuffer)
        t += "    const sampler_t sampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | "
             "CLK_FILTER_NEAREST;\n    float4 rgba = read_imagef(src1, sampler, pos1);\n";
    const std::string swizzled = n == 4 ? "    v = v." + swizzleText(swizzle) + ";\n" : std::string();
    if (dstBuffer && srcBuffer) {
        // The loaded value with the destination's channel count, still of the source's type.
        std::string load = bufferLoad(S);
        if (channelsOf(S) != n) {
            t += "    const " + valueTypeName(S) + " a = " + load + ";\n";
            load = reshaped("a", channelsOf(S), n, typeIndex(S));
        }
        const PixelFormat S1 = withChannels(S, n), F1 = floatOf(n);
        if (!scaled)
            t += "    " + V + " v = " + converted(S1, T, load) + ";\n";
        else
            t += "    " + V + " v = " + converted(F1, T, scaledTerm(converted(S1, F1, load), F)) + ";\n";
        t += swizzled;
        t += "    " + bufferStore(T, fp16) + ";\n";
    } else if (dstBuffer) {
        if (scaled)
            t += "    rgba = " + scaledTerm("rgba", "float4") + ";\n";
        t += "    " + V + " v = " + converted(floatOf(n), T, reshaped("rgba", 4, n, SampleType::Float)) + ";\n";
        t += swizzled;
        t += "    " + bufferStore(T, fp16) + ";\n";
    } else if (srcBuffer) {
        const int m = channelsOf(S);
        const std::string value = converted(S, floatOf(m), bufferLoad(S));
        if (m == 4) {
            t += "    float4 v = " + value + ";\n";
        } else {
            t += "    const " + valueTypeName(floatOf(m)) + " a = " + value + ";\n";
            t += "    float4 v = " + reshaped("a", m, 4, SampleType::Float) + ";\n";
        }
        if (scaled)
            t += "    v = " + scaledTerm("v", "float4") + ";\n";
        t += "    write_imagef(dstImage, pos, v." + swizzleText(swizzle) + ");\n";
    } else {
        const std::string v = "rgba." + swizzleText(swizzle);
        t += "    rgba = " + (clamp ? "min(" + v + ", (float4)(1.f))" : v) + " * (float4)(" + scaleText(scale) + ");\n";
        t += "    write_imagef(dstImage, pos, rgba);\n";
    }
    t += "}\n";
    return t;
}

// Runs the copy kernel for the span from source into destination: values go through
// the swizzle, are clamped to white when asked, then scaled.
void runCopyKernel(Host *host, CLDriverContext &c, CLMemory &src, CLMemory &dst, const Span &s,
                   const std::array<int, 4> &swizzle, float scale, bool clamp) {
    std::string name = copyProgramName(src, dst, swizzle, scale);
    if (clamp)
        name += "_white";
    void *program = findBuiltProgram(c, name);
    if (program == nullptr) {
        const std::string text = copyKernelText(src, dst, swizzle, scale, clamp, c.hasExtension("cl_khr_fp16"));
        try {
            program = buildProgram(host, &c, text.c_str(), nullptr, "", nullptr);
        } catch (...) {
            c.programs[name] = nullptr;
            throw;
        }
        // A buffer source is read as the buffer it is, never turned into an image first.
        static_cast<OpenCL_Program *>(program)->rawBufferInputs = 1;
        c.programs[name] = program;
    }
    KernelArgument args[3];
    args[0].name = "origins";
    args[0].type = ArgumentType::Int4;
    args[0].values[0].i = static_cast<std::int32_t>(s.dx);
    args[0].values[1].i = static_cast<std::int32_t>(s.dy);
    args[0].values[2].i = static_cast<std::int32_t>(s.sx);
    args[0].values[3].i = static_cast<std::int32_t>(s.sy);
    args[1].name = "size";
    args[1].type = ArgumentType::Int2;
    args[1].values[0].i = static_cast<std::int32_t>(s.w);
    args[1].values[1].i = static_cast<std::int32_t>(s.h);
    void *inputs[1] = {&src};
    runProgram(host, &c, program, Rect{0, 0, static_cast<std::int32_t>(s.w), static_cast<std::int32_t>(s.h)}, &dst,
               inputs, 1, args, nullptr);
}

// A packed device buffer of the format for a w x h block, freed with its record.
std::unique_ptr<CLMemory> temporaryBuffer(CLDriverContext &c, const PixelFormat &format, std::int64_t w,
                                          std::int64_t h) {
    auto m = std::make_unique<CLMemory>();
    m->rect = Rect{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    m->format = format;
    m->kind = MemoryKind::Buffer;
    m->rowBytes = static_cast<std::int32_t>(w * pixelBytes(format));
    m->bufferSize = static_cast<std::uint64_t>(m->rowBytes) * static_cast<std::uint64_t>(h);
    cl_int status = CL_SUCCESS;
    m->object = cl().createBuffer(c.context, CL_MEM_READ_WRITE, m->bufferSize, nullptr, &status);
    check(status);
    return m;
}

// Rows between host pixels and a device object, both origins relative to the objects. In the
// asynchronous mode the transfer does not block: a read joins the pending reads of the
// device object (and of `alsoRead`, whose pixels it carries), a write becomes its last write.
void transferRows(CLDriverContext &c, CLMemory &device, std::int64_t deviceX, std::int64_t deviceY, void *hostFirst,
                  std::int64_t hostRowBytes, std::int64_t w, std::int64_t h, bool read, CLMemory *alsoRead = nullptr) {
    const std::size_t pb = static_cast<std::size_t>(pixelBytes(device.format));
    const cl_bool blocking = c.Async ? CL_FALSE : CL_TRUE;
    Command command(c);
    if (read)
        command.reads(device);
    else
        command.writes(device);
    if (alsoRead != nullptr)
        command.reads(*alsoRead);
    if (device.kind == MemoryKind::Image) {
        const size_t origin[3] = {size_t(deviceX), size_t(deviceY), 0}, region[3] = {size_t(w), size_t(h), 1};
        check(read ? cl().enqueueReadImage(c.queue, device.object, blocking, origin, region, size_t(hostRowBytes), 0,
                                           hostFirst, command.count(), command.list(), command.event())
                   : cl().enqueueWriteImage(c.queue, device.object, blocking, origin, region, size_t(hostRowBytes), 0,
                                            hostFirst, command.count(), command.list(), command.event()));
    } else {
        const size_t bufferOrigin[3] = {size_t(deviceX) * pb, size_t(deviceY), 0}, hostOrigin[3] = {0, 0, 0};
        const size_t region[3] = {size_t(w) * pb, size_t(h), 1};
        check(read ? cl().enqueueReadBufferRect(c.queue, device.object, blocking, bufferOrigin, hostOrigin, region,
                                                size_t(device.rowBytes), 0, size_t(hostRowBytes), 0, hostFirst,
                                                command.count(), command.list(), command.event())
                   : cl().enqueueWriteBufferRect(c.queue, device.object, blocking, bufferOrigin, hostOrigin, region,
                                                 size_t(device.rowBytes), 0, size_t(hostRowBytes), 0, hostFirst,
                                                 command.count(), command.list(), command.event()));
    }
    command.done();
}

std::uint8_t *hostPixel(const CLMemory &m, std::int64_t x, std::int64_t y) {
    return static_cast<std::uint8_t *>(m.pixels) + y * m.rowBytes + x * pixelBytes(m.format);
}

float scaleBetween(const PixelFormat &from, const PixelFormat &to) {
    return static_cast<float>(whiteRatio(to) / whiteRatio(from));
}

void copyToHost(Host *host, CLDriverContext &c, CLMemory &device, CLMemory &hostMemory, const Span &s) {
    sameTypesOrThrow(device.format, hostMemory.format, "Driver_OpenCL_CopyToMemory");
    if (whiteRatio(hostMemory.format) == 1.0 && samePixelLayout(hostMemory.format, device.format)) {
        transferRows(c, device, s.sx, s.sy, hostPixel(hostMemory, s.dx, s.dy), hostMemory.rowBytes, s.w, s.h, true);
        return;
    }
    // Converted on the device into a packed block of the host's format, then read.
    auto staging = temporaryBuffer(c, hostMemory.format, s.w, s.h);
    Span into = s;
    into.dx = into.dy = 0;
    runCopyKernel(host, c, device, *staging, into, swizzleBetween(valueOrder(device), valueOrder(*staging)),
                  scaleBetween(device.format, hostMemory.format), whiteRatio(hostMemory.format) < 1.0);
    // Whoever waits for the device object before reading the host pixels waits for this read
    // too, although it reads the staging block.
    transferRows(c, *staging, 0, 0, hostPixel(hostMemory, s.dx, s.dy), hostMemory.rowBytes, s.w, s.h, true, &device);
}

void copyFromHost(Host *host, CLDriverContext &c, CLMemory &hostMemory, CLMemory &device, const Span &s) {
    sameTypesOrThrow(hostMemory.format, device.format, "Driver_OpenCL_CopyFromMemory");
    if (whiteRatio(hostMemory.format) == 1.0 && samePixelLayout(device.format, hostMemory.format)) {
        transferRows(c, device, s.dx, s.dy, hostPixel(hostMemory, s.sx, s.sy), hostMemory.rowBytes, s.w, s.h, false);
        return;
    }
    auto staging = temporaryBuffer(c, hostMemory.format, s.w, s.h);
    transferRows(c, *staging, 0, 0, hostPixel(hostMemory, s.sx, s.sy), hostMemory.rowBytes, s.w, s.h, false);
    Span from = s;
    from.sx = from.sy = 0;
    runCopyKernel(host, c, *staging, device, from, swizzleBetween(valueOrder(*staging), valueOrder(device)),
                  scaleBetween(hostMemory.format, device.format), whiteRatio(device.format) < 1.0);
}

void copyOnDevice(Host *host, CLDriverContext &c, CLMemory &src, CLMemory &dst, const Span &s) {
    if (src.object == dst.object)
        return;
    if (samePixelLayout(src.format, dst.format) && src.kind == dst.kind) {
        Command command(c);
        command.reads(src).writes(dst);
        if (src.kind == MemoryKind::Image) {
            const size_t from[3] = {size_t(s.sx), size_t(s.sy), 0}, to[3] = {size_t(s.dx), size_t(s.dy), 0};
            const size_t region[3] = {size_t(s.w), size_t(s.h), 1};
            check(cl().enqueueCopyImage(c.queue, src.object, dst.object, from, to, region, command.count(),
                                        command.list(), command.event()));
        } else {
            const size_t pb = static_cast<size_t>(pixelBytes(src.format));
            const size_t from[3] = {size_t(s.sx) * pb, size_t(s.sy), 0}, to[3] = {size_t(s.dx) * pb, size_t(s.dy), 0};
            const size_t region[3] = {size_t(s.w) * pb, size_t(s.h), 1};
            check(cl().enqueueCopyBufferRect(c.queue, src.object, dst.object, from, to, region, size_t(src.rowBytes), 0,
                                             size_t(dst.rowBytes), 0, command.count(), command.list(),
                                             command.event()));
        }
        command.done();
        return;
    }
    runCopyKernel(host, c, src, dst, s, swizzleBetween(valueOrder(src), valueOrder(dst)),
                  scaleBetween(src.format, dst.format), whiteRatio(dst.format) < 1.0);
}

} // namespace

double whiteRatio(const PixelFormat &f) {
    if (f.max == 0 || f.type < SampleType::U8 || f.type > SampleType::S16)
        return 1.0;
    return static_cast<double>(f.max) / kFullScale[f.type];
}

bool samePixelLayout(const PixelFormat &a, const PixelFormat &b) {
    return a.channels == b.channels && a.type == b.type && (a.channels == 1 || a.order == b.order) &&
           whiteRatio(a) == whiteRatio(b);
}

std::string conversionExpression(const PixelFormat &S, const PixelFormat &T) {
    const int s = typeIndex(S), t = typeIndex(T);
    const std::string sn = valueTypeName(S), tn = valueTypeName(T);
    if (samePixelLayout(S, T))
        return "(";
    if (s == t)
        return "(" + tn + ")(";
    if (isFloatType(s) && isFloatType(t))
        return "convert_" + tn + "(";
    if (isFloatType(s))
        return "convert_" + tn + "_sat_rte((" + sn + ")(" + fullScaleText(t) + ") * ";
    if (isFloatType(t))
        return "((" + tn + ")(1.f/" + fullScaleText(s) + ") * convert_" + tn;
    if (signedType(s) == signedType(t)) {
        if (s >= SampleType::U16)
            return "(convert_" + tn + ")(";
        // 255 becomes 65535 and 127 becomes 32639; the signed -128 counts as -127, whose
        // product still fits the destination.
        if (signedType(s))
            return "((" + tn + ")(257) * convert_" + tn + "(max((" + sn + ")(-127), ";
        return "((" + tn + ")(257) * convert_" + tn;
    }
    // Between signed and unsigned samples no shift or product keeps the value's meaning:
    // through float, as sample and float convert into each other.
    const PixelFormat F = floatOf(channelsOf(T));
    return conversionExpression(F, T) + "(" + conversionExpression(S, F);
}

std::string conversionClosing(const PixelFormat &S, const PixelFormat &T) {
    const int s = typeIndex(S), t = typeIndex(T);
    if (samePixelLayout(S, T) || s == t || isFloatType(s) || isFloatType(t))
        return ")";
    if (signedType(s) == signedType(t))
        return s >= SampleType::U16 ? " >> 8)" : signedType(s) ? ")))" : ")";
    return ")))";
}

std::array<int, 4> swizzleBetween(std::uint8_t sourceOrder, std::uint8_t destinationOrder) {
    // Field p of an order byte is the memory position of channel p.
    std::array<int, 4> index{0, 1, 2, 3};
    for (int p = 0; p < 4; ++p) {
        const int shift = 6 - 2 * p;
        index[static_cast<std::size_t>((destinationOrder >> shift) & 3)] = (sourceOrder >> shift) & 3;
    }
    return index;
}

std::string copyProgramName(const CLMemory &source, const CLMemory &destination, const std::array<int, 4> &swizzle,
                            float scale) {
    const char *letters = "xyzw";
    std::string name = formatToString("%c%c%c%c%f", letters[swizzle[0]], letters[swizzle[1]], letters[swizzle[2]],
                                      letters[swizzle[3]], static_cast<double>(scale));
    // Scales that six decimals do not tell apart keep kernels of their own.
    if (std::strtof(name.c_str() + 4, nullptr) != scale) {
        name += '_';
        name += scaleText(scale);
    }
    if (destination.kind == MemoryKind::Buffer)
        name += formatToString("_dst_%d_%d", destination.format.type, static_cast<int>(destination.format.channels));
    if (source.kind == MemoryKind::Buffer)
        name += formatToString("_src_%d_%d", source.format.type, static_cast<int>(source.format.channels));
    return name;
}

void copy(Host *host, void *context, const Rect &S, const Rect &D, void *sourceMemory, void *destinationMemory) {
    if (!S.hasPixels() || !D.hasPixels() || sourceMemory == nullptr || destinationMemory == nullptr)
        return;
    CLDriverContext &c = *static_cast<CLDriverContext *>(context);
    auto &src = *static_cast<CLMemory *>(sourceMemory);
    auto &dst = *static_cast<CLMemory *>(destinationMemory);
    if (src.kind == MemoryKind::HostMemory && dst.kind == MemoryKind::HostMemory) {
        copyHostPixels(host, context, S, D, &src, &dst);
        return;
    }
    const Span s = clip(S, D, src.rect, dst.rect);
    if (s.empty())
        return;
    if (isDevice(src))
        beginDeviceUse(c, src);
    if (isDevice(dst)) {
        beginDeviceUse(c, dst);
        if (dst.viewSync)
            orderImageBufferAccess(c, dst);
    }
    if (isDevice(src) && src.object == nullptr)
        return;
    if (isDevice(dst) && dst.object == nullptr)
        return;
    if (!isDevice(src) && src.pixels == nullptr)
        return;
    if (!isDevice(dst) && dst.pixels == nullptr)
        return;
    if (isDevice(src) && !isDevice(dst))
        copyToHost(host, c, src, dst, s);
    else if (!isDevice(src) && isDevice(dst))
        copyFromHost(host, c, src, dst, s);
    else if (isDevice(src) && isDevice(dst))
        copyOnDevice(host, c, src, dst, s);
}

} // namespace Vek::GPGPU::OpenCL
