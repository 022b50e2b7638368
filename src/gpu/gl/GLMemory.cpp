/*
 * Creates, describes, fills, reads back and frees the driver's memory objects: textures, buffers,
 * renderbuffers, drawables and records over host pixels. Creating device memory makes the working
 * context current, settles the pixel format, notes the GL names in a GLMemory and returns its head
 * as a void pointer; if a step throws, releaseParts deletes what was made so far. Drawing is
 * bracketed by beginMemoryUse, which may move the shared working context, and endMemoryUse.
 * freeMemory ends the use itself and offers pooled images to the pool before deleting. Ownership
 * flags decide what is deleted, so wrapped names survive.
 */
#include "gpu/gl/GLMemory.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Exception.h"
#include "gpu/DriverCodes.h"
#include "gpu/HostPixels.h"

namespace Vek::GL {

using Vek::Exception;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;
namespace Kind = Vek::GPGPU::MemoryKind;
namespace Info = Vek::GPGPU::MemoryInfo;
namespace Source = Vek::GPGPU::SourceKind;
namespace SampleType = Vek::GPGPU::SampleType;

namespace {

// The subtraction is done in 64 bits, so edges far apart cannot overflow, and an inverted pair
// counts as empty: extent(10, 4) is 0, not -6.
std::int64_t extent(std::int32_t a, std::int32_t b) {
    return std::max<std::int64_t>(std::int64_t(b) - a, 0);
}

// Copies n bytes; whole 64-byte blocks with non-temporal stores when both ends allow it.
void blockCopy(bool streaming, void *to, const void *from, std::uint64_t n) {
    auto *d = static_cast<unsigned char *>(to);
    const auto *s = static_cast<const unsigned char *>(from);
    // The aligned load and the streaming store both fault on addresses that are not multiples of
    // 16; asking for 64 also makes each block one whole cache line.
    if (streaming && (reinterpret_cast<std::uintptr_t>(d) & 63) == 0 &&
        (reinterpret_cast<std::uintptr_t>(s) & 63) == 0) {
        // With n = 200 this gives 3 blocks, 192 bytes, and leaves 8 bytes to the memcpy at the
        // end.
        const std::uint64_t blocks = n / 64;
        for (std::uint64_t i = 0; i < blocks; ++i) {
            _mm_prefetch(reinterpret_cast<const char *>(s + 512), _MM_HINT_NTA);
            for (int k = 0; k < 4; ++k)
                _mm_stream_si128(reinterpret_cast<__m128i *>(d) + k,
                                 _mm_load_si128(reinterpret_cast<const __m128i *>(s) + k));
            d += 64;
            s += 64;
        }
        // Non-temporal stores are weakly ordered; the fence makes them visible before whatever
        // follows, such as the unmapping of the buffer just written.
        _mm_sfence();
        n -= blocks * 64;
    }
    // Copies the tail after the streamed blocks, or the whole range when streaming was not
    // possible; d and s have already moved past what was copied.
    std::memcpy(d, s, std::size_t(n));
}

// Samples per pixel of a client format. Single-channel formats such as GL_RED and GL_LUMINANCE
// take the default.
int components(GLenum format) {
    switch (format) {
    case GL_RGB:
    case GL_BGR:
        return 3;
    case GL_RGBA:
    case GL_BGRA:
    case GL_ABGR_EXT:
        return 4;
    case GL_RG:
    case GL_LUMINANCE_ALPHA:
        return 2;
    default:
        return 1;
    }
}

// Turns a row pitch in bytes into the pixel count GL wants for its row-length settings. 1024 bytes
// of GL_RGBA are 256 pixels as bytes, 128 as half floats and 64 as floats. The division rounds
// down, and the alignment from alignmentFor makes up the padding: a 16-byte row of GL_RGB bytes
// gives 5 pixels, 15 bytes, which GL rounds up to 16 at alignment 4.
GLint rowLength(std::int64_t rowBytes, GLenum format, GLenum type) {
    std::int64_t pixels = rowBytes / components(format);
    if (type == GL_UNSIGNED_SHORT || type == GL_HALF_FLOAT || type == GL_SHORT)
        pixels /= 2;
    else if (type == GL_FLOAT)
        pixels /= 4;
    else if (type == GL_UNSIGNED_INT_8_8_8_8)
        pixels = rowBytes / 4;
    return GLint(pixels);
}

// The largest of 1, 2 and 4 that divides the pitch: 15 gives 1, 18 gives 2, 16 gives 4. A larger
// value than the pitch allows would make GL step over bytes that are not there.
GLint alignmentFor(std::int64_t rowBytes) {
    return (rowBytes & 1) != 0 ? 1 : (rowBytes & 3) != 0 ? 2 : 4;
}

// Has the fixed-function pixel path multiply each channel by s. This state stays in the context,
// so the callers set it again before a transfer rather than rely on what the last one left; colour
// mapping and biases are reset for the same reason.
void setPixelTransferScale(double s) {
    glPixelTransferi(GL_MAP_COLOR, 0);
    for (GLenum scale : {GL_RED_SCALE, GL_GREEN_SCALE, GL_BLUE_SCALE, GL_ALPHA_SCALE})
        glPixelTransferf(scale, float(s));
    for (GLenum bias : {GL_RED_BIAS, GL_GREEN_BIAS, GL_BLUE_BIAS, GL_ALPHA_BIAS})
        glPixelTransferf(bias, 0.0f);
}

// The caller takes over the raw pointer. The kind starts as an image, and creators of other kinds
// overwrite it.
GLMemory *newMemory(const Rect &rect, const PixelFormat &format) {
    auto m = std::make_unique<GLMemory>();
    m->rect = rect;
    m->format = format;
    m->kind = Kind::Image;
    return m.release();
}

// Device memory never holds 16-bit integers: they live as half floats (floats without
// half-float support) with their white level dropped.
void storeDeviceFormat(const GLDriverContext &c, PixelFormat &f) {
    // Other sample types pass through with their white level intact. The numbers 4 and 5 are the
    // types that textureFormat turns into GL_HALF_FLOAT and GL_FLOAT.
    if (f.type == SampleType::U16 || f.type == SampleType::S16) {
        f.type = c.caps.halfFloat ? 4 : 5;
        f.max = 0;
    }
}

} // namespace

// Finds the client format and type that describe pixels of this layout to GL. Channel count and
// sample type give a first answer, which the channel order may then replace. Without red-green
// textures, one and two channels fall back to the luminance formats.
void textureFormat(const GLDriverContext &c, const PixelFormat &f, GLenum &format, GLenum &type) {
    switch (f.channels) {
    case 3:
        format = GL_RGB;
        break;
    case 2:
        format = c.caps.redGreen ? GL_RG : GL_LUMINANCE_ALPHA;
        break;
    case 1:
        format = c.caps.redGreen ? GL_RED : GL_LUMINANCE;
        break;
    default:
        format = GL_RGBA;
        break;
    }
    switch (f.type) {
    case 1:
        type = GL_BYTE;
        break;
    case 2:
        type = GL_UNSIGNED_SHORT;
        break;
    case 3:
        type = GL_SHORT;
        break;
    case 4:
        type = GL_HALF_FLOAT;
        break;
    case 5:
        type = GL_FLOAT;
        break;
    default:
        type = GL_UNSIGNED_BYTE;
        break;
    }
    // An order the context cannot express leaves the plain format in place, so the channels would
    // be taken as red first; createImage avoids this by changing such an order to 27 beforehand.
    if (f.order == 147) {
        if (c.caps.bgra && f.channels != 1 && f.channels != 2)
            format = f.channels == 3 ? GL_BGR : GL_BGRA;
    } else if (f.order == 228) {
        if (c.caps.abgr) {
            format = GL_ABGR_EXT;
        } else if (f.type == SampleType::U8) {
            // A packed 8_8_8_8 type puts the first component in the highest byte, so on a
            // little-endian processor GL_RGBA lies in memory as alpha, blue, green, red, which
            // serves this order without the ABGR extension.
            format = GL_RGBA;
            type = GL_UNSIGNED_INT_8_8_8_8;
        }
    } else if (f.order == 108 && f.type == SampleType::U8) {
        // The same packing applied to GL_BGRA puts alpha first in memory, then red, green and
        // blue.
        format = GL_BGRA;
        type = GL_UNSIGNED_INT_8_8_8_8;
    }
}

// Picks the sized storage format: the type selects the column, the client format the table.
// GL_HALF_FLOAT with GL_RG gives GL_RG16F. Types without a column of their own, signed ones
// included, use the 8-bit column; storeDeviceFormat has replaced 16-bit integers before the create
// functions get here.
GLenum internalFormat(GLenum type, GLenum format) {
    const int column = type == GL_UNSIGNED_SHORT ? 0 : type == GL_HALF_FLOAT ? 1 : type == GL_FLOAT ? 2 : 3;
    switch (format) {
    case GL_RED: {
        static const GLenum t[] = {GL_R16, GL_R16F, GL_R32F, GL_R8};
        return t[column];
    }
    case GL_RG: {
        static const GLenum t[] = {GL_RG16, GL_RG16F, GL_RG32F, GL_RG8};
        return t[column];
    }
    case GL_ALPHA:
    case GL_LUMINANCE: {
        static const GLenum t[] = {GL_LUMINANCE16, GL_LUMINANCE16F_ARB, GL_LUMINANCE32F_ARB, GL_LUMINANCE8};
        return t[column];
    }
    case GL_LUMINANCE_ALPHA: {
        static const GLenum t[] = {GL_LUMINANCE16_ALPHA16, GL_LUMINANCE_ALPHA16F_ARB, GL_LUMINANCE_ALPHA32F_ARB,
                                   GL_LUMINANCE8_ALPHA8};
        return t[column];
    }
    case GL_RGB:
    case GL_BGR: {
        static const GLenum t[] = {GL_RGB16, GL_RGB16F, GL_RGB32F, GL_RGB8};
        return t[column];
    }
    default: {
        static const GLenum t[] = {GL_RGBA16, GL_RGBA16F, GL_RGBA32F, GL_RGBA8};
        return t[column];
    }
    }
}

// The result indexes GLDriverContext::slots, so it must keep to the order of depths given there.
int depthKind(const PixelFormat &f) {
    return f.type == SampleType::U16 || f.type == SampleType::S16 ? 1
           : f.type == SampleType::Half                           ? 2
           : f.type == SampleType::Float                          ? 3
                                                                  : 0;
}

// The part of the sample type's full range that the white level covers: 16-bit unsigned samples
// with a maximum of 4095 give 4095 / 65535, about 0.0625. A maximum of 0 means none is set and
// gives 1, as do the floating-point types, which also keeps the table index within its four
// entries.
double valueScale(const PixelFormat &f) {
    static const double full[] = {255, 127, 65535, 32767};
    if (f.max != 0 && f.type >= SampleType::U8 && f.type <= SampleType::S16)
        return double(f.max) / full[f.type];
    return 1.0;
}

// Whether pixels of this order can pass to GL without rearranging channels. A single channel has
// no order to get wrong. createImage spells out the same condition, so the two have to change
// together.
bool nativeOrder(const GLDriverContext &c, const PixelFormat &f) {
    return f.channels == 1 || f.order == 27 || (f.order == 147 && c.caps.bgra) ||
           (f.order == 228 && (c.caps.abgr || f.type == SampleType::U8));
}

// Splits the order byte into four 2-bit positions, highest bits first. 27 is 00 01 10 11 in binary
// and gives {0, 1, 2, 3}, the identity; 147 is 10 01 00 11 and gives {2, 1, 0, 3}, with red and
// blue exchanged.
std::array<int, 4> channelMapping(std::uint8_t order) {
    return {order >> 6, (order >> 4) & 3, (order >> 2) & 3, order & 3};
}

// Fills in the texture's formats and target but allocates nothing; allocateStorage follows where
// storage is wanted. An owned texture from an earlier description is deleted, and clearing its
// name makes allocateStorage generate a new one. This also sets the kind to an image, so a creator
// of another kind must set its own afterwards.
void describeTexture(GLDriverContext &c, GLMemory &m, bool renderTarget) {
    finish(c);
    m.kind = Kind::Image;
    textureFormat(c, m.format, m.texture.format, m.texture.type);
    // With framebuffer objects a render target gets four-channel storage whatever its client
    // format, since GL_RGBA formats can be rendered to while luminance ones may not be: one
    // channel of half floats is stored as GL_RGBA16F.
    m.texture.internalFormat =
        internalFormat(m.texture.type, renderTarget && c.caps.framebuffers ? GLenum(GL_RGBA) : m.texture.format);
    m.texture.target = GL_TEXTURE_RECTANGLE;
    if (m.texture.owned && m.texture.valid) {
        glDeleteTextures(1, &m.texture.name);
        m.texture.name = 0;
        m.texture.valid = false;
        m.texture.owned = false;
        checkError();
    }
}

// Gives the texture uninitialised storage of the size of m.rect, using the formats describeTexture
// or the caller has set. A name is generated and marked as owned only if there is none yet; an
// existing name has its storage redefined and keeps its ownership.
void allocateStorage(GLMemory &m) {
    const std::int64_t w = extent(m.rect.x0, m.rect.x1), h = extent(m.rect.y0, m.rect.y1);
    if (m.texture.name == 0) {
        glGenTextures(1, &m.texture.name);
        m.texture.valid = true;
        m.texture.owned = true;
    }
    glBindTexture(m.texture.target, m.texture.name);
    glTexImage2D(m.texture.target, 0, GLint(m.texture.internalFormat), GLsizei(w), GLsizei(h), 0, m.texture.format,
                 m.texture.type, nullptr);
    // The recorded size is what uploadTexture compares to decide on reallocation and what
    // readTexture uses to work out the number of bytes.
    m.texture.width = std::uint64_t(w);
    m.texture.height = std::uint64_t(h);
    // Nearest filtering returns stored values unmixed, and clamping repeats the border texel
    // outside the image; rectangle textures do not accept the repeating wrap modes.
    glTexParameteri(m.texture.target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(m.texture.target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(m.texture.target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(m.texture.target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(m.texture.target, 0);
    checkError();
}

// The name is the pixel-store setting to change, GL_PACK_ALIGNMENT or GL_UNPACK_ALIGNMENT, so this
// serves both directions.
void setPackAlignment(std::int64_t rowBytes, GLenum name) {
    glPixelStorei(name, alignmentFor(rowBytes));
}

// Replaces the texture's pixels. If an unpack buffer is already bound, pixels is an offset into
// it; otherwise the rows go through the transfer buffer when there is one, or straight from host
// memory. The format and type describe the incoming pixels; the internal format stays as it was
// and GL converts to it. The scale takes effect only on contexts without programs.
void uploadTexture(GLDriverContext &c, GLMemory &m, const void *pixels, std::int64_t width, std::int64_t height,
                   std::int64_t rowBytes, double scale, GLenum format, GLenum type) {
    m.texture.format = format;
    m.texture.type = type;
    // A texture of another owner (the host's, wrapped) keeps the storage it has: only its
    // pixels change.
    if (m.texture.owned || !m.texture.valid || m.texture.width != std::uint64_t(std::max<std::int64_t>(width, 0)) ||
        m.texture.height != std::uint64_t(std::max<std::int64_t>(height, 0)))
        allocateStorage(m);
    glBindTexture(m.texture.target, m.texture.name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignmentFor(rowBytes));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength(rowBytes, format, type));
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    if (!c.caps.programmable)
        setPixelTransferScale(scale);
    const void *source = pixels;
    GLint bound = 0;
    // The binding is read before staging because it decides how GL interprets the source pointer,
    // and because a buffer the caller bound has to remain bound on return.
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &bound);
    // Pixels already in a bound unpack buffer (an offset) are not staged again.
    if (c.transfer.valid && bound == 0 && height > 0) {
        const std::uint64_t bytes = std::uint64_t(rowBytes) * std::uint64_t(height);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, c.transfer.name);
        // Passing null data gives the buffer fresh storage, so mapping it need not wait for an
        // earlier transfer that still reads the old contents.
        glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(bytes), nullptr, GL_STREAM_DRAW);
        void *map = glMapBuffer(GL_PIXEL_UNPACK_BUFFER, GL_WRITE_ONLY);
        if (map != nullptr)
            blockCopy(c.transfer.streaming, map, pixels, bytes);
        // A false result from glUnmapBuffer means the contents were lost while mapped, so the
        // upload cannot go on. The bindings are undone and pending errors dropped first, so that a
        // later checkError does not report this failure again.
        if (map == nullptr || glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER) != GL_TRUE) {
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
            glBindTexture(m.texture.target, 0);
            clearErrors();
            throw Exception("glUnmapBuffer", "GL_PIXEL_UNPACK_BUFFER");
        }
        // With the transfer buffer bound, a null pointer means offset 0 in that buffer.
        source = nullptr;
    }
    glTexSubImage2D(m.texture.target, 0, 0, 0, GLsizei(width), GLsizei(height), format, type, source);
    // Unbinds the transfer buffer bound above; a buffer the caller had bound is left alone.
    if (source == nullptr && bound == 0)
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // A row length left set would apply to later uploads in this context, including ones that
    // expect tightly packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(m.texture.target, 0);
    checkError();
}

