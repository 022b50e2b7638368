/*
 * Moves pixels between host memory, pixel buffers, textures, render targets, drawables and mesh
 * buffers, and clears them. Three entry points take a context and make it current first: copy
 * picks a helper from the kinds of the two objects, upload changes one object in place from one
 * kind to another, and clear zeroes a rectangle. Where channel order or value scale does not suit
 * a direct transfer, a helper goes through a temporary image and swizzlePass, then calls itself
 * with a raw format that has nothing left to convert. Small scope objects end uses, unbind buffers
 * and free temporaries, so an exception leaves none of them behind. The GL calls depend on context
 * state, so objects must be put in use and pixel store values set before the transfer itself.
 */
#include "gpu/gl/GLTransfer.h"

#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "gpu/DriverCodes.h"
#include "gpu/HostPixels.h"
#include "gpu/gl/GLProgram.h"

namespace Vek::GL {

using Vek::Exception;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;
namespace Kind = Vek::GPGPU::MemoryKind;
namespace SampleType = Vek::GPGPU::SampleType;
namespace Use = Vek::GPGPU::UseCode;

namespace {

// Coordinates are widened to 64 bits before the subtraction, so extreme values cannot overflow,
// and an inverted rectangle counts as 0 wide.
std::int64_t width(const Rect &r) {
    return std::max<std::int64_t>(std::int64_t(r.x1) - r.x0, 0);
}
std::int64_t height(const Rect &r) {
    return std::max<std::int64_t>(std::int64_t(r.y1) - r.y0, 0);
}
// A negative channel count is taken as 0, so the result can be 0; rowPixels guards its division
// against that.
std::int64_t pixelBytes(const PixelFormat &f) {
    return std::max<std::int64_t>(f.channels, 0) * PixelFormat::sampleBytes(f.type);
}

// Pixel (x, y) of a host object; with a bound pixel buffer, the data pointer is an offset.
unsigned char *pixelAddress(const GLMemory &m, std::int64_t x, std::int64_t y) {
    // A negative rowBytes works here too: pixels addresses row rect.y0 and later rows lie at lower
    // addresses. With stride 64 and 4-byte pixels, the pixel 3 columns and 2 rows in lies 2 * 64 +
    // 3 * 4 = 140 bytes on.
    return static_cast<unsigned char *>(m.pixels) + (y - m.rect.y0) * m.rowBytes +
           (x - m.rect.x0) * pixelBytes(m.format);
}

// The bytes a read of w x h pixels with this stride writes.
std::uint64_t spanBytes(std::int64_t rowBytes, std::int64_t w, std::int64_t h, const PixelFormat &f) {
    if (w <= 0 || h <= 0)
        return 0;
    // The last row counts only its w pixels, not its padding, so a read does not claim bytes past
    // the end of the object. With a stride of 64, 10 x 3 pixels of 4 bytes span 2 * 64 + 40 = 168
    // bytes, not 192.
    return std::uint64_t((h - 1) * rowBytes + w * pixelBytes(f));
}

// GL wants the row length in pixels and without sign: -64 bytes of 4-byte pixels give 16. The
// division drops padding smaller than a pixel, which is why the callers also set the alignment
// from rowBytes. A pixel size of 0 gives 0, which GL reads as tightly packed.
GLint rowPixels(const GLMemory &m) {
    const std::int64_t p = pixelBytes(m.format);
    return p > 0 ? GLint(std::abs(std::int64_t(m.rowBytes)) / p) : 0;
}

// The slot functions take void pointers, so the conversion to the base class has to happen before
// the type is lost; a bare GLMemory pointer could carry a different address.
void *head(GLMemory *m) {
    return static_cast<Vek::GPGPU::DriverMemoryHead *>(m);
}

// A temporary image freed on every exit, errors ignored.
struct Temporary {
    Temporary(Vek::GPGPU::Host *h, void *c, const Rect &rect, const PixelFormat &f)
        : host(h), context(c), memory(memoryOf(createImage(h, c, rect, f, 2))) {}
    ~Temporary() {
        try {
            freeMemory(host, context, head(memory));
        } catch (...) {
        }
    }
    // Copying is barred because two copies would free the same image twice.
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;
    Vek::GPGPU::Host *host;
    void *context;
    GLMemory *memory;
};

// A host view of another object's pixels with another format.
struct HostView : GLMemory {
    // Copies the address, stride and rectangle but not the pixels, which must outlive the view.
    // The kind becomes HostMemory whatever the viewed object is, so a caller that needs another
    // kind sets it afterwards.
    HostView(const GLMemory &of, const PixelFormat &f) {
        kind = Kind::HostMemory;
        pixels = of.pixels;
        rowBytes = of.rowBytes;
        rect = of.rect;
        format = f;
    }
};

// Puts an object in use as destination and ends the use on every exit, errors ignored.
struct InUse {
    // If beginMemoryUse throws, the constructor has not finished and the destructor does not run,
    // so a use that failed to begin is not ended.
    InUse(Vek::GPGPU::Host *h, void *c, GLMemory &m) : host(h), context(c), memory(&m) {
        beginMemoryUse(h, c, head(&m));
    }
    ~InUse() {
        try {
            endMemoryUse(host, context, head(memory));
        } catch (...) {
        }
    }
    Vek::GPGPU::Host *host;
    void *context;
    GLMemory *memory;
};

// Resets a buffer binding and drops pending errors on every exit.
struct BufferBinding {
    // While a pixel buffer is bound, GL takes the data pointers of pixel calls as byte offsets
    // into it. Since the destructor drops pending errors, code that wants them reported has to
    // call checkError before the scope closes.
    BufferBinding(GLenum t, GLuint name) : target(t) { glBindBuffer(t, name); }
    ~BufferBinding() {
        glBindBuffer(target, 0);
        clearErrors();
    }
    GLenum target;
};

// Turns a mapping around, so that channels reordered by it return to their places: {1, 2, 3, 0}
// gives {3, 0, 1, 2}. Entries are masked to 0 to 3; a channel that no entry names keeps its own
// index, and of two equal entries the later one wins.
std::array<int, 4> inverse(const std::array<int, 4> &mapping) {
    std::array<int, 4> inv{0, 1, 2, 3};
    for (int i = 0; i < 4; ++i)
        inv[std::size_t(mapping[std::size_t(i)] & 3)] = i;
    return inv;
}

// The format for the plain half of a two-step transfer: swizzlePass does the reordering and
// scaling, so the transfer must do neither. The recursive calls in textureReadBack and
// textureUpload rely on this to end.
PixelFormat raw(PixelFormat f) {
    f.order = 27;
    f.max = 0;
    return f;
}

// Replaces 16-bit integer samples by type 4 when the context has half floats and by type 5
// otherwise, clearing max with them. Other sample types pass unchanged.
PixelFormat deviceFormat(const GLDriverContext &c, PixelFormat f) {
    if (f.type == SampleType::U16 || f.type == SampleType::S16) {
        f.type = c.caps.halfFloat ? 4 : 5;
        f.max = 0;
    }
    return f;
}

// Channel order and sample type are left out on purpose: they describe the destination's own
// storage, while scale and flags go with the pixels that were moved into it.
void takeScaleAndFlags(GLMemory &d, const GLMemory &s) {
    d.format.scale = s.format.scale;
    d.format.flags = s.format.flags;
}

void framebufferRead(GLDriverContext &c, GLMemory &source, const Rect &sourceArea, GLMemory &destination,
                     const Rect &destinationArea);
void textureReadBack(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &sourceArea, GLMemory &source,
                     const Rect &destinationArea, GLMemory &destination);
void textureUpload(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &sourceArea, GLMemory &source,
                   const Rect &destinationArea, GLMemory &destination);

// Where a drawable's own rectangle lies in its context's framebuffer: at the lower left
// corner of its destination quad when that is set (an image drawn at coordinates of its
// owner's), else at the origin.
struct Offset {
    std::int64_t x = 0, y = 0;
};
// The quad's corners may come in either order, so the smaller coordinate of each pair is taken:
// corners (110, 20) and (10, 60) give the offset (10, 20).
Offset drawableOffset(const GLMemory &m) {
    if (m.kind != Kind::GlDrawable || !m.quadSet())
        return {};
    return {std::llround(std::min(m.quad[0], m.quad[2])), std::llround(std::min(m.quad[1], m.quad[3]))};
}

void drawPixels(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &sourceArea, GLMemory &source,
                const Rect &destinationArea, GLMemory &destination) {
    InUse use(host, &c, destination);
    // Bit 0 stands for a horizontal flip and bit 1 for a vertical one. Objects with equal flags
    // need none, and a negative stride toggles the vertical bit because its rows are handed to GL
    // in memory order, last row first.
    std::uint32_t flip = destination.format.flags ^ source.format.flags;
    if (source.rowBytes < 0)
        flip ^= 2;
    const std::int64_t w = width(destinationArea), h = height(destinationArea);
    const Offset at = drawableOffset(destination);
    const std::int64_t x = destinationArea.x0 - destination.rect.x0 + at.x,
                       y = destinationArea.y0 - destination.rect.y0 + at.y;
    glPixelZoom((flip & 1) ? -1.0f : 1.0f, (flip & 2) ? -1.0f : 1.0f);
    // The raster position in window coordinates: whatever matrices the drawable's owner has
    // set, the pixels land on the area.
    glWindowPos2i(GLint((flip & 1) ? x + w - 1 : x), GLint((flip & 2) ? y + h - 1 : y));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPixels(source));
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    setPackAlignment(source.rowBytes, GL_UNPACK_ALIGNMENT);
    glPixelTransferi(GL_MAP_COLOR, 0);
    // Samples are multiplied by the reciprocal of the format's value scale on their way in, the
    // opposite direction to framebufferRead. The biases are zeroed because transfer state persists
    // in the context.
    const float s = float(1.0 / valueScale(source.format));
    for (GLenum scale : {GL_RED_SCALE, GL_GREEN_SCALE, GL_BLUE_SCALE, GL_ALPHA_SCALE})
        glPixelTransferf(scale, s);
    for (GLenum bias : {GL_RED_BIAS, GL_GREEN_BIAS, GL_BLUE_BIAS, GL_ALPHA_BIAS})
        glPixelTransferf(bias, 0.0f);
    GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
    textureFormat(c, source.format, format, type);
    const unsigned char *first = pixelAddress(source, sourceArea.x0, sourceArea.y0);
    // GL walks upwards through memory from the pointer it gets, so a negative stride has to start
    // at the row with the lowest address. With 3 rows and a stride of -64 that is the last row,
    // 128 bytes below the first.
    if (source.rowBytes < 0)
        first = pixelAddress(source, sourceArea.x0, sourceArea.y0 + h - 1);
    glDrawPixels(GLsizei(w), GLsizei(h), format, type, first);
    // Row length and zoom belong to the context and would distort the next upload or pixel draw if
    // they stayed.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelZoom(1, 1);
    destination.clearOnFirstUse = false;
    checkError();
}

// Reads from the framebuffer that is current, so the caller must already have put the source in
// use, as the callers here do with InUse. The size comes from the destination area; the source
// area gives only the position.
void framebufferRead(GLDriverContext &c, GLMemory &source, const Rect &sourceArea, GLMemory &destination,
                     const Rect &destinationArea) {
    const std::int64_t w = width(destinationArea), h = height(destinationArea);
    GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
    textureFormat(c, destination.format, format, type);
    glPixelStorei(GL_PACK_ROW_LENGTH, rowPixels(destination));
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    setPackAlignment(destination.rowBytes, GL_PACK_ALIGNMENT);
    // With programs available the values are read as they are: textureReadBack comes here only
    // when the value scale is 1 and otherwise lets swizzlePass scale them.
    if (!c.caps.programmable) {
        const float s = float(valueScale(destination.format));
        for (GLenum scale : {GL_RED_SCALE, GL_GREEN_SCALE, GL_BLUE_SCALE, GL_ALPHA_SCALE})
            glPixelTransferf(scale, s);
    }
    const Offset from = drawableOffset(source);
    struct Read {
        GLint x, y;
        GLsizei w, h;
        GLenum format, type;
    } r{GLint(sourceArea.x0 - source.rect.x0 + from.x),
        GLint(sourceArea.y0 - source.rect.y0 + from.y),
        GLsizei(w),
        GLsizei(h),
        format,
        type};
    unsigned char *at = pixelAddress(destination, destinationArea.x0, destinationArea.y0);
    // The lambda captures nothing; what it needs reaches it through the Read record behind data,
    // so the same function serves both the buffer read and the staged one.
    const auto read = [](void *to, void *data) {
        const auto *q = static_cast<const Read *>(data);
        glReadPixels(q->x, q->y, q->w, q->h, q->format, q->type, to);
    };
    // For a buffer the address computed above is an offset into it, and the bytes go there
    // directly instead of through stagedRead. The error check stays inside this scope, ahead of
    // the binding's destructor.
    if (destination.kind == Kind::Buffer) {
        BufferBinding pack(GL_PIXEL_PACK_BUFFER, destination.buffer.name);
        read(at, &r);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        checkError();
        return;
    }
    // The span tells stagedRead exactly how many bytes the read covers, so padding after the last
    // row is not counted.
    stagedRead(c, at, spanBytes(destination.rowBytes, w, h, destination.format), read, &r);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    checkError();
}

// Tries three ways in turn: fetching the whole texture, reading the framebuffer, and drawing a
// converted copy that is then read back raw. The first two need a value scale of 1; the last
// handles what is left.
void textureReadBack(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &sourceArea, GLMemory &source,
                     const Rect &destinationArea, GLMemory &destination) {
    // True for an object that is just a texture, with neither a framebuffer nor a slot context
    // that could be put in use for framebufferRead.
    const bool ownState = source.texture.valid && !source.framebuffer.valid && source.slot.context == nullptr;
    const bool unitScale = valueScale(destination.format) == 1.0;
    // glGetTexImage has no area argument and returns the full level, so the area must have the
    // texture's size. Swizzle state does not act on it either, so a swizzled texture has to go
    // through the drawing path.
    if (ownState && !source.texture.swizzled && std::uint64_t(width(destinationArea)) == source.texture.width &&
        std::uint64_t(height(destinationArea)) == source.texture.height && unitScale &&
        destination.kind == Kind::HostMemory) {
        GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
        textureFormat(c, destination.format, format, type);
        // Only the rows and columns of the area are written: the read goes through a buffer
        // of the exact span when the area does not start at the object's first column.
        const std::int64_t w = width(destinationArea), h = height(destinationArea);
        unsigned char *at = pixelAddress(destination, destinationArea.x0, destinationArea.y0);
        glBindTexture(source.texture.target, source.texture.name);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glPixelStorei(GL_PACK_ROW_LENGTH, rowPixels(destination));
        glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
        glPixelStorei(GL_PACK_SKIP_ROWS, 0);
        setPackAlignment(destination.rowBytes, GL_PACK_ALIGNMENT);
        struct Read {
            GLenum target, format, type;
        } r{source.texture.target, format, type};
        stagedRead(
            c, at, spanBytes(destination.rowBytes, w, h, destination.format),
            [](void *to, void *data) {
                const auto *q = static_cast<const Read *>(data);
                glGetTexImage(q->target, 0, q->format, q->type, to);
            },
            &r);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glBindTexture(source.texture.target, 0);
        checkError();
        return;
    }
    if (!ownState && unitScale && nativeOrder(c, destination.format)) {
        InUse use(host, &c, source);
        framebufferRead(c, source, sourceArea, destination, destinationArea);
        return;
    }
    // The pass undoes what an upload does: it draws with the inverse mapping and multiplies by the
    // value scale, where textureUpload uses the mapping itself and 1 / scale. The temporary keeps
    // the source's format, so conversion to the destination's sample type waits until the final
    // read.
    Temporary t(host, &c, sourceArea, source.format);
    swizzlePass(host, c, sourceArea, *t.memory, source, inverse(channelMapping(destination.format.order)),
                valueScale(destination.format));
    HostView view(destination, raw(destination.format));
    textureReadBack(host, c, sourceArea, *t.memory, destinationArea, view);
}

// Fills the buffer from its start with the entire texture, so the caller has to make sure that
// both areas cover their objects; copy checks this.
void textureIntoBuffer(GLDriverContext &c, GLMemory &source, GLMemory &destination) {
    GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
    textureFormat(c, destination.format, format, type);
    {
        BufferBinding pack(GL_PIXEL_PACK_BUFFER, destination.buffer.name);
        glBindTexture(source.texture.target, source.texture.name);
        setPackAlignment(destination.rowBytes, GL_PACK_ALIGNMENT);
        glPixelStorei(GL_PACK_ROW_LENGTH, rowPixels(destination));
        glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
        glPixelStorei(GL_PACK_SKIP_ROWS, 0);
        // The null pointer means offset 0 of the bound pack buffer.
        glGetTexImage(source.texture.target, 0, format, type, nullptr);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glBindTexture(source.texture.target, 0);
        // Checked before the scope closes, because the binding's destructor would discard the
        // error.
        checkError();
    }
}

// Chooses between a converting pass, a direct texture upload and a pixel draw. For example, a
// native order with scale 1 goes straight up, while a foreign order into a plain texture is
// uploaded unchanged and corrected by swizzle state, provided the context has swizzle and
// framebuffers.
void textureUpload(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &sourceArea, GLMemory &source,
                   const Rect &destinationArea, GLMemory &destination) {
    const double scale = valueScale(source.format);
    const bool native = nativeOrder(c, source.format);
    // Swizzle state only acts on sampling: a render target, which framebuffer reads and draws
    // see as it is stored, gets its channels reordered by the pass.
    if ((scale != 1.0 && c.caps.programmable) ||
        (!native && (destination.framebuffer.valid || !(c.caps.swizzle && c.caps.framebuffers)))) {
        // The raw view makes the inner call a plain upload into the temporary; the pass then
        // applies the source's mapping and 1 / scale in a single draw.
        Temporary t(host, &c, destinationArea, destination.format);
        HostView view(source, raw(source.format));
        textureUpload(host, c, sourceArea, view, destinationArea, *t.memory);
        swizzlePass(host, c, destinationArea, destination, *t.memory, channelMapping(source.format.order), 1.0 / scale);
        destination.clearOnFirstUse = false;
        return;
    }
    if (destination.framebuffer.valid ||
        (destination.slot.context == nullptr && destination.drawable.context == nullptr)) {
        PixelFormat descriptor = source.format;
        if (!native)
            descriptor.order = 27;
        GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
        textureFormat(c, descriptor, format, type);
        const void *pixels = pixelAddress(source, sourceArea.x0, sourceArea.y0);
        uploadTexture(c, destination, pixels, width(destinationArea), height(destinationArea), source.rowBytes,
                      1.0 / scale, format, type);
        takeScaleAndFlags(destination, source);
        // The identity is set for a native order as well, since the texture may still carry the
        // mapping of an earlier upload.
        setSwizzle(destination, native ? std::array<int, 4>{0, 1, 2, 3} : channelMapping(source.format.order));
        destination.clearOnFirstUse = false;
        return;
    }
    drawPixels(host, c, sourceArea, source, destinationArea, destination);
}

// Blits when both objects have framebuffers and the context can; otherwise draws the source as a
// texture. Neither way scales: the size is that of the destination area.
void textureCopy(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &sourceArea, GLMemory &source,
                 const Rect &destinationArea, GLMemory &destination) {
    InUse use(host, &c, destination);
    const std::int64_t w = width(destinationArea), h = height(destinationArea);
    if (c.caps.framebuffers && c.caps.framebufferBlit && source.framebuffer.valid && destination.framebuffer.valid) {
        const GLint sx = GLint(sourceArea.x0 - source.rect.x0), sy = GLint(sourceArea.y0 - source.rect.y0);
        const GLint dx = GLint(destinationArea.x0 - destination.rect.x0),
                    dy = GLint(destinationArea.y0 - destination.rect.y0);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, source.framebuffer.name);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, destination.framebuffer.name);
        glDrawBuffer(GL_COLOR_ATTACHMENT0);
        glBlitFramebuffer(sx, sy, sx + GLint(w), sy + GLint(h), dx, dy, dx + GLint(w), dy + GLint(h),
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        checkError();
    } else {
        // The draw samples an input at the drawn area's own coordinates: a view of the
        // source moved by the offset between the two areas samples the source area.
        GLMemory shifted;
        shifted.texture = source.texture;
        shifted.format = source.format;
        // If the source area starts at column 20 and the destination area at column 50, dx is 30:
        // a source rectangle from 0 to 100 becomes 30 to 130, and drawn column 50 samples source
        // column 20.
        const std::int32_t dx = destinationArea.x0 - sourceArea.x0, dy = destinationArea.y0 - sourceArea.y0;
        shifted.rect = {source.rect.x0 + dx, source.rect.y0 + dy, source.rect.x1 + dx, source.rect.y1 + dy};
        GLMemory *inputs[] = {&shifted};
        draw(host, c, nullptr, destinationArea, destination, nullptr, inputs, 1, nullptr, nullptr);
    }
    takeScaleAndFlags(destination, source);
    destination.clearOnFirstUse = false;
}

