/*
 * Keeps the OpenCL driver's memory records: it makes, adopts, moves, clears and frees the cl_mem
 * objects behind them. A new record gets its object from the host's supplying hooks where they are
 * set, otherwise from the driver itself, and then counts in the context's pool. upload moves a
 * record between host pixels, buffer and image, while freeMemory parks it in the pool or destroys
 * it. Records carry shared event holders that order device commands, and they own one reference to
 * each object they name, so each takeover has to balance its retains and releases.
 */
#include "gpu/opencl/CLMemory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/DriverCodes.h"
#include "gpu/GpuHost.h"
#include "gpu/GpuLog.h"
#include "gpu/HostPixels.h"
#include "gpu/opencl/CLCopy.h"
#include "gpu/opencl/CLProgram.h"
#include "gpu/opencl/CLRun.h"
#include "gpu/opencl/CLServices.h"

namespace Vek::GPGPU {

using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

// Both holders exist from the start, empty, and releaseObjects replaces them instead of clearing
// them. Code in this driver can therefore share or copy the pointers without first making a
// holder.
CLMemory::CLMemory() : lastWrite(std::make_shared<OpenCL::Event>()), reads(std::make_shared<OpenCL::Events>()) {}

CLMemory::~CLMemory() {
    releaseObjects();
}

void CLMemory::releaseObjects() noexcept {
    // The record owns one reference to the object and, for an image over a buffer, one more to the
    // buffer beneath it. A failed release is only logged, because this also runs from the
    // destructor. OpenCL itself keeps an object alive until commands already queued on it have
    // finished, so there is no wait here; memory over host pixels needs one, and freeMemory does
    // it beforehand.
    for (cl_mem *held : {&object, &backing})
        if (*held != nullptr && OpenCL::cl().releaseMemObject(*held) != CL_SUCCESS)
            logGpuFailure("clReleaseMemObject", "failed");
    object = nullptr;
    backing = nullptr;
    // Fresh holders: a record that shared its holders with another leaves the other's alone.
    lastWrite = std::make_shared<OpenCL::Event>();
    reads = std::make_shared<OpenCL::Events>();
    supplierData[0] = supplierData[1] = nullptr;
    supplierResult = nullptr;
    // Only the state tied to the device object is reset. Rectangle, format, kind, row bytes, host
    // pixels and the host block stay as they are, which lets a caller release and then build a new
    // object from the same description.
    bufferSize = 0;
    sourceKind = 0;
    madeByDriver = false;
    acquired = false;
    overHostPixels = false;
}

namespace OpenCL {

namespace {

// These values are compared with PixelFormat::order. orderOf turns device formats into them and
// imageFormatFor turns them back, so an order added to one has to be added to the other.
constexpr std::uint8_t kIdentityOrder = 27;
constexpr std::uint8_t kBgraOrder = 147;
constexpr std::uint8_t kArgbOrder = 108;
constexpr std::uint8_t kAbgrOrder = 228;

CLDriverContext &record(void *context) {
    return *static_cast<CLDriverContext *>(context);
}

// Any access value other than the two named ones gives a read-write object.
cl_mem_flags flagsFor(int access) {
    switch (access) {
    case AccessMode::ReadOnly:
        return CL_MEM_READ_ONLY;
    case AccessMode::WriteOnly:
        return CL_MEM_WRITE_ONLY;
    default:
        return CL_MEM_READ_WRITE;
    }
}

// An order that is not listed gives 0, which matches no real channel count, so the searches
// through the device's formats pass over such entries.
int channelsOf(cl_channel_order order) {
    switch (order) {
    case CL_R:
    case CL_LUMINANCE:
        return 1;
    case CL_RG:
    case CL_RA:
        return 2;
    case CL_RGB:
        return 3;
    case CL_RGBA:
    case CL_BGRA:
    case CL_ARGB:
    case CL_ABGR:
        return 4;
    default:
        return 0;
    }
}

// The channel order byte an image format entry stands for; -1 for the entries of one and
// two channels, which take the requested order.
int orderOf(cl_channel_order order) {
    switch (order) {
    case CL_RGB:
    case CL_RGBA:
        return kIdentityOrder;
    case CL_BGRA:
        return kBgraOrder;
    case CL_ARGB:
        return kArgbOrder;
    case CL_ABGR:
        return kAbgrOrder;
    default:
        return -1;
    }
}

// Normalized and plain integer types of the same width and sign share one number, because a
// PixelFormat does not tell them apart. For example CL_UNORM_INT8 and CL_UNSIGNED_INT8 both give
// 0. Types without a counterpart give -1 and so match no valid sample type.
int sampleTypeOf(cl_channel_type type) {
    switch (type) {
    case CL_UNORM_INT8:
    case CL_UNSIGNED_INT8:
        return 0;
    case CL_SNORM_INT8:
    case CL_SIGNED_INT8:
        return 1;
    case CL_UNORM_INT16:
    case CL_UNSIGNED_INT16:
        return 2;
    case CL_SNORM_INT16:
    case CL_SIGNED_INT16:
        return 3;
    case CL_HALF_FLOAT:
        return 4;
    case CL_FLOAT:
        return 5;
    default:
        return -1;
    }
}

// Goes the other way from sampleTypeOf and picks the normalized type for integers: 2 gives
// CL_UNORM_INT16, 5 gives CL_FLOAT. The table order must stay in step with the numbers
// sampleTypeOf returns. A type outside 0 to 5 falls back to 8-bit unsigned.
cl_channel_type channelTypeOf(std::int32_t type) {
    constexpr cl_channel_type types[] = {CL_UNORM_INT8,  CL_SNORM_INT8, CL_UNORM_INT16,
                                         CL_SNORM_INT16, CL_HALF_FLOAT, CL_FLOAT};
    return type >= 0 && type < 6 ? types[type] : CL_UNORM_INT8;
}

// Asks the driver twice, first for the number of formats and then for the formats themselves.
// Nothing is kept between calls, so each call costs a query; formatSupportedCore answers the
// common four-channel cases before it comes here.
std::vector<cl_image_format> supportedFormats(const CLDriverContext &c, cl_mem_flags flags) {
    cl_uint count = 0;
    check(cl().getSupportedImageFormats(c.context, flags, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &count));
    std::vector<cl_image_format> formats(count);
    if (count > 0)
        check(cl().getSupportedImageFormats(c.context, flags, CL_MEM_OBJECT_IMAGE2D, count, formats.data(), &count));
    // The second query writes its own count, which may differ from the first; the smaller of the
    // two keeps only entries that were really filled.
    formats.resize(std::min<std::size_t>(count, formats.size()));
    return formats;
}

std::int64_t pixelBytes(const PixelFormat &f) {
    return f.channels * PixelFormat::sampleBytes(f.type);
}

// With to at 64, 100 becomes 128 and 128 stays 128. A zero step means no alignment is asked for
// and returns the value unchanged instead of dividing by zero.
std::uint64_t roundUp(std::uint64_t v, std::uint64_t to) {
    return to == 0 ? v : (v + to - 1) / to * to;
}

// Runs make again for as long as the device reports an allocation failure and makeRoom says it
// could free something. When makeRoom gives up, or for any other error, check throws. The byte
// count serves only to tell makeRoom how much is wanted, and make must be fit to be called more
// than once.
template <typename Make> cl_mem createWithRetry(CLDriverContext &c, Host *host, std::uint64_t bytes, Make make) {
    for (;;) {
        cl_int status = CL_SUCCESS;
        cl_mem made = make(status);
        if (status == CL_MEM_OBJECT_ALLOCATION_FAILURE && makeRoom(c, host, bytes))
            continue;
        check(status);
        return made;
    }
}

// Makes a two-dimensional image that owns its storage, works on host rows, or looks into an
// existing buffer, depending on which of hostPointer and buffer is given. The buffer has a place
// only in the OpenCL 1.2 call; the older call below has no parameter for it, which is why
// viewsPossible insists on 1.2.
cl_mem createImageObject(CLDriverContext &c, Host *host, cl_mem_flags flags, const cl_image_format &format,
                         const Rect &rect, std::int64_t hostRowBytes, void *hostPointer, std::uint64_t bytes,
                         cl_mem buffer = nullptr) {
    return createWithRetry(c, host, bytes, [&](cl_int &status) -> cl_mem {
        if (c.atLeast12() && cl().createImage != nullptr) {
            cl_image_desc desc{};
            desc.image_type = CL_MEM_OBJECT_IMAGE2D;
            desc.image_width = static_cast<size_t>(rect.width());
            desc.image_height = static_cast<size_t>(rect.height());
            // OpenCL requires a row pitch of 0 when the image has neither host memory nor a buffer
            // under it, so the caller's value is passed on only when one of them is present.
            desc.image_row_pitch = hostPointer != nullptr || buffer != nullptr ? static_cast<size_t>(hostRowBytes) : 0;
            desc.buffer = buffer;
            return cl().createImage(c.context, flags, &format, &desc, hostPointer, &status);
        }
        return cl().createImage2D(c.context, flags, &format, static_cast<size_t>(rect.width()),
                                  static_cast<size_t>(rect.height()),
                                  hostPointer != nullptr ? static_cast<size_t>(hostRowBytes) : 0, hostPointer, &status);
    });
}

// ImageFromBuffer is more than a device property here: viewBufferAsImage clears it after the
// device has refused a view, and from then on this answers false for the whole context.
bool viewsPossible(const CLDriverContext &c) {
    return c.ImageSupport && c.atLeast12() && c.ImageFromBuffer && c.hasExtension("cl_khr_image2d_from_buffer");
}

// The listed flag keeps a record from entering twice. The list holds plain pointers and owns
// nothing, so a record has to leave it through takeOffList before it is destroyed.
void addToList(CLDriverContext &c, CLMemory &m) {
    if (!m.listed)
        c.memoryObjects.push_back(&m);
    m.listed = true;
}

void takeOffList(CLDriverContext &c, CLMemory &m) {
    if (!m.listed)
        return;
    c.memoryObjects.erase(std::remove(c.memoryObjects.begin(), c.memoryObjects.end(), &m), c.memoryObjects.end());
    m.listed = false;
}

// A record's buffer: the pitched geometry unless a stride is given. A buffer the driver fills
// itself holds its channels in the identity order when the format cannot be read as an image,
// but keeps its channel count: a plane of one channel stays one sample per pixel, whatever the
// device holds in images. One that came from outside keeps the format its pixels are in.
void describeBuffer(const CLDriverContext &c, CLMemory &m, cl_mem_flags flags, std::int64_t givenStride,
                    bool own = true) {
    // The white level is dropped for the driver's own buffers only, since their contents are
    // written by the driver at full scale. An adopted buffer keeps order and white level, because
    // its pixels already follow them.
    if (own) {
        if (!formatSupportedCore(c, m.format, flags))
            m.format.order = kIdentityOrder;
        m.format.max = 0;
    }
    m.kind = MemoryKind::Buffer;
    // Example with four channels of 8 bits, a width of 100 and an alignment of 64: the row is
    // padded to 128 pixels, so the stride is 512 bytes. A stride given from outside is taken as it
    // is.
    const std::int64_t stride = givenStride > 0 ? givenStride : pitchedRowBytes(c, m.rect, m.format);
    m.rowBytes = static_cast<std::int32_t>(stride);
    // Rows are padded to the same alignment as the pitch, so a height of 50 with an alignment of
    // 64 counts as 64 rows. A given stride describes memory that already exists, so there the true
    // height is used and nothing is padded.
    std::uint64_t rows = roundUp(m.rect.height(), c.imagePitchAlignment);
    if (givenStride > 0)
        rows = m.rect.height();
    else if (m.rect.height() == 1 && stride > 1023)
        rows = 1;
    m.bufferSize = static_cast<std::uint64_t>(stride) * rows;
}

// The driver's own pitched buffer.
void makePitchedBuffer(CLDriverContext &c, Host *host, CLMemory &m, int access) {
    describeBuffer(c, m, flagsFor(access), 0);
    // The size is worked out again with the height rounded up even for a single row, so a buffer
    // allocated here has the full padded number of rows whatever describeBuffer settled on.
    m.bufferSize = static_cast<std::uint64_t>(m.rowBytes) * roundUp(m.rect.height(), c.imagePitchAlignment);
    m.object = createWithRetry(c, host, m.bufferSize, [&](cl_int &status) {
        return cl().createBuffer(c.context, flagsFor(access), m.bufferSize, nullptr, &status);
    });
    // This mark lets freeMemory park the object in the pool instead of destroying it.
    m.madeByDriver = true;
}

[[noreturn]] void allocationFailed() {
    throw Vek::Exception("OpenCL error", "CL_MEM_OBJECT_ALLOCATION_FAILURE");
}

// Objects of OpenGL (textures, buffers, renderbuffers) reach OpenCL through the copy layer
// between the two drivers; until it adopts them they have no OpenCL form here.
[[noreturn]] void glObjectsNotAdopted() {
    throw Vek::Exception("OpenCL error", "CL_INVALID_GL_OBJECT");
}

bool adoptSource(Host *host, CLDriverContext &c, CLMemory &m, void *source, int kind, int access);

// Hands what a hook supplied back to the host's disposer for its kind.
void disposeSupplied(Host *host, CLDriverContext &c, bool buffer, void *record[2], void *result) {
    Disposer dispose = nullptr;
    // The first disposer that is set gets the call. For a buffer that is the buffer disposer and
    // then its fallback; for an image it is the image disposer, then the buffer disposer, then the
    // image fallback. With none of them set the host gets nothing back.
    const int order[] = {buffer ? DriverQuery::BufferDisposer : DriverQuery::ImageDisposer,
                         buffer ? DriverQuery::FallbackBufferDisposer : DriverQuery::BufferDisposer,
                         buffer ? DriverQuery::FallbackBufferDisposer : DriverQuery::FallbackImageDisposer};
    for (int control : order)
        if (dispose == nullptr)
            dispose = reinterpret_cast<Disposer>(hook(c, control));
    if (dispose != nullptr)
        dispose(host, &c, record, result, hook(c, DriverQuery::HookUserWord));
}

// Calls a supplying hook; a hook that throws or supplies nothing fails the allocation.
template <typename Call> void *supplied(Call call, void *record[2]) {
    void *result = nullptr;
    try {
        // Whatever the hook throws is replaced by the driver's allocation error. Success is judged
        // by the first record word and not by the hook's answer, which may be null.
        result = call();
    } catch (...) {
        allocationFailed();
    }
    if (record[0] == nullptr)
        allocationFailed();
    return result;
}

// What a supplying hook gives for the record: the two words filled, and its own answer.
void *suppliedImage(Host *host, CLDriverContext &c, const CLMemory &m, ImageSupplier supply, int access,
                    void *record[2]) {
    void *user = hook(c, DriverQuery::HookUserWord);
    return supplied([&] { return supply(host, &c, m.rect, m.format, access, record, user); }, record);
}

void *suppliedBuffer(Host *host, CLDriverContext &c, const CLMemory &m, BufferSupplier supply, int access,
                     void *record[2]) {
    void *user = hook(c, DriverQuery::HookUserWord);
    const int pitch = c.imagePitchAlignment;
    return supplied([&] { return supply(host, &c, m.rect, m.format, access, pitch, record, user); }, record);
}

// A supplied buffer becomes the record's device object; what the disposer is handed back
// stays with the record.
void adoptSuppliedBuffer(Host *host, CLDriverContext &c, CLMemory &m, BufferSupplier supply, int kind, int access) {
    void *record[2] = {nullptr, nullptr};
    void *result = suppliedBuffer(host, c, m, supply, access, record);
    // adoptSource has to come first, because it starts with releaseObjects, which clears the
    // supplier fields. Set before the call, the words would be lost and freeMemory would have
    // nothing to hand to the disposer.
    adoptSource(host, c, m, record, kind, access);
    m.supplierData[0] = record[0];
    m.supplierData[1] = record[1];
    m.supplierResult = result;
}

// A buffer for the record: the host's buffer hooks first, then the driver's own.
void obtainBuffer(Host *host, CLDriverContext &c, CLMemory &m, int access) {
    if (auto supply = reinterpret_cast<BufferSupplier>(hook(c, DriverQuery::BufferSupplier))) {
        adoptSuppliedBuffer(host, c, m, supply, SourceKind::ClBufferWithStride, access);
        return;
    }
    if (auto supply = reinterpret_cast<BufferSupplier>(hook(c, DriverQuery::GlBufferSupplier))) {
        // The supplied GL buffer cannot be used here, so it goes straight back to the host before
        // the allocation fails; otherwise the host would never see it again.
        void *record[2] = {nullptr, nullptr};
        void *result = suppliedBuffer(host, c, m, supply, access, record);
        disposeSupplied(host, c, true, record, result);
        glObjectsNotAdopted();
    }
    makePitchedBuffer(c, host, m, access);
}

// Listing is the last step of an adoption, so a record whose adoption failed earlier has not been
// entered by this call.
void finishAdoption(CLDriverContext &c, CLMemory &m, int kind) {
    m.sourceKind = kind;
    addToList(c, m);
}

// An image over the record's buffer, in place of it; false when the device declines, which
// turns such views off for the context.
bool viewBufferAsImage(Host *host, CLDriverContext &c, CLMemory &m, cl_mem buffer, std::int64_t stride, int access) {
    // The stride must be a whole number of aligned pixel groups: with 4 bytes per pixel and an
    // alignment of 64, a stride of 512 passes and 400 does not. A stride that fails this test only
    // turns down this one buffer and leaves views enabled for others.
    const std::int64_t pixel = pixelBytes(m.format);
    if (!viewsPossible(c) || pixel <= 0 || stride % (pixel * c.imagePitchAlignment) != 0)
        return false;
    const cl_mem_flags flags = flagsFor(access);
    try {
        const cl_image_format format = imageFormatFor(c, m.format, flags);
        const std::uint64_t bytes = static_cast<std::uint64_t>(stride) * m.rect.height();
        cl_mem image = createImageObject(c, host, flags, format, m.rect, stride, nullptr, bytes, buffer);
        // The record takes a reference of its own to the buffer, separate from the one the caller
        // holds. A caller that gives up its hold on the buffer must therefore still release its
        // own reference. The record's fields change only from here on, so after a refusal it is as
        // it was.
        check(cl().retainMemObject(buffer));
        m.object = image;
        m.backing = buffer;
        m.kind = MemoryKind::Image;
        m.rowBytes = static_cast<std::int32_t>(stride);
        return true;
    } catch (const Vek::Exception &) {
        c.ImageFromBuffer = false;
        return false;
    }
}

// Gives a record a device object from outside; false for a kind the driver does not adopt.
bool adoptSource(Host *host, CLDriverContext &c, CLMemory &m, void *source, int kind, int access) {
    // Whatever the record held before is let go first, including supplier words and event holders.
    // Fields such as the rectangle and format must already be set by the caller, since the cases
    // below read them.
    m.releaseObjects();
    m.access = access;
    const cl_mem_flags flags = flagsFor(access);
    switch (kind) {
    case SourceKind::ClImage: {
        // The source is a pair of words with the image first. The image is retained, so the record
        // can later release it without touching the reference of whoever supplied it, and both
        // words are kept for the disposer.
        auto *words = static_cast<void **>(source);
        check(cl().retainMemObject(static_cast<cl_mem>(words[0])));
        m.object = static_cast<cl_mem>(words[0]);
        m.supplierData[0] = words[0];
        m.supplierData[1] = words[1];
        m.kind = MemoryKind::Image;
        m.rowBytes = static_cast<std::int32_t>(m.rect.width() * pixelBytes(m.format));
        break;
    }
    case SourceKind::ClBuffer:
    case SourceKind::ClBufferWithStride:
    case SourceKind::ClBufferAsImage:
    case SourceKind::ClBufferWithStrideAsImage: {
        const bool paired = kind == SourceKind::ClBufferWithStride || kind == SourceKind::ClBufferWithStrideAsImage;
        const bool view = kind == SourceKind::ClBufferAsImage || kind == SourceKind::ClBufferWithStrideAsImage;
        // obtainBuffer may come back into this function with a hook's buffer, and then the source
        // kind and the list entry are already in place. Only a buffer the driver made itself still
        // has no source kind and is finished here.
        if (source == nullptr) {
            // The driver's own buffer (or one a hook supplied, already adopted as such).
            obtainBuffer(host, c, m, access);
            if (m.sourceKind == SourceKind::None)
                finishAdoption(c, m, SourceKind::ClBuffer);
            return true;
        }
        // A plain source is the cl_mem itself. A paired one points to two words, the buffer and
        // its stride in bytes stored as an integer. A stride of 0 makes describeBuffer work out
        // the pitched one.
        cl_mem buffer = paired ? static_cast<cl_mem>(static_cast<void **>(source)[0]) : static_cast<cl_mem>(source);
        const std::int64_t stride = paired ? reinterpret_cast<std::intptr_t>(static_cast<void **>(source)[1]) : 0;
        describeBuffer(c, m, flags, stride, false);
        // On success the view has already retained the buffer and set object and backing, so the
        // retain below must be skipped. On refusal the buffer is adopted as it stands.
        if (view && c.ImageSupport && viewBufferAsImage(host, c, m, buffer, m.rowBytes, access))
            break;
        check(cl().retainMemObject(buffer));
        m.object = buffer;
        // A view that could not be made is the buffer it would have viewed.
        if (view)
            kind = paired ? SourceKind::ClBufferWithStride : SourceKind::ClBuffer;
        break;
    }
    case SourceKind::SharedMemory: {
        const auto &other = *static_cast<const CLMemory *>(source);
        // The same device objects hold the same pixels: rectangle, format and stride come
        // with them unchanged.
        m.rect = other.rect;
        m.format = other.format;
        m.kind = other.kind;
        m.rowBytes = other.rowBytes;
        m.bufferSize = other.bufferSize;
        for (cl_mem held : {other.object, other.backing})
            if (held != nullptr)
                check(cl().retainMemObject(held));
        m.object = other.object;
        m.backing = other.backing;
        // Both records now use the same event holders, so a write recorded through one is waited
        // for by commands that go through the other. Copying the events instead would let work on
        // the shared object overlap.
        m.lastWrite = other.lastWrite;
        m.reads = other.reads;
        m.pixels = nullptr;
        break;
    }
    case SourceKind::Surface: {
        const auto &plane = *static_cast<const SurfacePlane *>(source);
        // Without pixels there is nothing to adopt; createSharedMemory turns this false into a
        // null result rather than an exception.
        if (plane.base == nullptr)
            return false;
        const std::uint64_t bytes = static_cast<std::uint64_t>(plane.rowBytes) * m.rect.height();
        m.format.max = 0;
        if (c.ImageSupport) {
            const cl_image_format format = imageFormatFor(c, m.format, flags);
            // The object works directly on the caller's rows because of CL_MEM_USE_HOST_PTR, so
            // those rows must outlive it. The overHostPixels mark set below makes freeMemory wait
            // for the device before the record goes.
            m.object = createImageObject(c, host, flags | CL_MEM_USE_HOST_PTR, format, m.rect, plane.rowBytes,
                                         plane.base, bytes);
            m.kind = MemoryKind::Image;
            m.rowBytes = static_cast<std::int32_t>(plane.rowBytes);
        } else {
            m.object = createWithRetry(c, host, bytes, [&](cl_int &status) {
                return cl().createBuffer(c.context, flags | CL_MEM_USE_HOST_PTR, bytes, plane.base, &status);
            });
            m.kind = MemoryKind::Buffer;
            m.rowBytes = static_cast<std::int32_t>(plane.rowBytes);
            m.bufferSize = bytes;
        }
        m.overHostPixels = true;
        break;
    }
    case SourceKind::GlTexture:
    case SourceKind::GlBuffer:
    case SourceKind::GlRenderbuffer:
        glObjectsNotAdopted();
    default:
        return false;
    }
    finishAdoption(c, m, kind);
    return true;
}

// Rows between the host and the device object, blocking; both at the object's first pixel.
void transferWhole(CLDriverContext &c, CLMemory &m, void *pixels, std::int64_t hostRowBytes, bool read) {
    const size_t w = static_cast<size_t>(m.rect.width()), h = static_cast<size_t>(m.rect.height());
    const size_t origin[3] = {0, 0, 0};
    // The command's list is what the transfer waits for, and its event stands for the transfer
    // afterwards. Reads and writes are announced differently, so the right one must be called
    // before the list is used.
    Command command(c);
    if (read)
        command.reads(m);
    else
        command.writes(m);
    if (m.kind == MemoryKind::Image) {
        // An image region is counted in pixels, a buffer region in bytes across and rows down. For
        // 100 pixels of 4 bytes the image region starts with 100 and the buffer region with 400.
        // Device and host strides are passed separately for a buffer, as they may differ.
        const size_t region[3] = {w, h, 1};
        check(read ? cl().enqueueReadImage(c.queue, m.object, CL_TRUE, origin, region, size_t(hostRowBytes), 0, pixels,
                                           command.count(), command.list(), command.event())
                   : cl().enqueueWriteImage(c.queue, m.object, CL_TRUE, origin, region, size_t(hostRowBytes), 0, pixels,
                                            command.count(), command.list(), command.event()));
    } else {
        const size_t region[3] = {w * static_cast<size_t>(pixelBytes(m.format)), h, 1};
        check(read ? cl().enqueueReadBufferRect(c.queue, m.object, CL_TRUE, origin, origin, region, size_t(m.rowBytes),
                                                0, size_t(hostRowBytes), 0, pixels, command.count(), command.list(),
                                                command.event())
                   : cl().enqueueWriteBufferRect(c.queue, m.object, CL_TRUE, origin, origin, region, size_t(m.rowBytes),
                                                 0, size_t(hostRowBytes), 0, pixels, command.count(), command.list(),
                                                 command.event()));
    }
    command.done();
}

// Whether the host pixels need a value conversion on their way to the device.
bool needsConversion(const CLDriverContext &c, const PixelFormat &f) {
    static constexpr std::int32_t fullScale[] = {255, 127, 65535, 32767};
    // A white level of 0 asks for nothing. For integer samples the level must equal the full range
    // of the type: 16-bit unsigned with 65535 passes, with 1023 it needs scaling. Any level other
    // than 0 on half or float samples needs it too. The table relies on the four integer types
    // being numbered 0 to 3.
    if (f.max != 0 && (f.type < SampleType::U8 || f.type > SampleType::S16 || f.max != fullScale[f.type]))
        return true;
    return !formatSupportedCore(c, f, CL_MEM_READ_ONLY);
}

} // namespace

bool formatSupportedCore(const CLDriverContext &c, const PixelFormat &f, cl_mem_flags flags) {
    // Without image support only four channels in the identity order pass, and the device is not
    // asked.
    if (!c.ImageSupport)
        return f.channels == 4 && f.order == kIdentityOrder;
    // These four-channel formats are accepted without a query. Other formats go through the
    // device's list, where an entry has to agree in channel count, order and sample type; entries
    // of one or two channels agree with any order.
    if (f.channels == 4 && (f.order == kIdentityOrder || (f.order == kBgraOrder && f.type == SampleType::U8)))
        return true;
    for (const cl_image_format &e : supportedFormats(c, flags)) {
        const int channels = channelsOf(e.image_channel_order);
        if (channels != f.channels)
            continue;
        const int order = orderOf(e.image_channel_order);
        if (order >= 0 && order != f.order)
            continue;
        if (sampleTypeOf(e.image_channel_data_type) == f.type)
            return true;
    }
    return false;
}

cl_image_format imageFormatFor(const CLDriverContext &c, const PixelFormat &f, cl_mem_flags flags) {
    const cl_channel_type type = channelTypeOf(f.type);
    const auto refuse = [] { return Vek::Exception("OpenCL error", "CL_IMAGE_FORMAT_NOT_SUPPORTED"); };
    if (f.channels == 3) {
        if (!formatSupportedCore(c, f, flags))
            throw refuse();
        return {CL_RGB, type};
    }
    if (f.channels == 1 || f.channels == 2) {
        bool any = false, luminance = false;
        for (const cl_image_format &e : supportedFormats(c, flags)) {
            if (channelsOf(e.image_channel_order) == f.channels)
                any = true;
            // Luminance is preferred for one channel because sampling it gives the value in red,
            // green and blue alike, while CL_R fills only red. It is chosen only if the device
            // lists it with this very sample type.
            if (e.image_channel_order == CL_LUMINANCE && e.image_channel_data_type == type)
                luminance = true;
        }
        if (!any)
            throw refuse();
        if (f.channels == 2)
            return {CL_RA, type};
        return {luminance ? static_cast<cl_channel_order>(CL_LUMINANCE) : static_cast<cl_channel_order>(CL_R), type};
    }
    switch (f.order) {
    case kBgraOrder:
        return {CL_BGRA, type};
    case kArgbOrder:
        return {CL_ARGB, type};
    case kAbgrOrder:
        return {CL_ABGR, type};
    default:
        return {CL_RGBA, type};
    }
}

// The width is padded in pixels before it is turned into bytes: 100 pixels of 4 bytes with an
// alignment of 64 give 128 times 4, or 512.
std::int64_t pitchedRowBytes(const CLDriverContext &c, const Rect &rect, const PixelFormat &format) {
    return pixelBytes(format) * static_cast<std::int64_t>(roundUp(rect.width(), c.imagePitchAlignment));
}

bool formatSupported(Host *, void *context, const PixelFormat &format, int access) {
    // Three channels are refused here even where the device lists such a format, which
    // formatSupportedCore on its own would accept.
    if (format.channels == 3)
        return false;
    return formatSupportedCore(record(context), format, flagsFor(access));
}

// Tries the sources in a fixed order: the host's image hook, its buffer hook where a view over the
// buffer is possible, the GL texture hook, and last an image of the driver's own. Devices without
// images get a buffer through obtainBuffer. The record's format may change on the way, so callers
// must read it again afterwards. An empty rectangle leaves the record without an object, and that
// is not an error.
void createDeviceMemory(Host *host, CLDriverContext &c, CLMemory &m, int access) {
    m.releaseObjects();
    m.access = access;
    if (!m.rect.hasPixels())
        return;
    const cl_mem_flags flags = flagsFor(access);
    if (!c.ImageSupport) {
        obtainBuffer(host, c, m, access);
        return;
    }
    void *record[2] = {nullptr, nullptr};
    if (auto supply = reinterpret_cast<ImageSupplier>(hook(c, DriverQuery::ImageSupplier))) {
        void *result = suppliedImage(host, c, m, supply, access, record);
        adoptSource(host, c, m, record, SourceKind::ClImage, access);
        // Set after the adoption, which clears this field. A null answer from the hook stays null,
        // and freeMemory then does not call the disposer for it.
        m.supplierResult = result;
        return;
    }
    if (auto supply = reinterpret_cast<BufferSupplier>(hook(c, DriverQuery::BufferSupplier));
        supply != nullptr && viewsPossible(c)) {
        adoptSuppliedBuffer(host, c, m, supply, SourceKind::ClBufferWithStrideAsImage, access);
        return;
    }
    // As with GL buffers, the texture is given back to the host first and the allocation then
    // fails.
    if (auto supply = reinterpret_cast<ImageSupplier>(hook(c, DriverQuery::GlTextureSupplier))) {
        void *result = suppliedImage(host, c, m, supply, access, record);
        disposeSupplied(host, c, false, record, result);
        glObjectsNotAdopted();
    }
    cl_image_format format{CL_RGBA, channelTypeOf(m.format.type)};
    if (formatSupportedCore(c, m.format, flags)) {
        format = imageFormatFor(c, m.format, flags);
    } else {
        // What was made is RGBA, and the record says so, so that its channel count always
        // matches the device object.
        m.format.order = kIdentityOrder;
        m.format.channels = 4;
    }
    m.format.max = 0;
    m.kind = MemoryKind::Image;
    m.rowBytes = static_cast<std::int32_t>(m.rect.width() * pixelBytes(m.format));
    const std::uint64_t bytes = static_cast<std::uint64_t>(m.rect.width()) * m.rect.height() * pixelBytes(m.format);
    m.object = createImageObject(c, host, flags, format, m.rect, 0, nullptr, bytes);
    m.madeByDriver = true;
}

namespace {

// A finished record: from now on its bytes count in the context's pool.
void *accounted(CLDriverContext &c, std::unique_ptr<CLMemory> m) {
    // Ownership passes to the caller as a plain pointer, to be ended through freeMemory. Until
    // this point the unique_ptr would destroy the record if something threw.
    c.pool.account(m.get());
    m->accounted = true;
    return m.release();
}

} // namespace

void *createImage(Host *host, void *context, const Rect &rect, const PixelFormat &format, int access) {
    CLDriverContext &c = record(context);
    // Without images the request becomes a buffer: a null source with the buffer kind makes
    // createSharedMemory allocate one.
    if (!c.ImageSupport)
        return createSharedMemory(host, context, rect, format, nullptr, SourceKind::ClBuffer, access);
    // The format is brought to what the finished image will carry before the pool is searched. A
    // parked image has a white level of 0, so looking for the caller's original level would miss
    // it.
    PixelFormat adjusted = format;
    if (adjusted.channels == 3 || !formatSupportedCore(c, adjusted, flagsFor(access)))
        adjusted.order = kIdentityOrder;
    adjusted.max = 0;
    if (DriverMemoryHead *pooled = c.pool.takeMatching(rect, adjusted, MemoryKind::Image))
        return pooled;
    auto m = std::make_unique<CLMemory>();
    m->rect = rect;
    m->format = adjusted;
    m->kind = MemoryKind::Image;
    try {
        createDeviceMemory(host, c, *m, access);
    } catch (...) {
        // The list holds a bare pointer to this record, which is about to be destroyed as the
        // exception leaves; without this step the pointer would dangle.
        takeOffList(c, *m);
        throw;
    }
    return accounted(c, std::move(m));
}

void *createHostMemory(Host *, void *, const Rect &rect, const PixelFormat &format, void *pixels,
                       std::int64_t rowBytes) {
    auto m = std::make_unique<CLMemory>();
    m->rect = rect;
    m->format = format;
    m->kind = MemoryKind::HostMemory;
    auto *p = static_cast<std::uint8_t *>(pixels);
    // With 4 rows and a stride of -100 the pointer moves back 300 bytes to the lowest address and
    // the stride becomes 100. The flag is toggled rather than set, so pixels already marked
    // bottom-up come out as top-down. The pixels are not copied and stay the caller's.
    if (rowBytes < 0 && rect.hasPixels()) {
        // Bottom-up rows become top-down rows read from the last one; the flag says so.
        p += (rect.height() - 1) * rowBytes;
        rowBytes = -rowBytes;
        m->format.flags ^= PixelFormat::kBottomUp;
    }
    m->pixels = p;
    m->rowBytes = static_cast<std::int32_t>(rowBytes);
    return m.release();
}

void *createSharedMemory(Host *host, void *context, const Rect &rect, const PixelFormat &format, void *source,
                         int sourceKind, int access) {
    CLDriverContext &c = record(context);
    // Only a request for a new plain buffer can be met from the pool; a source given by the caller
    // must be adopted itself.
    if (source == nullptr && sourceKind == SourceKind::ClBuffer)
        if (DriverMemoryHead *pooled = c.pool.takeMatching(rect, format, MemoryKind::Buffer))
            return pooled;
    auto m = std::make_unique<CLMemory>();
    m->rect = rect;
    m->format = format;
    try {
        // Without a source only a buffer can be made.
        const bool bufferKind =
            sourceKind >= SourceKind::ClBuffer && sourceKind <= SourceKind::ClBufferWithStrideAsImage;
        // A null source is allowed for the buffer kinds alone, where adoptSource allocates. For
        // other kinds it would be dereferenced, so it is turned down here. A null result means the
        // kind or source was not accepted, while device errors arrive as exceptions.
        if ((source == nullptr && !bufferKind) || !adoptSource(host, c, *m, source, sourceKind, access)) {
            takeOffList(c, *m);
            return nullptr;
        }
    } catch (...) {
        takeOffList(c, *m);
        throw;
    }
    return accounted(c, std::move(m));
}

void freeMemory(Host *host, void *context, void *memory) {
    if (memory == nullptr)
        return;
    CLDriverContext &c = record(context);
    auto *m = static_cast<CLMemory *>(memory);
    // A record that never got a device object skips the pool, the list and the waiting.
    if (m->kind == MemoryKind::HostMemory && m->object == nullptr) {
        freeHostPixels(host, context, m);
        return;
    }
    // Only whole read-write objects are parked. The pool is searched by rectangle, format and
    // kind, with no access mode, so a read-only object could be handed to someone who writes.
    // Views over a buffer are left out, and so are objects adopted from the caller, since neither
    // the driver nor a hook made them.
    const bool poolable = (m->kind == MemoryKind::Image || m->kind == MemoryKind::Buffer) && m->object != nullptr &&
                          m->access == AccessMode::ReadWrite && m->accounted &&
                          (m->madeByDriver || m->supplierResult != nullptr) && m->backing == nullptr;
    if (poolable) {
        // Parked for reuse; the pool hands it back here when it lets it go.
        if (!c.pool.release(host, context, m))
            return;
    } else if (m->accounted) {
        // Freed for real without an eviction: it no longer counts.
        c.pool.forget(m);
    }
    takeOffList(c, *m);
    endDeviceUse(c, *m);
    // Host pixels that a device object may still read or write stay until it is done.
    if (m->backing != nullptr || m->block != nullptr || m->overHostPixels)
        c.latchError(waitForObject(c, *m));
    if (m->block != nullptr && host != nullptr)
        host->free(m->block);
    m->block = nullptr;
    // The host's disposer runs while the record still holds its own reference; that one is dropped
    // when the record is destroyed at the end.
    if (m->supplierResult != nullptr)
        disposeSupplied(host, c, m->kind == MemoryKind::Buffer, m->supplierData, m->supplierResult);
    std::unique_ptr<CLMemory> owned(m);
}

void beginMemoryUse(Host *, void *context, void *memory) {
    auto *m = static_cast<CLMemory *>(memory);
    // Null and host memory have no device use to begin and are passed over.
    if (m != nullptr && m->kind != MemoryKind::HostMemory)
        beginDeviceUse(record(context), *m);
}

namespace {

// The host block of a record whose pixels went to the device, returned once nothing may
// read it any more.
void dropHostPixels(Host *host, CLDriverContext &c, CLMemory &m) {
    // Only a block the record owns is waited for and freed. Pixels that belong to the caller have
    // no block, and the record merely forgets them.
    if (m.block != nullptr) {
        waitForObjectOrThrow(c, m);
        if (host != nullptr)
            host->free(m.block);
    }
    m.block = nullptr;
    m.pixels = nullptr;
    if (m.kind == MemoryKind::Image)
        m.rowBytes = 0;
}

// Host pixels to the device: the record gets a device object of its own and the pixels are
// copied into it, converted on the device when their white level or channel order asks.
void hostToDevice(Host *host, CLDriverContext &c, CLMemory &m) {
    // This temporary keeps the old description of the host pixels, because making the device
    // object overwrites the record's format, kind and row bytes. It owns nothing, so its
    // destructor frees neither the pixels nor the block.
    CLMemory pixels;
    pixels.rect = m.rect;
    pixels.format = m.format;
    pixels.kind = MemoryKind::HostMemory;
    pixels.pixels = m.pixels;
    pixels.rowBytes = m.rowBytes;
    const bool convert = needsConversion(c, m.format);
    // When the host supplies buffers but no images, pixels that need no conversion go into such a
    // buffer. Pixels that need one go through createDeviceMemory.
    const bool viaBuffer = c.ImageSupport && hook(c, DriverQuery::BufferSupplier) != nullptr &&
                           hook(c, DriverQuery::ImageSupplier) == nullptr;
    if (viaBuffer && !convert)
        adoptSource(host, c, m, nullptr, SourceKind::ClBuffer, AccessMode::ReadWrite);
    else
        createDeviceMemory(host, c, m, AccessMode::ReadWrite);
    copy(host, &c, m.rect, m.rect, &pixels, &m);
}

// A buffer that a run reads as an image becomes one: a view over the buffer where the device
// can make one, else a new image the buffer's pixels are copied into.
void bufferToImage(Host *host, CLDriverContext &c, CLMemory &m) {
    // The old record takes over the buffer and its references, and its destructor releases them
    // when this function ends. Emptying the fields of m is essential: createDeviceMemory starts by
    // releasing what m holds, and the buffer would be gone before the copy had read it.
    CLMemory old;
    old.rect = m.rect;
    old.format = m.format;
    old.kind = m.kind;
    old.rowBytes = m.rowBytes;
    old.access = m.access;
    old.object = m.object;
    old.backing = m.backing;
    old.lastWrite = m.lastWrite;
    old.reads = m.reads;
    old.bufferSize = m.bufferSize;
    m.object = nullptr;
    m.backing = nullptr;
    const bool wasAccounted = m.accounted;
    const cl_mem buffer = old.object;
    // A view shows the bytes as they are and cannot rescale them, so it is used only when the
    // white ratio is 1 and the device can read the format. Otherwise the copy further down does
    // the conversion.
    const bool plain = !c.legacyDeviceOnNewKernel && whiteRatio(m.format) == 1.0 &&
                       (m.format.channels == 1 || formatSupportedCore(c, m.format, CL_MEM_READ_ONLY));
    if (plain && viewBufferAsImage(host, c, m, buffer, old.rowBytes, m.access)) {
        m.lastWrite = old.lastWrite;
        m.reads = old.reads;
        m.sourceKind = SourceKind::ClBufferWithStrideAsImage;
        m.madeByDriver = false;
        return;
    }
    m.lastWrite = std::make_shared<Event>();
    m.reads = std::make_shared<Events>();
    createDeviceMemory(host, c, m, AccessMode::ReadWrite);
    copy(host, &c, old.rect, old.rect, &old, &m);
    if (wasAccounted)
        c.pool.forget(&old);
    m.accounted = false;
}

} // namespace

void upload(Host *host, void *context, void *memory, int useCode) {
    CLDriverContext &c = record(context);
    auto *m = static_cast<CLMemory *>(memory);
    if (m == nullptr || !m->rect.hasPixels())
        return;
    if (m->kind != MemoryKind::HostMemory)
        beginDeviceUse(c, *m);
    switch (useCode) {
    case UseCode::BackToHost: {
        if (m->kind == MemoryKind::HostMemory || m->object == nullptr)
            return;
        // Host rows are padded to 16 bytes: 5 pixels of 4 bytes are 20 bytes and take a stride of
        // 32.
        const std::int64_t stride =
            static_cast<std::int64_t>(roundUp(static_cast<std::uint64_t>(m->rect.width() * pixelBytes(m->format)), 16));
        void *block = host->allocate(static_cast<std::uint64_t>(stride * m->rect.height()));
        try {
            // Nothing in the record changes until the pixels have arrived. If the transfer or the
            // wait throws, the new block is freed and the record still has its device object and
            // contents.
            transferWhole(c, *m, host->address(block), stride, true);
            waitForObjectOrThrow(c, *m);
        } catch (...) {
            host->free(block);
            throw;
        }
        // The device bytes leave the pool's count while the record still describes them; the
        // fields are rewritten below.
        if (m->accounted) {
            c.pool.forget(m);
            m->accounted = false;
        }
        takeOffList(c, *m);
        m->releaseObjects();
        if (m->block != nullptr)
            host->free(m->block);
        // The pixels live on the host now: the record is host memory again.
        m->kind = MemoryKind::HostMemory;
        m->block = block;
        m->pixels = host->address(block);
        m->rowBytes = static_cast<std::int32_t>(stride);
        return;
    }
    case UseCode::DeviceReadWrite:
    case UseCode::DeviceRead: {
        if (m->kind == MemoryKind::Buffer) {
            if (c.ImageSupport && m->object != nullptr)
                bufferToImage(host, c, *m);
            return;
        }
        if (m->kind != MemoryKind::HostMemory || m->pixels == nullptr)
            return;
        // The requested access matters only for the image over host pixels. Through hostToDevice
        // the record gets a read-write object in either case.
        const int access = useCode == UseCode::DeviceRead ? AccessMode::ReadOnly : AccessMode::ReadWrite;
        const std::int64_t hostStride = m->rowBytes;
        // An image over host rows needs rows that start on whole pixels.
        if (!needsConversion(c, m->format) && c.hostUnifiedMemory && c.ImageSupport && m->block == nullptr &&
            hostStride % pixelBytes(m->format) == 0) {
            // The image works on the caller's pixels, which outlive it.
            const cl_mem_flags flags = CL_MEM_USE_HOST_PTR | flagsFor(access);
            const cl_image_format format = imageFormatFor(c, m->format, flagsFor(access));
            const std::uint64_t bytes = static_cast<std::uint64_t>(hostStride) * m->rect.height();
            m->object = createImageObject(c, host, flags, format, m->rect, hostStride, m->pixels, bytes);
            m->kind = MemoryKind::Image;
            m->access = access;
            m->overHostPixels = true;
            return;
        }
        hostToDevice(host, c, *m);
        // Must follow the copy, which reads from these pixels; the block is freed only after
        // waiting for the device.
        dropHostPixels(host, c, *m);
        return;
    }
    case UseCode::BufferAsImage: {
        if (m->kind != MemoryKind::Buffer || m->backing != nullptr || m->object == nullptr)
            return;
        CLMemory &r = *m;
        const cl_mem buffer = r.object;
        // The field is emptied while the view is tried, and the buffer is put back on refusal, so
        // the record has an object again either way.
        r.object = nullptr;
        if (viewBufferAsImage(host, c, r, buffer, r.rowBytes, r.access == AccessMode::ReadOnly ? 0 : 2)) {
            // The view holds its own reference to the buffer, which is now its backing.
            cl().releaseMemObject(buffer);
            orderImageBufferAccess(c, r);
        } else {
            r.object = buffer;
        }
        return;
    }
    default:
        return;
    }
}

namespace {

// Devices before OpenCL 1.2 have no fill commands: a kernel of the driver's own writes the
// zeros, bounded by the rectangle it is given (area: origin relative to the object, size), so
// that neither the padding of the work groups nor the object's first pixel decides what is
// cleared.
void clearWithKernel(Host *host, CLDriverContext &c, CLMemory &m, std::size_t x, std::size_t y, std::size_t w,
                     std::size_t h) {
    const bool buffer = m.kind == MemoryKind::Buffer;
    // Half samples are cleared as ushort: zero has the same bits in both, and storing half values
    // directly would need an extra extension. A type outside the table is treated as uchar.
    static constexpr const char *kTypes[] = {"uchar", "char", "ushort", "short", "ushort", "float"};
    const int type = m.format.type >= 0 && m.format.type < 6 ? m.format.type : 0;
    // Buffer kernels depend on sample type and channel count, so each pair gets a program of its
    // own. One image kernel serves every format, because write_imagef converts the zero to the
    // image's format.
    const std::string name =
        buffer ? formatToString("clear_%d_%d\n", static_cast<int>(m.format.type), static_cast<int>(m.format.channels))
               : std::string("clear");
    void *program = findBuiltProgram(c, name);
    if (program == nullptr) {
        std::string text;
        if (buffer) {
            const int n = m.format.channels;
            const std::string vector = std::string(kTypes[type]) + (n == 2 ? "2" : n >= 3 ? "4" : "");
            // The work-item number is tested against the area's size and the shifted position
            // against the object. For x = 3 and w = 5, items 0 to 4 write columns 3 to 7, and item
            // 5, present only through work-group padding, returns. The stride counts elements and
            // not bytes, as it indexes a typed pointer.
            text = "#pragma OPENCL EXTENSION cl_khr_byte_addressable_store : enable\n"
                   "kernel void kmain(__global " +
                   vector +
                   " *dstImage, const int4 dstBounds, const int dstStride, const int4 area) {\n"
                   "    const int2 g = (int2)(get_global_id(0), get_global_id(1));\n"
                   "    const int2 pos = g + area.xy;\n"
                   "    if (any(g >= area.zw) || any(pos >= dstBounds.zw - dstBounds.xy)) return;\n"
                   "    dstImage[pos.y * dstStride + pos.x] = (" +
                   vector + ")(0);\n}\n";
        } else {
            text = "kernel void kmain(write_only image2d_t dstImage, const int4 dstBounds, const int4 area) {\n"
                   "    const int2 g = (int2)(get_global_id(0), get_global_id(1));\n"
                   "    const int2 pos = g + area.xy;\n"
                   "    if (any(g >= area.zw) || any(pos >= get_image_dim(dstImage))) return;\n"
                   "    write_imagef(dstImage, pos, (float4)(0.0f));\n}\n";
        }
        try {
            program = buildProgram(host, &c, text.c_str(), nullptr, "", nullptr);
        } catch (...) {
            c.programs[name] = nullptr;
            throw;
        }
        c.programs[name] = program;
    }
    KernelArgument args[2];
    args[0].name = "area";
    args[0].type = ArgumentType::Int4;
    args[0].values[0].i = static_cast<std::int32_t>(x);
    args[0].values[1].i = static_cast<std::int32_t>(y);
    args[0].values[2].i = static_cast<std::int32_t>(w);
    args[0].values[3].i = static_cast<std::int32_t>(h);
    // The run covers a rectangle of the area's size starting at 0, and the kernel adds the origin
    // itself from the area argument.
    runProgram(host, &c, program, Rect{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}, &m, nullptr,
               0, args, nullptr);
}

} // namespace

void clear(Host *host, void *context, const Rect &rect, void *memory) {
    CLDriverContext &c = record(context);
    auto *m = static_cast<CLMemory *>(memory);
    if (m == nullptr || m->object == nullptr)
        return;
    // Only the part of the rectangle the object holds.
    const Rect r{std::max(rect.x0, m->rect.x0), std::max(rect.y0, m->rect.y0), std::min(rect.x1, m->rect.x1),
                 std::min(rect.y1, m->rect.y1)};
    if (!r.hasPixels())
        return;
    beginDeviceUse(c, *m);
    if (m->viewSync)
        orderImageBufferAccess(c, *m);
    // Turns the clipped corner into a position inside the object: an object starting at x0 = 10
    // and a rectangle from 0 to 20 give x = 0 and w = 10. The subtraction is done in 64 bits so
    // that far-apart coordinates cannot overflow.
    const std::size_t x = static_cast<std::size_t>(std::int64_t(r.x0) - m->rect.x0);
    const std::size_t y = static_cast<std::size_t>(std::int64_t(r.y0) - m->rect.y0);
    const std::size_t w = static_cast<std::size_t>(r.width()), h = static_cast<std::size_t>(r.height());
    // The version alone is not enough; both entry points must have been found as well, otherwise
    // the driver's own kernel does the work.
    if (!c.atLeast12() || cl().enqueueFillBuffer == nullptr || cl().enqueueFillImage == nullptr) {
        clearWithKernel(host, c, *m, x, y, w, h);
        return;
    }
    Command command(c);
    command.writes(*m);
    if (m->kind == MemoryKind::Image) {
        const float zero[4] = {0, 0, 0, 0};
        const size_t origin[3] = {x, y, 0}, region[3] = {w, h, 1};
        check(cl().enqueueFillImage(c.queue, m->object, zero, origin, region, command.count(), command.list(),
                                    command.event()));
        command.done();
        return;
    }
    // One zero byte fills any pixel size. Rows as wide as the buffer's are one range; other
    // rectangles are filled a row at a time, so the columns beside them keep their pixels.
    const cl_uchar zero = 0;
    const std::size_t bytes = static_cast<std::size_t>(pixelBytes(m->format));
    const std::size_t stride = static_cast<std::size_t>(m->rowBytes);
    // With 64 pixels of 4 bytes and a stride of 256, clearing rows 2 to 4 is one fill of 768 bytes
    // at offset 512. Padded rows do not meet this test, since their stride is larger than the
    // pixels, and are filled one by one.
    if (x == 0 && w * bytes == stride) {
        check(cl().enqueueFillBuffer(c.queue, m->object, &zero, 1, y * stride, h * stride, command.count(),
                                     command.list(), command.event()));
        command.done();
        return;
    }
    std::vector<cl_event> rows;
    // Releases the row events on each way out, also when a later fill fails and check throws.
    struct Release {
        std::vector<cl_event> &events;
        ~Release() {
            for (cl_event e : events)
                cl().releaseEvent(e);
        }
    } release{rows};
    for (std::size_t row = y; row < y + h; ++row) {
        cl_event e = nullptr;
        // Each row waits for the same earlier commands and not for the row before it. For x = 4, w
        // = 10, 4 bytes per pixel and a stride of 256, row 2 is 40 bytes at offset 528. Events are
        // collected only in asynchronous mode.
        check(cl().enqueueFillBuffer(c.queue, m->object, &zero, 1, row * stride + x * bytes, w * bytes, command.count(),
                                     command.list(), c.Async ? &e : nullptr));
        if (e != nullptr)
            rows.push_back(e);
    }
    // The rows fill side by side; one marker after them all stands for the clear.
    if (cl_event *event = command.event()) {
        check(enqueueMarkerVersioned(c, static_cast<cl_uint>(rows.size()), rows.data(), event));
        command.done();
    }
}

int memoryInfo(Host *, void *context, void *memory, int selector, void *out) {
    const CLDriverContext &c = record(context);
    const auto *m = static_cast<const CLMemory *>(memory);
    // Returns 1 to say an object was found, even when out is null, so a caller can ask without
    // taking the handle. The handle is not retained for the caller.
    const auto give = [out](cl_mem object) {
        if (out != nullptr)
            *static_cast<cl_mem *>(out) = object;
        return 1;
    };
    switch (selector) {
    case MemoryInfo::DeviceObject:
        return m->object != nullptr && (m->kind == MemoryKind::Buffer || m->kind == MemoryKind::Image) ? give(m->object)
                                                                                                       : 0;
    case MemoryInfo::DeviceBuffer:
        if (m->kind == MemoryKind::Buffer && m->object != nullptr)
            return give(m->object);
        // For an image made over a buffer the buffer beneath it is given; an image with storage of
        // its own has none and answers 0.
        if (m->kind == MemoryKind::Image && m->backing != nullptr)
            return give(m->backing);
        return 0;
    case MemoryInfo::ObjectKind:
        return m->kind;
    case MemoryInfo::ObjectSourceKind:
        return m->sourceKind;
    case MemoryInfo::ReadsAsImage:
        // On a device without images, buffers take the place of images and count as readable in
        // the same way.
        return m->kind == MemoryKind::Image || (m->kind == MemoryKind::Buffer && !c.ImageSupport) ? 1 : 0;
    case MemoryInfo::LastWriteEvent:
        // The result is 0 whether or not an event was found, so a caller has to look at the record
        // it passed in, which is left untouched when there is none. The event is not retained
        // here.
        if (m->lastWrite && m->lastWrite->get() != nullptr && out != nullptr) {
            auto *r = static_cast<EventRecord *>(out);
            r->event = m->lastWrite->get();
            r->clContext = c.context;
        }
        return 0;
    default:
        return -1;
    }
}

void memoryFlag(Host *, void *context, void *memory, int selector, std::int32_t value, void *) {
    CLDriverContext &c = record(context);
    auto *m = static_cast<CLMemory *>(memory);
    switch (selector) {
    // The two ordering flags have an effect only in asynchronous mode; otherwise they are ignored.
    case MemoryFlag::OrderImageBufferAccess:
        if (c.Async && m != nullptr)
            orderImageBufferAccess(c, *m);
        break;
    case MemoryFlag::ViewSync:
        if (c.Async && m != nullptr)
            m->viewSync = value != 0;
        break;
    case MemoryFlag::WaitForObject:
        // With no memory given, the whole queue is finished instead of waiting for one object.
        // Errors go to latchError in both cases and are not thrown.
        if (m != nullptr)
            c.latchError(waitForObject(c, *m));
        else if (c.queue != nullptr)
            c.latchError(cl().finish(c.queue));
        break;
    default:
        break;
    }
}

void releasePooled(Host *, void *context) {
    CLDriverContext &c = record(context);
    // Walks a copy of the list, so a change to the list during the loop cannot upset the
    // iteration. Device use is ended for the listed records before the pool gives up its parked
    // ones.
    for (void *m : std::vector<void *>(c.memoryObjects))
        endDeviceUse(c, *static_cast<CLMemory *>(m));
    c.pool.drain();
}

} // namespace OpenCL
} // namespace Vek::GPGPU