// Runs a GL read so that its result ends up at destination. The callback gets the address GL
// should write to: the destination itself when there is no transfer buffer or the caller has bound
// a pack buffer, in which case it is an offset, and otherwise offset 0 of the transfer buffer,
// from which the bytes are then copied.
void stagedRead(GLDriverContext &c, void *destination, std::uint64_t bytes, void (*read)(void *at, void *data),
                void *data) {
    GLint bound = 0;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &bound);
    if (!c.transfer.valid || bound != 0) {
        read(destination, data);
        return;
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, c.transfer.name);
    // The size is asked of GL each time because uploadTexture gives the same buffer object new
    // storage of its own size. It only grows here, rounded up to whole 64-byte blocks: 100 bytes
    // ask for 128.
    GLint64 size = 0;
    glGetBufferParameteri64v(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &size);
    if (std::uint64_t(size) < bytes)
        glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr((bytes + 63) / 64 * 64), nullptr, GL_STREAM_READ);
    read(nullptr, data);
    // Mapping for reading waits until the GPU has finished writing the pixels, so the copy sees
    // the complete result.
    const void *map = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
    if (map != nullptr)
        blockCopy(c.transfer.streaming, destination, map, bytes);
    // The copy counts only if unmapping confirms that the contents stayed intact. The buffer is
    // unbound before the throw, as a pack buffer left bound would make later reads treat their
    // pointers as offsets.
    const bool ok = map != nullptr && glUnmapBuffer(GL_PIXEL_PACK_BUFFER) == GL_TRUE;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (!ok) {
        clearErrors();
        throw Exception("glUnmapBuffer", "GL_PIXEL_PACK_BUFFER");
    }
}