void copyPixels(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &sourceArea, GLMemory &source,
                const Rect &destinationArea, GLMemory &destination) {
    InUse use(host, &c, destination);
    // glCopyPixels obeys the pixel zoom, so it must be 1 for a copy of the same size.
    glPixelZoom(1, 1);
    glWindowPos2i(destinationArea.x0 - destination.rect.x0, destinationArea.y0 - destination.rect.y0);
    glCopyPixels(sourceArea.x0 - source.rect.x0, sourceArea.y0 - source.rect.y0, GLsizei(width(destinationArea)),
                 GLsizei(height(destinationArea)), GL_COLOR);
    checkError();
}

void copyFromDrawable(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &sourceArea, GLMemory &source,
                      const Rect &destinationArea, GLMemory &destination) {
    InUse use(host, &c, source);
    // glCopyTexSubImage2D only replaces part of an existing image, so the storage has to be there
    // first. The source is in use at this point because the call reads from the current
    // framebuffer.
    allocateStorage(destination);
    glBindTexture(destination.texture.target, destination.texture.name);
    glCopyTexSubImage2D(destination.texture.target, 0, destinationArea.x0 - destination.rect.x0,
                        destinationArea.y0 - destination.rect.y0, sourceArea.x0, sourceArea.y0,
                        GLsizei(width(sourceArea)), GLsizei(height(sourceArea)));
    glBindTexture(destination.texture.target, 0);
    takeScaleAndFlags(destination, source);
    destination.clearOnFirstUse = false;
    checkError();
}

