#pragma once

// Runs the packed GPU program texts on the machine's OpenCL (PoCL) the way the graph does:
// a GPU context bound to an OpenCL driver context (with or without image support), the
// context's pixel-format conversion for the host's layer format, programs built through the
// context from a table (plain or obfuscated packing), device copies of CPU layers, runs with
// named arguments, and results read back as logical RGBA floats.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuTypes.h"
#include "gpu/ProgramSource.h"
#include "graph/Layer.h"

namespace Vek::Test {

using Pixel = std::array<float, 4>;

class HeapGpuHost : public Vek::GPGPU::Host {
public:
    void *allocate(std::uint64_t bytes) override { return new std::vector<std::uint8_t>(bytes); }
    void *address(void *block) override { return static_cast<std::vector<std::uint8_t> *>(block)->data(); }
    void free(void *block) override { delete static_cast<std::vector<std::uint8_t> *>(block); }
};

// The table of that name, as it ships (obfuscated) or from the plain packing (null when
// missing).
const Vek::IP::CompressedTextEntry *programTable(const std::string &name, bool plain);

// The logical RGBA values of every pixel of `rect` in rows of bytes laid out in `format`
// (its channel order and white level; float samples as they are).
std::vector<Pixel> decodePixels(const std::uint8_t *bytes, std::int64_t rowBytes, const Vek::IP::Rect &rect,
                                const Vek::IP::PixelFormat &format);
// A host layer's format: integer samples at 16 bits (the graph's own PixelFormat::fromLayer
// takes every 16-bit host layer for half floats).
Vek::IP::PixelFormat hostFormatOf(const Vek::IP::Layer &layer);
// The logical pixels of a layer's data rectangle.
std::vector<Pixel> layerPixels(const Vek::IP::Layer &layer);

class KernelRig {
public:
    // A context on the first OpenCL device; `images` false makes the driver use buffers
    // only (through the device file, as a user would switch images off).
    explicit KernelRig(bool images);
    ~KernelRig();
    KernelRig(const KernelRig &) = delete;
    KernelRig &operator=(const KernelRig &) = delete;

    bool images() const { return images_; }
    const Driver &driver() const { return *context->driver; }
    void *driverContext() const { return context->driverContext; }

    // The context adopts the host layer format (swizzle and scale of its programs).
    void setLayerFormat(const Vek::IP::PixelFormat &format);
    // Builds the source through the context; throws what the build throws.
    std::shared_ptr<Vek::IP::GPGPUProgram> build(Vek::IP::ProgramSource source, const char *options = nullptr,
                                                 bool convert = true);

    // A device copy of a layer's pixels (freed with the rig).
    void *upload(const Vek::IP::Layer &layer);
    // A device copy of rows of float4 pixels over rect.
    void *uploadFloats(const Vek::IP::Rect &rect, const std::vector<Pixel> &pixels);
    // A new read-write device image over rect in the context's view of `format`.
    void *image(const Vek::IP::Rect &rect, const Vek::IP::PixelFormat &format);
    // A pitched float4 buffer (as the Gaussian passes make their temporaries).
    void *floatBuffer(const Vek::IP::Rect &rect);

    // Runs a program over the output's rectangle; the argument list is ended here.
    void run(const Vek::IP::GPGPUProgram &program, void *output, const std::vector<void *> &inputs,
             std::vector<Vek::IP::KernelArgument> arguments);
    // The pixels of a device object as logical RGBA, its bytes read as laid out in `format`
    // (the host format for outputs written with the layer conversion, four floats for float
    // outputs).
    std::vector<Pixel> read(void *memory, const Vek::IP::PixelFormat &format);

    HeapGpuHost host;
    std::shared_ptr<Vek::IP::GPGPUContext> context;

private:
    bool images_;
    std::vector<void *> memories_;
    std::vector<std::unique_ptr<std::vector<Pixel>>> keep_;
};

// A table packed from a text at run time (the packer's steps), with its pieces.
struct OwnedTable {
    explicit OwnedTable(const std::string &text);
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<Vek::IP::CompressedTextEntry> items;
    const Vek::IP::CompressedTextEntry *data() const { return items.data(); }
};

// The text of the common access pieces, as every table begins.
std::string accessText();

// The identifiers the obfuscated packing renames.
std::vector<std::string> obfuscatedNames();

// Four float samples in RGBA order.
Vek::IP::PixelFormat floatFormat();

} // namespace Vek::Test