// Reads back the whole texture, as glGetTexImage cannot take a part of it. The destination must
// hold rowBytes times the recorded texture height.
void readTexture(GLDriverContext &c, GLMemory &m, void *pixels, std::int64_t rowBytes, double scale, GLenum format,
                 GLenum type) {
    glBindTexture(m.texture.target, m.texture.name);
    glPixelStorei(GL_PACK_ALIGNMENT, alignmentFor(rowBytes));
    glPixelStorei(GL_PACK_ROW_LENGTH, rowLength(rowBytes, format, type));
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    if (!c.caps.programmable)
        setPixelTransferScale(scale);
    // stagedRead takes a plain function pointer, which a lambda with captures cannot become, so
    // the arguments travel through this struct. It can live on the stack because the callback runs
    // before stagedRead returns.
    struct Read {
        GLenum target, format, type;
    } r{m.texture.target, format, type};
    stagedRead(
        c, pixels, std::uint64_t(rowBytes) * m.texture.height,
        [](void *at, void *data) {
            const auto *q = static_cast<const Read *>(data);
            glGetTexImage(q->target, 0, q->format, q->type, at);
        },
        &r);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindTexture(m.texture.target, 0);
    checkError();
}

// Has the texture deliver its channels rearranged when sampled, without touching the stored
// pixels. The mapping {2, 1, 0, 3} becomes blue, green, red, alpha. Nothing is sent to GL when the
// texture is unswizzled and the identity is asked for; going back to the identity from another
// mapping does reach GL.
void setSwizzle(GLMemory &m, const std::array<int, 4> &mapping) {
    const bool identity = mapping == std::array<int, 4>{0, 1, 2, 3};
    if (!m.texture.swizzled && identity)
        return;
    static const GLint channel[] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
    GLint values[4];
    // An index outside 1 to 3 selects red, so a bad value cannot read past the table.
    for (int i = 0; i < 4; ++i)
        values[i] =
            mapping[std::size_t(i)] >= 1 && mapping[std::size_t(i)] <= 3 ? channel[mapping[std::size_t(i)]] : GL_RED;
    glBindTexture(m.texture.target, m.texture.name);
    glTexParameteriv(m.texture.target, GL_TEXTURE_SWIZZLE_RGBA, values);
    glBindTexture(m.texture.target, 0);
    checkError();
    // beginMemoryUse reads this flag to know whether the mapping has to be put back.
    m.texture.swizzled = !identity;
}