void texturedQuad(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &, GLMemory &source,
                  const Rect &destinationArea, GLMemory &destination) {
    GLMemory *inputs[] = {&source};
    InUse use(host, &c, destination);
    draw(host, c, nullptr, destinationArea, destination, nullptr, inputs, 1, nullptr, nullptr);
}

} // namespace

// Reads rendered RGBA float pixels into the mesh's vertex buffer. When source and mesh are the
// same object no use is begun or ended here, so its framebuffer must already be current. GL errors
// are cleared rather than thrown, as are exceptions from ending the use.
void meshReadBack(Vek::GPGPU::Host *host, GLDriverContext &c, GLMemory &source, GLMemory &mesh) {
    if (&source != &mesh)
        beginMemoryUse(host, &c, head(&source));
    const Mesh &m = mesh.mesh;
    // A row is floatsPerRow / 2 pixels of 16 bytes, hence floatsPerRow * 8 bytes. With 8 floats
    // and 10 rows, one half takes 640 bytes and the second half starts there.
    const std::uint64_t offset = mesh.half != 0 ? m.floatsPerRow * 8 * m.rows : 0;
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    if (c.caps.pixelBufferObjects) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, m.vertices);
        glReadPixels(0, 0, GLsizei(m.floatsPerRow / 2), GLsizei(m.rows), GL_RGBA, GL_FLOAT,
                     reinterpret_cast<void *>(std::uintptr_t(offset)));
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    } else {
        glBindBuffer(GL_ARRAY_BUFFER, m.vertices);
        // Mapping keeps the bytes that are not written, so the other half of the buffer survives.
        // If the map fails the read is skipped.
        if (auto *map = static_cast<unsigned char *>(glMapBuffer(GL_ARRAY_BUFFER, GL_WRITE_ONLY))) {
            glReadPixels(0, 0, GLsizei(m.floatsPerRow / 2), GLsizei(m.rows), GL_RGBA, GL_FLOAT, map + offset);
            glUnmapBuffer(GL_ARRAY_BUFFER);
        }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    clearErrors();
    if (&source != &mesh) {
        try {
            endMemoryUse(host, &c, head(&source));
        } catch (...) {
        }
        takeScaleAndFlags(mesh, source);
    }
}

