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

// A float4 in memory order from the loaded value `a` of n channels.
std::string widen(int n) {
    switch (n) {
    case 1:
        return "(float4)(a, 0.0f, 0.0f, 1.0f)";
    case 2:
        return "(float4)(a.x, 0.0f, 0.0f, a.y)";
    case 3:
        return "(float4)(a, 1.0f)";
    default:
        return "a";
    }
}

std::string narrow(int n) {
    switch (n) {
    case 1:
        return "n.x";
    case 2:
        return "(float2)(n.x, n.w)";
    case 3:
        return "n.xyz";
    default:
        return "n";
    }
}

std::string suffix(int n) {
    return n > 1 ? std::to_string(n) : std::string();
}

// Statements that load source pixel i1 as float values scaled to the sample type's full
// range (signed types reach -1).
std::string loadBuffer(const PixelFormat &f) {
    const int t = typeIndex(f), n = static_cast<int>(f.channels);
    const std::string N = suffix(n);
    std::string raw;
    if (t == 4)
        raw = "vload_half" + N + "(i1, src)";
    else if (n == 1)
        raw = "src[i1]";
    else
        raw = "vload" + N + "(i1, src)";
    std::string value;
    if (t == 4)
        value = raw;
    else if (t == 5)
        value = raw;
    else {
        value = "convert_float" + N + "(" + raw + ") * (1.0f / " + std::to_string(kFullScale[t]) + ".0f)";
        if (t == 1 || t == 3)
            value = "max(" + value + ", -1.0f)";
    }
    return "    const int i1 = pos1.y * srcStride + pos1.x;\n    const float" + N + " a = " + value +
           ";\n    float4 n = " + widen(n) + ";\n";
}

std::string storeBuffer(const PixelFormat &f) {
    const int t = typeIndex(f), n = static_cast<int>(f.channels);
    const std::string N = suffix(n);
    const std::string value = narrow(n);
    std::string s = "    const int i = pos.y * dstStride + pos.x;\n";
    if (t == 4)
        return s + "    vstore_half" + N + "_rte(" + value + ", i, dstImage);\n";
    std::string stored = value;
    if (t != 5)
        stored = "convert_" + std::string(kTypeNames[t]) + N + "_sat_rte((" + value + ") * " +
                 std::to_string(kFullScale[t]) + ".0f)";
    if (n == 1)
        return s + "    dstImage[i] = " + stored + ";\n";
    return s + "    vstore" + N + "(" + stored + ", i, dstImage);\n";
}

std::string scaleText(float scale) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(scale));
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s + "f";
}

std::string copyKernelText(const CLMemory &src, const CLMemory &dst, const std::array<int, 4> &swizzle, float scale,
                           bool clamp) {
    const bool srcBuffer = src.kind == MemoryKind::Buffer, dstBuffer = dst.kind == MemoryKind::Buffer;
    std::string t;
    if (srcBuffer || dstBuffer)
        t += "#pragma OPENCL EXTENSION cl_khr_byte_addressable_store : enable\n";
    t += "kernel void\nkmain(";
    if (dstBuffer)
        t += std::string("__global ") + kTypeNames[typeIndex(dst.format)] +
             " *dstImage,\n      const int4 dstBounds,\n      const int dstStride,\n";
    else
        t += "write_only image2d_t dstImage,\n      const int4 dstBounds,\n";
    if (srcBuffer)
        t += std::string("      __global const ") + kTypeNames[typeIndex(src.format)] +
             " *src,\n      const int4 srcBounds,\n      const int srcStride,\n";
    else
        t += "      read_only image2d_t src1,\n      const int4 srcBounds,\n";
    t += "      const int4 origins,\n      const int2 size)\n{\n";
    t += "    const int2 g = (int2)(get_global_id(0), get_global_id(1));\n";
    t += "    if (any(g >= size)) return;\n";
    t += "    const int2 pos = g + origins.xy;\n    const int2 pos1 = g + origins.zw;\n";
    if (srcBuffer) {
        t += loadBuffer(src.format);
    } else {
        t += "    const sampler_t sampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | "
             "CLK_FILTER_NEAREST;\n";
        t += "    float4 n = read_imagef(src1, sampler, pos1);\n";
    }
    const char *letters = "xyzw";
    t += std::string("    n = n.") + letters[swizzle[0]] + letters[swizzle[1]] + letters[swizzle[2]] +
         letters[swizzle[3]] + ";\n";
    if (clamp)
        t += "    n = min(n, (float4)(1.0f));\n";
    if (scale != 1.0f)
        t += "    n = n * (float4)(" + scaleText(scale) + ");\n";
    if (dstBuffer)
        t += storeBuffer(dst.format);
    else
        t += "    write_imagef(dstImage, pos, n);\n";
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
        const std::string text = copyKernelText(src, dst, swizzle, scale, clamp);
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