// Gives the constant's name for the error text, with the EXT suffix when the context uses the
// extension's calls. A status named in just one of the two families reads as unknown error in the
// other.
const char *framebufferStatusName(GLenum status, bool coreCalls) {
    switch (status) {
    case GL_FRAMEBUFFER_UNDEFINED:
        return coreCalls ? "GL_FRAMEBUFFER_UNDEFINED" : "unknown error";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
        return coreCalls ? "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT" : "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
        return coreCalls ? "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT"
                         : "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT:
        return coreCalls ? "unknown error" : "GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT:
        return coreCalls ? "unknown error" : "GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER:
        return coreCalls ? "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER" : "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER:
        return coreCalls ? "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER" : "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER_EXT";
    case GL_FRAMEBUFFER_UNSUPPORTED:
        return "GL_FRAMEBUFFER_UNSUPPORTED";
    case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE:
        return coreCalls ? "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE" : "unknown error";
    default:
        return "unknown error";
    }
}

namespace {
// Finishes the bound framebuffer: directs drawing and reading to its single colour attachment and
// checks that it is complete. It is unbound before the result is judged, so a failure does not
// leave an unusable framebuffer bound.
void completeFramebuffer(GLDriverContext &c) {
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    checkError();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        throw Exception("framebuffer creation error", framebufferStatusName(status, c.caps.coreFramebufferCalls));
}
} // namespace