// Changes where an object's pixels live according to useCode, keeping the same GLMemory. Host
// pixels and pixel buffers become textures or render targets, images return to host memory, and a
// borrowed texture is replaced by a target of the object's own. Other combinations leave the
// object as it is.
void upload(Vek::GPGPU::Host *host, void *context, void *memory, int useCode) {
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    GLMemory &m = *memoryOf(memory);
    if (m.kind == Kind::Buffer && m.buffer.valid) {
        if (useCode == Use::DeviceRead || useCode == Use::DeviceReadWrite) {
            {
                BufferBinding unpack(GL_PIXEL_UNPACK_BUFFER, m.buffer.name);
                // The buffer poses as host memory at address 0, so the recursive call takes the
                // host branch and its pointers act as offsets into the bound buffer. On failure
                // the kind and the pointer are put back before the exception goes on.
                m.kind = Kind::HostMemory;
                void *offset = m.pixels;
                m.pixels = nullptr; // offset 0 of the bound buffer
                try {
                    upload(host, context, memory, useCode);
                } catch (...) {
                    m.kind = Kind::Buffer;
                    m.pixels = offset;
                    throw;
                }
            }
            if (m.buffer.owned)
                glDeleteBuffers(1, &m.buffer.name);
            // Reached only after a successful upload and after the unbinding above, when the
            // texture holds the pixels and the buffer is no longer needed.
            m.buffer = {};
            checkError();
        }
        // A pixel buffer has no texture to bring back (use 2): nothing to do.
        return;
    }
    if (m.kind == Kind::HostMemory && (useCode == Use::DeviceRead || useCode == Use::DeviceReadWrite)) {
        const double scale = valueScale(m.format);
        const bool native = nativeOrder(c, m.format);
        bool pass = false;
        // A value scale other than 1 needs the pass whenever programs exist. For a foreign channel
        // order it depends on the use: an object that is only read can rely on swizzle state,
        // while a render target needs its channels stored in order. Without framebuffers but with
        // swizzle, a target goes to drawPixels instead.
        if (c.caps.programmable && scale != 1.0)
            pass = true;
        else if (!native)
            pass = useCode == Use::DeviceReadWrite ? c.caps.framebuffers || !c.caps.swizzle : !c.caps.swizzle;
        // The host pixels stay readable through a view while the object turns into a texture.
        HostView source(m, m.format);
        const bool ownsPixels = m.block != nullptr;
        void *block = m.block;
        // Has to come after the view, which still needs the host format to interpret the pixels.
        m.format = deviceFormat(c, m.format);
        m.clearOnFirstUse = true;
        try {
            if (pass) {
                renderTargetSetUp(c, m);
                Temporary t(host, context, m.rect, source.format);
                HostView rawSource(source, raw(source.format));
                textureUpload(host, c, m.rect, rawSource, m.rect, *t.memory);
                swizzlePass(host, c, m.rect, m, *t.memory, channelMapping(source.format.order), 1.0 / scale);
                m.clearOnFirstUse = false;
            } else if (useCode == Use::DeviceReadWrite && !c.caps.framebuffers) {
                renderTargetSetUp(c, m);
                drawPixels(host, c, m.rect, source, m.rect, m);
            } else {
                if (useCode == Use::DeviceRead) {
                    describeTexture(c, m, false);
                    allocateStorage(m);
                } else {
                    renderTargetSetUp(c, m);
                }
                PixelFormat descriptor = source.format;
                if (!native)
                    descriptor.order = 27;
                GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
                textureFormat(c, descriptor, format, type);
                uploadTexture(c, m, source.pixels, width(m.rect), height(m.rect), source.rowBytes, 1.0 / scale, format,
                              type);
                setSwizzle(m, native ? std::array<int, 4>{0, 1, 2, 3} : channelMapping(source.format.order));
                m.clearOnFirstUse = false;
            }
        } catch (...) {
            // The block and the pixel pointer are untouched until everything has succeeded, so
            // dropping the GL parts and restoring kind and format gives back a usable host object.
            releaseParts(c, m);
            m.kind = Kind::HostMemory;
            m.format = source.format;
            throw;
        }
        // Set-up may already have given the object another kind; only one still marked as host
        // memory becomes an image.
        m.kind = m.kind == Kind::HostMemory ? Kind::Image : m.kind;
        m.renderFlag = useCode == Use::DeviceRead ? RenderFlag::Plain : RenderFlag::Target;
        // The block is freed only now that no GL call reads from it. Pixels without a block belong
        // to someone else and are merely forgotten.
        if (ownsPixels)
            host->free(block);
        m.block = nullptr;
        m.pixels = nullptr;
        m.rowBytes = 0;
        return;
    }
    if (m.kind == Kind::Image && useCode == Use::BackToHost) {
        // Rows are rounded up to a multiple of 16 bytes: 5 pixels of 4 bytes take 20 bytes and get
        // a stride of 32.
        const std::int64_t row = (width(m.rect) * pixelBytes(m.format) + 15) / 16 * 16;
        void *block = host->allocate(std::uint64_t(row * height(m.rect)));
        host->lockBlock(block);
        GLMemory view;
        view.kind = Kind::HostMemory;
        view.pixels = host->address(block);
        view.rowBytes = std::int32_t(row);
        view.rect = m.rect;
        view.format = m.format;
        try {
            // The image is read through a separate view and changes only after the read succeeds;
            // on failure the new block is freed and the image stays as it was. The format is not
            // converted back, so a sample type replaced by deviceFormat stays replaced.
            textureReadBack(host, c, m.rect, m, m.rect, view);
        } catch (...) {
            host->free(block);
            throw;
        }
        releaseParts(c, m);
        m.kind = Kind::HostMemory;
        m.block = block;
        m.pixels = view.pixels;
        m.rowBytes = view.rowBytes;
        return;
    }
    // A texture the object does not own is copied into a target of its own, so later drawing
    // leaves the owner's texture alone. The old name is only borrowed for the copy, and the
    // texture record is emptied first so that set-up does not start from the borrowed one.
    if (m.kind == Kind::Image && useCode == Use::GlCopyPass && m.texture.valid && !m.texture.owned) {
        GLMemory old;
        old.rect = m.rect;
        old.format = m.format;
        old.texture = m.texture;
        old.renderFlag = RenderFlag::Plain;
        m.texture = Texture{};
        renderTargetSetUp(c, m);
        textureCopy(host, c, m.rect, old, m.rect, m);
        return;
    }
}

