/*
 * Runs GPU programs for tests and brings their results into a form that can be compared with CPU
 * layers. Pixels reach the device through a host memory object and a driver copy, and come back
 * the same way in reverse; decodePixels then turns the bytes into logical RGBA floats, for device
 * results and CPU layers alike. Device objects handed to callers stay owned by the rig until its
 * destructor frees them. A caller sets the layer format first, then uploads, builds, runs and
 * reads.
 */
#include "gpu/programs/KernelRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "gpu/DeviceConfig.h"
#include "gpu/DriverCodes.h"
#include "gpu/DriverGuards.h"
#include "gpu/ProgramPacking.h"
#include "gpu/ProgramTables.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"

namespace Vek::Test {

using Vek::GPGPU::CLMemory;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

namespace {

std::int64_t pixelBytesOf(const PixelFormat &f) {
    return f.channels * PixelFormat::sampleBytes(f.type);
}

// Widens the bits of a half float by hand. Zero and subnormals count in steps of 2^-24; other
// finite values get back the hidden bit 1024 and are scaled by 2^(exponent - 25). For 0x3C00 the
// exponent is 15 and the mantissa 0, which gives 1024 * 2^-10 = 1.
float halfToFloat(std::uint16_t h) {
    const int sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float v;
    if (exponent == 0)
        v = std::ldexp(float(mantissa), -24);
    else if (exponent == 31)
        v = mantissa ? NAN : INFINITY;
    else
        v = std::ldexp(float(mantissa | 1024), exponent - 25);
    return sign ? -v : v;
}

} // namespace

const Vek::IP::CompressedTextEntry *programTable(const std::string &name, bool plain) {
    return plain ? Vek::GPGPU::Plain::packedProgram(name.c_str()) : Vek::GPGPU::packedProgram(name.c_str());
}

OwnedTable::OwnedTable(const std::string &text) {
    const auto packed = Vek::GPGPU::packProgramText(text);
    // The entries below point into this object's own streams, so the streams are stored first and
    // must not change afterwards. The packed items are indices, so one stream may serve several
    // entries; an empty entry closes the table.
    streams = packed.streams;
    for (std::size_t i : packed.items)
        items.push_back(Vek::IP::CompressedTextEntry{streams[i].data(), streams[i].size()});
    items.push_back(Vek::IP::CompressedTextEntry{});
}

std::string accessText() {
    return Vek::GPGPU::readProgramFile(std::string(VEK_PROGRAM_DIR) + "/include/Access.clh");
}

std::vector<std::string> obfuscatedNames() {
    std::ifstream in(std::string(VEK_PROGRAM_DIR) + "/ObfuscatedNames.txt");
    std::vector<std::string> names;
    std::string name;
    // Names may be separated by any whitespace. A file that cannot be opened gives an empty list,
    // not an error.
    while (in >> name)
        names.push_back(name);
    return names;
}

PixelFormat floatFormat() {
    PixelFormat f;
    f.type = 5;
    f.flags = 0;
    return f;
}

std::vector<Pixel> decodePixels(const std::uint8_t *bytes, std::int64_t rowBytes, const Rect &rect,
                                const PixelFormat &f) {
    std::vector<Pixel> out;
    out.reserve(std::size_t(rect.area()));
    // The order byte holds, two bits each from the top, where R, G, B and A lie in memory. BGRA is
    // 2*64 + 1*16 + 0*4 + 3 = 147, which unpacks to 2, 1, 0, 3, so R is taken from the third
    // sample.
    const int idx[4] = {f.order >> 6, (f.order >> 4) & 3, (f.order >> 2) & 3, f.order & 3};
    const int sb = PixelFormat::sampleBytes(f.type);
    for (std::int64_t y = 0; y < rect.height(); ++y)
        for (std::int64_t x = 0; x < rect.width(); ++x) {
            // Rows and columns count from zero here: bytes is the address of the rectangle's first
            // pixel, whatever its origin.
            const std::uint8_t *p = bytes + y * rowBytes + x * 4 * sb;
            float mem[4];
            for (int k = 0; k < 4; ++k) {
                const std::uint8_t *s = p + k * sb;
                switch (f.type) {
                case 0:
                    mem[k] = float(*s) * (1.0f / 255.0f);
                    break;
                case 2: {
                    std::uint16_t v;
                    std::memcpy(&v, s, 2);
                    mem[k] = f.max == 32768 ? float(v) * (1.0f / 32768.0f) : float(v) * (1.0f / 65535.0f);
                    break;
                }
                case 4: {
                    std::uint16_t v;
                    std::memcpy(&v, s, 2);
                    mem[k] = halfToFloat(v);
                    break;
                }
                default:
                    std::memcpy(&mem[k], s, 4);
                }
            }
            out.push_back(Pixel{mem[idx[0]], mem[idx[1]], mem[idx[2]], mem[idx[3]]});
        }
    return out;
}

PixelFormat hostFormatOf(const Vek::IP::Layer &layer) {
    PixelFormat f;
    f.flags = 0;
    f.type = layer.bitDepth() == 32 ? 5 : layer.bitDepth() == 16 ? (layer.whiteLevel() < 32768 ? 3 : 2) : 0;
    f.max = layer.bitDepth() == 16 ? layer.whiteLevel() : 0;
    unsigned o[4];
    // Without a channel order from the layer, the default order of PixelFormat stays.
    if (layer.channelOrder(o))
        f.order = std::uint8_t((o[0] & 3) * 64 + (o[1] & 3) * 16 + (o[2] & 3) * 4 + (o[3] & 3));
    return f;
}

std::vector<Pixel> layerPixels(const Vek::IP::Layer &layer) {
    const Rect &r = layer.dataRect();
    return decodePixels(layer.pixelAddress(r.x0, r.y0), layer.rowBytes(), r, hostFormatOf(layer));
}

KernelRig::KernelRig(bool images) : images_(images) {
    // A rig whose constructor threw never ran its destructor, so a device file may be left over.
    // It must be gone, or written anew, before the driver context is made.
    removeDeviceFile();
    if (!images)
        withoutImages();
    context = std::make_shared<Vek::IP::GPGPUContext>();
    context->host = &host;
    context->driver = &Vek::GPGPU::openCLDriver();
    context->driverContext = context->driver->createContext(&host, nullptr, nullptr, nullptr, 0,
                                                            images ? "config=test" : "config=test image=no");
    context->conversionAllowed = true;
    const int answer =
        context->driver->query(&host, context->driverContext, Vek::GPGPU::DriverQuery::ImageSupport, nullptr);
    // Without this check a test could pass on the kind of memory it did not mean to cover.
    if ((answer > 0) != images)
        throw std::runtime_error("the device does not answer the image support asked for");
}

KernelRig::~KernelRig() {
    // Freeing needs the driver context, so it comes before teardown. The pixel copies in keep_ are
    // still alive here, since members are destroyed only after this body.
    for (void *m : memories_)
        context->driver->freeMemory(&host, context->driverContext, m);
    context->teardown();
    removeDeviceFile();
}

void KernelRig::setLayerFormat(const PixelFormat &format) {
    context->setLayerFormat(format);
}

std::shared_ptr<Vek::IP::GPGPUProgram> KernelRig::build(Vek::IP::ProgramSource source, const char *options,
                                                        bool convert) {
    std::shared_ptr<Vek::IP::GPGPUProgram> holder;
    context->obtainProgram(holder, source, options, convert, true, true);
    if (!holder || !holder->driverProgram)
        throw std::runtime_error("no program built for " + source.name);
    return holder;
}

// The host object gets the layer's own pixel address, with no copy made here, so the layer must
// live until the driver's copy has finished; read waits for that.
void *KernelRig::upload(const Vek::IP::Layer &layer) {
    const Rect &r = layer.dataRect();
    PixelFormat f = context->layerFormat(hostFormatOf(layer));
    f.flags = 0;
    void *m = driver().createHostMemory(&host, driverContext(), r, f, layer.pixelAddress(r.x0, r.y0), layer.rowBytes());
    memories_.push_back(m);
    void *device = driver().createImage(&host, driverContext(), r, f, 2);
    memories_.push_back(device);
    driver().copy(&host, driverContext(), r, r, m, device);
    return device;
}

void *KernelRig::uploadFloats(const Rect &rect, const std::vector<Pixel> &pixels) {
    // Callers may pass a temporary, so the rig keeps its own copy for the host object to point at.
    // The pixels must fill the rectangle row by row without padding: a width of 17 makes rows of
    // 17 * 16 = 272 bytes.
    keep_.push_back(std::make_unique<std::vector<Pixel>>(pixels));
    std::vector<Pixel> *copy = keep_.back().get();
    void *m = driver().createHostMemory(&host, driverContext(), rect, floatFormat(), copy->data(),
                                        rect.width() * std::int64_t(sizeof(Pixel)));
    memories_.push_back(m);
    void *device = driver().createImage(&host, driverContext(), rect, floatFormat(), 2);
    memories_.push_back(device);
    driver().copy(&host, driverContext(), rect, rect, m, device);
    return device;
}

void *KernelRig::image(const Rect &rect, const PixelFormat &format) {
    PixelFormat f = context->layerFormat(format);
    f.flags = 0;
    void *m = driver().createImage(&host, driverContext(), rect, f, 2);
    memories_.push_back(m);
    return m;
}

void *KernelRig::floatBuffer(const Rect &rect) {
    void *m = driver().createSharedMemory(&host, driverContext(), rect, floatFormat(), nullptr,
                                          Vek::GPGPU::SourceKind::ClBuffer, 2);
    memories_.push_back(m);
    return m;
}

void KernelRig::run(const Vek::IP::GPGPUProgram &program, void *output, const std::vector<void *> &inputs,
                    std::vector<Vek::IP::KernelArgument> arguments) {
    // The list came by value, so the closing empty argument does not reach the caller's own list.
    arguments.push_back(Vek::IP::KernelArgument{});
    const Rect rect = static_cast<CLMemory *>(output)->rect;
    Vek::GPGPU::runDriverProgram(context->driver, &host, context->driverContext, program.driverProgram, rect, output,
                                 inputs.data(), int(inputs.size()), arguments.data(), nullptr);
}

std::vector<Pixel> KernelRig::read(void *memory, const PixelFormat &format) {
    auto *m = static_cast<CLMemory *>(memory);
    const Rect rect = m->rect;
    const std::int64_t rowBytes = rect.width() * pixelBytesOf(m->format);
    std::vector<std::uint8_t> bytes(std::size_t(rowBytes * rect.height()));
    PixelFormat f = m->format;
    f.flags = 0;
    void *to = driver().createHostMemory(&host, driverContext(), rect, f, bytes.data(), rowBytes);
    driver().copy(&host, driverContext(), rect, rect, memory, to);
    // The copy may still be queued, so the bytes are decoded and the host object freed only after
    // this wait.
    driver().control(&host, driverContext(), Vek::GPGPU::DriverQuery::EventWait, Vek::GPGPU::EventKind::WaitAll,
                     nullptr);
    driver().freeMemory(&host, driverContext(), to);
    PixelFormat layout = format;
    // The caller's format gives channel order and white level, but the sample type must be the
    // object's own, because it sets the sample size.
    layout.type = m->format.type;
    return decodePixels(bytes.data(), rowBytes, rect, layout);
}

} // namespace Vek::Test