// The name is recorded as valid before the completeness check can throw, so that the caller's
// releaseParts finds and deletes it.
void framebufferOverTexture(GLDriverContext &c, GLMemory &m) {
    glGenFramebuffers(1, &m.framebuffer.name);
    m.framebuffer.valid = true;
    glBindFramebuffer(GL_FRAMEBUFFER, m.framebuffer.name);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, m.texture.target, m.texture.name, 0);
    completeFramebuffer(c);
}

void framebufferOverRenderbuffer(GLDriverContext &c, GLMemory &m) {
    glGenFramebuffers(1, &m.framebuffer.name);
    m.framebuffer.valid = true;
    glBindFramebuffer(GL_FRAMEBUFFER, m.framebuffer.name);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m.renderbuffer.name);
    completeFramebuffer(c);
}

// Detaches the texture before deleting the framebuffer. Resetting the record makes a second call
// return at once.
void releaseFramebuffer(GLDriverContext &, Framebuffer &f) {
    if (!f.valid)
        return;
    glBindFramebuffer(GL_FRAMEBUFFER, f.name);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &f.name);
    f = Framebuffer{};
}

// Prepares m to be drawn into. With framebuffer objects it gets a texture and a framebuffer over
// it, in that order, since the attachment needs a texture name with storage.
void renderTargetSetUp(GLDriverContext &c, GLMemory &m) {
    describeTexture(c, m, true);
    if (c.caps.framebuffers) {
        allocateStorage(m);
        framebufferOverTexture(c, m);
        return;
    }
    // Without framebuffer objects a target renders through the context of its depth.
    const ContextSlot &depthSlot = c.slots[std::size_t(depthKind(m.format))];
    // The context is borrowed from the driver; owned stays false so that releasing this memory
    // does not destroy a context other memories still use.
    m.slot.context = depthSlot.context;
    m.slot.screen = depthSlot.screen;
    m.slot.owned = false;
    m.slot.width = std::uint64_t(extent(m.rect.x0, m.rect.x1));
    m.slot.height = std::uint64_t(extent(m.rect.y0, m.rect.y1));
}

// Deletes the GL objects this memory owns and forgets the wrapped ones. The records are reset as
// it goes, so it also suits half-built memory, where parts not yet made are not valid. The
// framebuffer goes before the texture attached to it.
void releaseParts(GLDriverContext &c, GLMemory &m) {
    if (m.mesh.valid) {
        glDeleteBuffers(1, &m.mesh.vertices);
        glDeleteBuffers(1, &m.mesh.indices);
        m.mesh = Mesh{};
    }
    if (m.slot.context != nullptr)
        m.slot.release();
    if (m.buffer.valid && m.buffer.owned)
        glDeleteBuffers(1, &m.buffer.name);
    m.buffer = {};
    if (m.renderbuffer.valid && m.renderbuffer.owned)
        glDeleteRenderbuffers(1, &m.renderbuffer.name);
    m.renderbuffer = Renderbuffer{};
    releaseFramebuffer(c, m.framebuffer);
    if (m.texture.valid && m.texture.owned)
        glDeleteTextures(1, &m.texture.name);
    m.texture.valid = false;
    m.texture.owned = false;
    m.texture.name = 0;
    m.texture.swizzled = false;
}