// Dispatches on the destination's kind and then on the source's. Pairs without a branch, such as
// host memory into a buffer, copy nothing and raise no error.
void copy(Vek::GPGPU::Host *host, void *context, const Rect &sourceArea, const Rect &destinationArea,
          void *sourceMemory, void *destinationMemory) {
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    GLMemory &s = *memoryOf(sourceMemory);
    GLMemory &d = *memoryOf(destinationMemory);
    if (s.kind == Kind::MeshTarget)
        return;
    switch (d.kind) {
    case Kind::HostMemory:
        if (s.kind == Kind::HostMemory)
            Vek::GPGPU::copyHostPixels(host, context, sourceArea, destinationArea, &s, &d);
        else if (s.kind == Kind::Image)
            textureReadBack(host, c, sourceArea, s, destinationArea, d);
        else if (s.kind == Kind::GlDrawable) {
            InUse use(host, context, s);
            framebufferRead(c, s, sourceArea, d, destinationArea);
        }
        break;
    case Kind::MeshTarget:
        if (s.kind == Kind::Image || s.kind == Kind::GlDrawable)
            meshReadBack(host, c, s, d);
        break;
    case Kind::Image:
        if (s.kind == Kind::HostMemory) {
            textureUpload(host, c, sourceArea, s, destinationArea, d);
        } else if (s.kind == Kind::Image) {
            textureCopy(host, c, sourceArea, s, destinationArea, d);
        } else if (s.kind == Kind::GlDrawable) {
            copyFromDrawable(host, c, sourceArea, s, destinationArea, d);
        } else if (s.kind == Kind::Buffer) {
            BufferBinding unpack(GL_PIXEL_UNPACK_BUFFER, s.buffer.name);
            // The null base turns the address of the area's first pixel into an offset: an area
            // one row down with a stride of 64 starts at byte 64. The view leaves the buffer
            // object's own pointer unchanged.
            HostView view(s, s.format);
            view.pixels = nullptr;
            textureUpload(host, c, sourceArea, view, destinationArea, d);
        }
        break;
    case Kind::GlDrawable:
        if (s.kind == Kind::HostMemory) {
            drawPixels(host, c, sourceArea, s, destinationArea, d);
        } else if (s.kind == Kind::Image) {
            texturedQuad(host, c, sourceArea, s, destinationArea, d);
        } else if (s.kind == Kind::GlDrawable) {
            copyPixels(host, c, sourceArea, s, destinationArea, d);
        } else if (s.kind == Kind::Buffer) {
            BufferBinding unpack(GL_PIXEL_UNPACK_BUFFER, s.buffer.name);
            HostView view(s, s.format);
            view.pixels = nullptr;
            drawPixels(host, c, sourceArea, view, destinationArea, d);
        }
        break;
    case Kind::Buffer:
        if (s.kind == Kind::Image && s.texture.valid && !s.framebuffer.valid && s.slot.context == nullptr &&
            s.rect == d.rect && sourceArea == s.rect && destinationArea == d.rect) {
            // A texture without a framebuffer of its own (one wrapped from its owner) is read
            // whole: putting it in use would draw into, and read, whatever framebuffer its
            // owner has bound.
            textureIntoBuffer(c, s, d);
        } else if (s.kind == Kind::Image || s.kind == Kind::GlDrawable) {
            HostView view(d, d.format);
            // HostView marks itself as host memory, but framebufferRead decides by the kind
            // whether to bind a pack buffer, so kind and buffer are set by hand.
            view.kind = Kind::Buffer;
            view.buffer = d.buffer;
            view.pixels = nullptr;
            InUse use(host, context, s);
            framebufferRead(c, s, sourceArea, view, destinationArea);
        }
        break;
    default:
        break;
    }
}