// Takes a matching image from the pool or builds a new one, as a render target when access is not
// 0. The access value is kept as the render flag, which later decides in freeMemory whether the
// image may return to the pool.
void *createImage(Vek::GPGPU::Host *, void *context, const Rect &rect, const PixelFormat &format, int access) {
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    PixelFormat f = format;
    if (f.channels != 1 && !(f.order == 27 || (f.order == 147 && c.caps.bgra) ||
                             (f.order == 228 && (c.caps.abgr || f.type == SampleType::U8))))
        f.order = 27;
    // The format must be final before the pool is searched, since the pool compares against the
    // format images are stored with. Dropping the white level lets requests that differ only in it
    // share an image.
    f.max = 0;
    storeDeviceFormat(c, f);
    if (auto *hit = c.pool.takeMatching(rect, f, Kind::Image))
        return hit;
    std::unique_ptr<GLMemory> m(newMemory(rect, f));
    try {
        if (access != 0) {
            renderTargetSetUp(c, *m);
        } else {
            describeTexture(c, *m, false);
            allocateStorage(*m);
        }
    } catch (...) {
        releaseParts(c, *m);
        throw;
    }
    m->renderFlag = access;
    return static_cast<Vek::GPGPU::DriverMemoryHead *>(m.release());
}

// Wraps the caller's pixels without copying them, so they must stay in place as long as this
// memory uses them. The format is kept as given, 16-bit integers included, because nothing is
// stored on the device.
void *createHostMemory(Vek::GPGPU::Host *, void *, const Rect &rect, const PixelFormat &format, void *pixels,
                       std::int64_t rowBytes) {
    std::unique_ptr<GLMemory> m(newMemory(rect, format));
    m->kind = Kind::HostMemory;
    m->pixels = pixels;
    m->rowBytes = std::int32_t(rowBytes);
    if (rowBytes < 0) {
        // A negative pitch is turned into a positive one starting from the lowest address, with
        // the bottom-up flag flipped to keep the meaning. For a pitch of -100 and 3 rows the
        // pointer moves back 200 bytes and the pitch becomes 100.
        m->pixels = static_cast<unsigned char *>(pixels) + rowBytes * (extent(rect.y0, rect.y1) - 1);
        m->rowBytes = std::int32_t(-rowBytes);
        m->format.flags ^= PixelFormat::kBottomUp;
    }
    return static_cast<Vek::GPGPU::DriverMemoryHead *>(m.release());
}

// Wraps a GL object the caller names through source, or makes a new one where the kind allows it
// and no name is given. Wrapped objects are marked as not owned, so freeing the memory leaves them
// to the caller. The result is null for an unknown kind or one the context lacks support for.
void *createSharedMemory(Vek::GPGPU::Host *, void *context, const Rect &rect, const PixelFormat &format, void *source,
                         int sourceKind, int access) {
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    PixelFormat f = format;
    storeDeviceFormat(c, f);
    std::unique_ptr<GLMemory> m(newMemory(rect, f));
    m->renderFlag = access;
    try {
        switch (sourceKind) {
        case Source::None:
        case Source::GlScreenDrawable:
        case Source::GlContextDrawable: {
            m->kind = Kind::GlDrawable;
            // With no source this is the working context, made current at the top of the function.
            if (source == nullptr)
                m->drawable.context = CGLGetCurrentContext();
            else if (sourceKind == Source::GlContextDrawable)
                m->drawable.context = static_cast<CGLContextObj>(source);
            else
                m->drawable = *static_cast<const ContextRecord *>(source);
            CGLGetVirtualScreen(m->drawable.context, &m->drawable.screen);
            break;
        }
        case Source::GlTexture: {
            // The source holds two 64-bit words, the texture name and its target, the same layout
            // memoryInfo writes. A target of 0 stands for a rectangle texture, and a name of 0
            // asks for a new texture.
            const auto *pair = static_cast<const std::uint64_t *>(source);
            m->renderFlag = RenderFlag::Plain;
            if (pair != nullptr && pair[0] != 0) {
                textureFormat(c, m->format, m->texture.format, m->texture.type);
                m->texture.internalFormat = internalFormat(m->texture.type, m->texture.format);
                m->texture.target = pair[1] == 0 ? GLenum(GL_TEXTURE_RECTANGLE) : GLenum(pair[1]);
                m->texture.name = GLuint(pair[0]);
                m->texture.valid = true;
                m->texture.owned = false;
                // The size is taken from rect, not asked of GL, so rect must match the real
                // texture; uploadTexture would otherwise misjudge whether its storage fits.
                m->texture.width = std::uint64_t(extent(rect.x0, rect.x1));
                m->texture.height = std::uint64_t(extent(rect.y0, rect.y1));
            } else {
                describeTexture(c, *m, false);
                allocateStorage(*m);
            }
            break;
        }
        case Source::GlBuffer: {
            if (!c.caps.bufferObjects)
                return nullptr;
            m->kind = Kind::Buffer;
            m->renderFlag = RenderFlag::Pooled;
            const auto name = source != nullptr ? GLuint(*static_cast<const std::uint64_t *>(source)) : 0u;
            m->buffer.valid = true;
            // At least 1, because the rounding below divides by it. With an alignment of 16, a 100
            // by 50 image is laid out as 112 by 64, and four channels of 4-byte samples then give
            // a pitch of 1792 bytes.
            const std::int64_t align = std::max(c.rowAlignment, 1);
            const std::int64_t width = (extent(rect.x0, rect.x1) + align - 1) / align * align;
            const std::int64_t height = (extent(rect.y0, rect.y1) + align - 1) / align * align;
            // The pitch includes the padding for a wrapped buffer too, so the caller's buffer must
            // follow the same layout.
            m->rowBytes = std::int32_t(f.channels * PixelFormat::sampleBytes(f.type) * width);
            if (name != 0) {
                m->buffer.name = name;
            } else {
                glGenBuffers(1, &m->buffer.name);
                m->buffer.owned = true;
                glBindBuffer(GL_ARRAY_BUFFER, m->buffer.name);
                glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(std::int64_t(m->rowBytes) * height), nullptr, c.bufferUsage);
                glBindBuffer(GL_ARRAY_BUFFER, 0);
                checkError();
            }
            break;
        }
        case Source::GlRenderbuffer: {
            if (!c.caps.framebuffers)
                return nullptr;
            m->renderFlag = RenderFlag::Pooled;
            // Only the description is used here; no texture is allocated, as the pixels live in
            // the renderbuffer.
            describeTexture(c, *m, true);
            const auto name = source != nullptr ? GLuint(*static_cast<const std::uint64_t *>(source)) : 0u;
            m->renderbuffer.valid = true;
            if (name != 0) {
                m->renderbuffer.name = name;
            } else {
                GLenum fmt = GL_RGBA, type = GL_UNSIGNED_BYTE;
                textureFormat(c, m->format, fmt, type);
                glGenRenderbuffers(1, &m->renderbuffer.name);
                m->renderbuffer.owned = true;
                glBindRenderbuffer(GL_RENDERBUFFER, m->renderbuffer.name);
                glRenderbufferStorage(GL_RENDERBUFFER, internalFormat(type, fmt), GLsizei(extent(rect.x0, rect.x1)),
                                      GLsizei(extent(rect.y0, rect.y1)));
                glBindRenderbuffer(GL_RENDERBUFFER, 0);
                checkError();
                // Only a renderbuffer made here gets storage and a framebuffer; a caller's name is
                // just recorded.
                framebufferOverRenderbuffer(c, *m);
            }
            break;
        }
        default:
            return nullptr;
        }
    } catch (...) {
        releaseParts(c, *m);
        throw;
    }
    return static_cast<Vek::GPGPU::DriverMemoryHead *>(m.release());
}

// Makes a render target with a vertex buffer and an index buffer for drawing a mesh over it.
void *createRenderTarget(Vek::GPGPU::Host *, void *context, const Rect &rect, const PixelFormat &format) {
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    PixelFormat f = format;
    storeDeviceFormat(c, f);
    std::unique_ptr<GLMemory> m(newMemory(rect, f));
    try {
        renderTargetSetUp(c, *m);
        m->renderFlag = RenderFlag::Pooled;
        // Set after renderTargetSetUp, which marks the memory as an image. The separate kind also
        // keeps it out of the pool in freeMemory.
        m->kind = Kind::MeshTarget;
        const std::uint64_t w = std::uint64_t(extent(rect.x0, rect.x1)), h = std::uint64_t(extent(rect.y0, rect.y1));
        m->mesh.floatsPerRow = 2 * w;
        m->mesh.rows = h;
        glGenBuffers(1, &m->mesh.vertices);
        glGenBuffers(1, &m->mesh.indices);
        m->mesh.valid = true;
        glBindBuffer(GL_ARRAY_BUFFER, m->mesh.vertices);
        // The 32 bytes per pixel amount to 16 bytes for each of the 2 * w entries in each of the h
        // rows.
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(w * h * 32), nullptr, GL_DYNAMIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        std::vector<std::uint32_t> pairs;
        pairs.reserve(std::size_t(2 * m->mesh.floatsPerRow));
        // Joins each entry of one row with the one below it. For w = 3 a row has 6 entries and the
        // pairs are 0 6, 1 7, up to 5 11: 12 indices, 48 bytes. They cover one pair of rows and do
        // not grow with the height.
        for (std::uint64_t k = 0; k < m->mesh.floatsPerRow; ++k) {
            pairs.push_back(std::uint32_t(k));
            pairs.push_back(std::uint32_t(m->mesh.floatsPerRow + k));
        }
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m->mesh.indices);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(pairs.size() * 4), pairs.data(), GL_STATIC_DRAW);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        checkError();
    } catch (...) {
        releaseParts(c, *m);
        throw;
    }
    return static_cast<Vek::GPGPU::DriverMemoryHead *>(m.release());
}

// Accepts null. Host memory goes its own way and needs no context; device memory is first taken
// out of use, so that neither a bound framebuffer nor the working context still refers to it.
void freeMemory(Vek::GPGPU::Host *host, void *context, void *memory) {
    if (memory == nullptr)
        return;
    GLMemory *m = memoryOf(memory);
    if (m->kind == Kind::HostMemory) {
        Vek::GPGPU::freeHostPixels(host, context, m);
        return;
    }
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    endMemoryUse(host, context, memory);
    // Only plain images with a texture and the pooled flag are offered. When the pool's release
    // returns false the record is left with the pool and must not be touched here.
    if (m->kind == Kind::Image && m->renderFlag == RenderFlag::Pooled && m->texture.valid &&
        !c.pool.release(host, context, m))
        return;
    std::unique_ptr<GLMemory> owned(m);
    if (owned->block != nullptr) {
        host->free(owned->block);
        owned->block = nullptr;
    }
    releaseParts(c, *owned);
    owned.reset();
    finish(c);
}