// Zeroes host pixels directly and other kinds through glClear while they are in use.
void clear(Vek::GPGPU::Host *host, void *context, const Rect &rect, void *memory) {
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    GLMemory &m = *memoryOf(memory);
    if (m.kind == Kind::HostMemory) {
        // Host pixels are cleared where the rectangle covers them.
        const std::int64_t x0 = std::max(rect.x0, m.rect.x0), x1 = std::min(rect.x1, m.rect.x1);
        const std::int64_t y0 = std::max(rect.y0, m.rect.y0), y1 = std::min(rect.y1, m.rect.y1);
        if (m.pixels == nullptr || x0 >= x1 || y0 >= y1)
            return;
        // Going row by row leaves padding and columns outside the rectangle untouched. Clearing
        // columns 0 to 10 of an object that spans 4 to 20 zeroes columns 4 to 9.
        for (std::int64_t y = y0; y < y1; ++y)
            std::memset(pixelAddress(m, x0, y), 0, std::size_t((x1 - x0) * pixelBytes(m.format)));
        return;
    }
    InUse use(host, context, m);
    // Only the rectangle is cleared: the scissor keeps the rest of the object.
    glEnable(GL_SCISSOR_TEST);
    glScissor(rect.x0 - m.rect.x0, rect.y0 - m.rect.y0, GLsizei(width(rect)), GLsizei(height(rect)));
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    // The scissor test is context state and would clip later draws if it stayed on.
    glDisable(GL_SCISSOR_TEST);
    checkError();
}

} // namespace Vek::GL