// Makes the memory the target of the drawing that follows and sets a known GL state for it. It may
// change c.working, which stays changed after this returns, so endMemoryUse has to follow. Null
// and host memory are ignored.
void beginMemoryUse(Vek::GPGPU::Host *, void *context, void *memory) {
    GLMemory *m = memoryOf(memory);
    if (m == nullptr || m->kind == Kind::HostMemory)
        return;
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    if (m->texture.valid && m->texture.swizzled)
        setSwizzle(*m, {0, 1, 2, 3});
    // The memory's own context comes first, then a wrapped drawable's, then the slot matching the
    // depth; if none exists the working context stays as it is.
    if (m->slot.context != nullptr)
        c.working = {m->slot.context, m->slot.screen};
    else if (m->kind == Kind::GlDrawable)
        c.working = m->drawable;
    else if (c.slots[std::size_t(depthKind(m->format))].context != nullptr)
        c.working = {c.slots[std::size_t(depthKind(m->format))].context,
                     c.slots[std::size_t(depthKind(m->format))].screen};
    // Needed a second time because c.working may have just changed, and the calls below must reach
    // the new context.
    makeWorkingCurrent(c);
    if (m->framebuffer.valid) {
        GLint bound = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
        if (GLuint(bound) != m->framebuffer.name)
            glBindFramebuffer(GL_FRAMEBUFFER, m->framebuffer.name);
        glDrawBuffer(GL_COLOR_ATTACHMENT0);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
    }
    // A wrapped drawable keeps the viewport, matrices and masks its context already has.
    if (m->kind == Kind::GlDrawable) {
        checkError();
        return;
    }
    const GLsizei w = GLsizei(extent(m->rect.x0, m->rect.x1)), h = GLsizei(extent(m->rect.y0, m->rect.y1));
    glViewport(0, 0, w, h);
    if (!c.caps.programmable) {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // One unit per pixel with the origin at the lower left, so fixed-function drawing can use
        // pixel coordinates directly.
        glOrtho(0, w, 0, h, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
    }
    if (m->clearOnFirstUse) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // Cleared once only; a later use has to keep what was drawn before.
        m->clearOnFirstUse = false;
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    if (!c.caps.programmable) {
        glDisable(GL_FRAGMENT_PROGRAM_ARB);
        glDisable(GL_VERTEX_PROGRAM_ARB);
        glColor4f(1, 1, 1, 1);
    }
    checkError();
}

// Undoes beginMemoryUse: unbinds the framebuffer and, if the working context is this memory's own
// or its drawable's, returns it to the float slot, so that later work does not run in a context
// that may go away.
void endMemoryUse(Vek::GPGPU::Host *, void *context, void *memory) {
    GLMemory *m = memoryOf(memory);
    if (m == nullptr || m->kind == Kind::HostMemory)
        return;
    GLDriverContext &c = record(context);
    // GL calls without a current context are undefined, so the unbinding is skipped then.
    if (m->framebuffer.valid && CGLGetCurrentContext() != nullptr)
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if ((m->slot.context != nullptr && m->slot.context == c.working.context) ||
        (m->drawable.context != nullptr && m->drawable.context == c.working.context))
        if (c.slots[3].context != nullptr)
            c.working = {c.slots[3].context, c.slots[3].screen};
}

// Returns 1 when out was filled, 0 when this memory has no such object and -1 for an unknown
// selector. The caller must provide room for four doubles for the quad, or for two 64-bit words,
// name and target, for the others.
int memoryInfo(Vek::GPGPU::Host *, void *context, void *memory, int selector, void *out) {
    GLMemory *m = memoryOf(memory);
    makeWorkingCurrent(record(context));
    auto *words = static_cast<std::uint64_t *>(out);
    switch (selector) {
    case Info::DestinationQuad:
        std::memcpy(out, m->quad.data(), sizeof(double) * 4);
        return 1;
    case Info::GlTextureName:
        if (m->kind != Kind::Image || !m->texture.valid)
            return 0;
        words[0] = m->texture.name;
        words[1] = m->texture.target;
        return 1;
    case Info::GlBufferName:
        if (m->kind != Kind::Buffer || !m->buffer.valid)
            return 0;
        words[0] = m->buffer.name;
        words[1] = 0;
        return 1;
    case Info::GlRenderbufferName:
        if (m->kind != Kind::Image || !m->renderbuffer.valid)
            return 0;
        words[0] = m->renderbuffer.name;
        words[1] = GL_RENDERBUFFER;
        return 1;
    default:
        return -1;
    }
}

// Stores the quad that memoryInfo reads back, copying four doubles, so arg may be reused
// afterwards. Other selectors and a null arg change nothing in the memory.
void memoryFlag(Vek::GPGPU::Host *, void *context, void *memory, int selector, std::int32_t, void *arg) {
    makeWorkingCurrent(record(context));
    if (selector == Vek::GPGPU::MemoryFlag::DestinationQuad && arg != nullptr)
        std::memcpy(memoryOf(memory)->quad.data(), arg, sizeof(double) * 4);
}

} // namespace Vek::GL
