#include "gpu/opencl/CLGLCopy.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/Exception.h"
#include "gpu/opencl/CLCopy.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/CLServices.h"
#include "gpu/opencl/OpenCLApi.h"

namespace Vek::GPGPU::OpenCL {

using Vek::IP::PixelFormat;
using Vek::IP::Rect;

namespace {

struct GlEntryPoints {
    void (*getIntegerv)(GLenum, GLint *) = nullptr;
    const GLubyte *(*getString)(GLenum) = nullptr;
    GLenum (*getError)() = nullptr;
    void (*bindTexture)(GLenum, GLuint) = nullptr;
    void (*getTexImage)(GLenum, GLint, GLenum, GLenum, void *) = nullptr;
    void (*texSubImage2D)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void *) = nullptr;
    void (*pixelStorei)(GLenum, GLint) = nullptr;
    void (*getTexLevelParameteriv)(GLenum, GLint, GLenum, GLint *) = nullptr;
    void (*bindBuffer)(GLenum, GLuint) = nullptr;
    void (*getBufferSubData)(GLenum, GLintptr, GLsizeiptr, void *) = nullptr;
    void (*bufferSubData)(GLenum, GLintptr, GLsizeiptr, const void *) = nullptr;
    bool complete = false;
    // Renderbuffers are reached through framebuffers: read with glReadPixels, written by a
    // blit from a staging texture, which core and compatibility contexts both allow.
    void (*genFramebuffers)(GLsizei, GLuint *) = nullptr;
    void (*deleteFramebuffers)(GLsizei, const GLuint *) = nullptr;
    void (*bindFramebuffer)(GLenum, GLuint) = nullptr;
    void (*framebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint) = nullptr;
    void (*framebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint) = nullptr;
    GLenum (*checkFramebufferStatus)(GLenum) = nullptr;
    void (*blitFramebuffer)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum) = nullptr;
    void (*readPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *) = nullptr;
    void (*genTextures)(GLsizei, GLuint *) = nullptr;
    void (*deleteTextures)(GLsizei, const GLuint *) = nullptr;
    void (*texImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void *) = nullptr;
    GLboolean (*isEnabled)(GLenum) = nullptr;
    void (*enable)(GLenum) = nullptr;
    void (*disable)(GLenum) = nullptr;
    bool renderbuffers = false;
};

template <class F> void find(F &f, const char *name, bool &complete) {
    f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    complete = complete && f != nullptr;
}

const GlEntryPoints &gl() {
    static const GlEntryPoints entries = [] {
        GlEntryPoints e;
        bool ok = true;
        find(e.getIntegerv, "glGetIntegerv", ok);
        find(e.getString, "glGetString", ok);
        find(e.getError, "glGetError", ok);
        find(e.bindTexture, "glBindTexture", ok);
        find(e.getTexImage, "glGetTexImage", ok);
        find(e.texSubImage2D, "glTexSubImage2D", ok);
        find(e.pixelStorei, "glPixelStorei", ok);
        find(e.getTexLevelParameteriv, "glGetTexLevelParameteriv", ok);
        find(e.bindBuffer, "glBindBuffer", ok);
        find(e.getBufferSubData, "glGetBufferSubData", ok);
        find(e.bufferSubData, "glBufferSubData", ok);
        e.complete = ok;
        bool framebuffers = ok;
        find(e.genFramebuffers, "glGenFramebuffers", framebuffers);
        find(e.deleteFramebuffers, "glDeleteFramebuffers", framebuffers);
        find(e.bindFramebuffer, "glBindFramebuffer", framebuffers);
        find(e.framebufferRenderbuffer, "glFramebufferRenderbuffer", framebuffers);
        find(e.framebufferTexture2D, "glFramebufferTexture2D", framebuffers);
        find(e.checkFramebufferStatus, "glCheckFramebufferStatus", framebuffers);
        find(e.blitFramebuffer, "glBlitFramebuffer", framebuffers);
        find(e.readPixels, "glReadPixels", framebuffers);
        find(e.genTextures, "glGenTextures", framebuffers);
        find(e.deleteTextures, "glDeleteTextures", framebuffers);
        find(e.texImage2D, "glTexImage2D", framebuffers);
        find(e.isEnabled, "glIsEnabled", framebuffers);
        find(e.enable, "glEnable", framebuffers);
        find(e.disable, "glDisable", framebuffers);
        e.renderbuffers = framebuffers;
        return e;
    }();
    return entries;
}

// The GL object a device object stands for.
struct Tie {
    GLuint name = 0;
    GLenum target = 0;
    int kind = 0;         // SourceKind::GlTexture, GlBuffer or GlRenderbuffer
    bool written = false; // the device wrote it since its use began
};

std::mutex tiesMutex;
std::unordered_map<const void *, Tie> ties;

Driver base; // the OpenCL slots the wrappers hand on to

bool tieOf(const void *memory, Tie &tie) {
    std::lock_guard<std::mutex> lock(tiesMutex);
    const auto it = ties.find(memory);
    if (it == ties.end())
        return false;
    tie = it->second;
    return true;
}

void markWritten(const void *memory) {
    std::lock_guard<std::mutex> lock(tiesMutex);
    const auto it = ties.find(memory);
    if (it != ties.end())
        it->second.written = true;
}

void setWritten(const void *memory, bool written) {
    std::lock_guard<std::mutex> lock(tiesMutex);
    const auto it = ties.find(memory);
    if (it != ties.end())
        it->second.written = written;
}

// The pixels as the GL transfers them: an order GL cannot name is staged in RGBA order, and
// the device copy reorders it.
PixelFormat stagingFormat(PixelFormat f) {
    if (f.order != 27 && !(f.order == 147 && (f.channels == 3 || f.channels == 4)))
        f.order = 27;
    return f;
}

void glFormat(const PixelFormat &f, GLenum &format, GLenum &type) {
    static const GLenum byChannels[] = {GL_RGBA, GL_RED, GL_RG, GL_RGB, GL_RGBA};
    format = f.channels >= 1 && f.channels <= 4 ? byChannels[f.channels] : GL_RGBA;
    if (f.order == 147 && f.channels == 4)
        format = GL_BGRA;
    else if (f.order == 147 && f.channels == 3)
        format = GL_BGR;
    static const GLenum byType[] = {GL_UNSIGNED_BYTE, GL_BYTE, GL_UNSIGNED_SHORT, GL_SHORT, GL_HALF_FLOAT, GL_FLOAT};
    type = f.type >= 0 && f.type <= 5 ? byType[f.type] : GL_UNSIGNED_BYTE;
}

void requireGlContext() {
    if (gl().getString(GL_VERSION) == nullptr)
        throw Vek::Exception("OpenCL error", "CL_INVALID_GL_OBJECT");
}

void checkGl() {
    const GLenum e = gl().getError();
    if (e != GL_NO_ERROR)
        throw Vek::Exception("OpenCL error", "CL_INVALID_GL_OBJECT");
}

// Packs and unpacks tight rows from and to client memory, and gives the bindings back.
struct GlTransferState {
    GlTransferState() {
        gl().getIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
        gl().getIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
        gl().getIntegerv(GL_PACK_ROW_LENGTH, &packRow);
        gl().getIntegerv(GL_UNPACK_ROW_LENGTH, &unpackRow);
        gl().getIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
        gl().getIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
        gl().pixelStorei(GL_PACK_ALIGNMENT, 1);
        gl().pixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl().pixelStorei(GL_PACK_ROW_LENGTH, 0);
        gl().pixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl().bindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        gl().bindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }
    ~GlTransferState() {
        gl().pixelStorei(GL_PACK_ALIGNMENT, packAlignment);
        gl().pixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
        gl().pixelStorei(GL_PACK_ROW_LENGTH, packRow);
        gl().pixelStorei(GL_UNPACK_ROW_LENGTH, unpackRow);
        gl().bindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(packBuffer));
        gl().bindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpackBuffer));
    }
    GLint packAlignment = 4, unpackAlignment = 4, packRow = 0, unpackRow = 0, packBuffer = 0, unpackBuffer = 0;
};

GLenum textureBinding(GLenum target) {
    return target == GL_TEXTURE_RECTANGLE ? GL_TEXTURE_BINDING_RECTANGLE : GL_TEXTURE_BINDING_2D;
}

// A framebuffer over a renderbuffer bound for reading or drawing while it lives, the
// caller's bindings and scissor test given back after.
class RenderbufferTarget {
public:
    RenderbufferTarget(GLuint renderbuffer, GLenum binding) {
        gl().getIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_);
        gl().getIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_);
        scissor_ = gl().isEnabled(GL_SCISSOR_TEST) == GL_TRUE;
        gl().disable(GL_SCISSOR_TEST);
        gl().genFramebuffers(1, &framebuffer_);
        gl().bindFramebuffer(binding, framebuffer_);
        gl().framebufferRenderbuffer(binding, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
        complete_ = gl().checkFramebufferStatus(binding) == GL_FRAMEBUFFER_COMPLETE;
    }
    ~RenderbufferTarget() {
        gl().bindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_));
        gl().bindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_));
        gl().deleteFramebuffers(1, &framebuffer_);
        if (scissor_)
            gl().enable(GL_SCISSOR_TEST);
    }
    RenderbufferTarget(const RenderbufferTarget &) = delete;
    RenderbufferTarget &operator=(const RenderbufferTarget &) = delete;
    bool complete() const { return complete_; }

private:
    GLuint framebuffer_ = 0;
    GLint read_ = 0, draw_ = 0;
    bool scissor_ = false, complete_ = false;
};

// The renderbuffer's pixels into the rows, or the rows into the renderbuffer through a
// staging texture of their format.
void transferRenderbuffer(const Tie &tie, bool toDevice, GLsizei w, GLsizei h, GLenum format, GLenum type,
                          void *pixels) {
    if (toDevice) {
        RenderbufferTarget target(tie.name, GL_READ_FRAMEBUFFER);
        if (!target.complete())
            throw Vek::Exception("OpenCL error", "CL_INVALID_GL_OBJECT");
        gl().readPixels(0, 0, w, h, format, type, pixels);
        return;
    }
    GLint bound = 0;
    gl().getIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLuint staging = 0;
    gl().genTextures(1, &staging);
    gl().bindTexture(GL_TEXTURE_2D, staging);
    const GLint internal = type == GL_UNSIGNED_BYTE ? GL_RGBA8 : type == GL_UNSIGNED_SHORT ? GL_RGBA16 : GL_RGBA32F;
    gl().texImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, pixels);
    gl().bindTexture(GL_TEXTURE_2D, GLuint(bound));
    bool complete = false;
    {
        RenderbufferTarget target(tie.name, GL_DRAW_FRAMEBUFFER);
        GLuint source = 0;
        gl().genFramebuffers(1, &source);
        gl().bindFramebuffer(GL_READ_FRAMEBUFFER, source);
        gl().framebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, staging, 0);
        complete = target.complete() && gl().checkFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        if (complete)
            gl().blitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl().deleteFramebuffers(1, &source);
    }
    gl().deleteTextures(1, &staging);
    if (!complete)
        throw Vek::Exception("OpenCL error", "CL_INVALID_GL_OBJECT");
}

// Whether the command of an event has finished (or failed): nothing waits for it any more.
bool finished(cl_event e) {
    cl_int status = CL_COMPLETE;
    if (cl().getEventInfo(e, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr) != CL_SUCCESS)
        return true;
    return status <= CL_COMPLETE;
}

// Whether no queued command touches the device object any more.
bool settled(const CLMemory &m) {
    if (m.lastWrite && m.lastWrite->get() != nullptr && !finished(m.lastWrite->get()))
        return false;
    if (m.reads)
        for (cl_event e : m.reads->list())
            if (!finished(e))
                return false;
    return true;
}

// Host rows that transfers stage pixels in. A frame's worth of rows is fresh pages each time
// it is allocated, which the system maps and clears at a cost near the copy's own: the rows
// go round again while GL objects are tied, and are freed with the last tie. Rows that a
// queued copy into the device still reads come back with its event and are taken again once
// it has finished; while too many bytes are out, the oldest is waited for.
class StagingRows {
public:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size = 0;
        cl_event pending = nullptr; // the queued copy that reads the rows, with a reference
    };
    Block take(std::size_t size) {
        Block b;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = blocks_.begin();
            while (it != blocks_.end() && it->pending != nullptr && !finished(it->pending))
                ++it;
            if (it == blocks_.end() && !blocks_.empty() && bytes_ + size > kBytes)
                it = blocks_.begin();
            if (it != blocks_.end()) {
                b = std::move(*it);
                bytes_ -= b.size;
                blocks_.erase(it);
            }
        }
        if (b.pending != nullptr) {
            cl().waitForEvents(1, &b.pending);
            cl().releaseEvent(b.pending);
            b.pending = nullptr;
        }
        if (b.size < size) {
            b.bytes = std::make_unique_for_overwrite<unsigned char[]>(size);
            b.size = size;
        }
        return b;
    }
    void give(Block b, cl_event pending) {
        if (pending != nullptr && cl().retainEvent(pending) == CL_SUCCESS)
            b.pending = pending;
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += b.size;
        blocks_.push_back(std::move(b));
    }
    void clear() {
        std::vector<Block> blocks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocks.swap(blocks_);
            bytes_ = 0;
        }
        for (Block &b : blocks)
            if (b.pending != nullptr) {
                cl().waitForEvents(1, &b.pending);
                cl().releaseEvent(b.pending);
            }
    }

private:
    // Rows kept at most, besides the block a transfer is taking: a few frames of 4K floats.
    static constexpr std::size_t kBytes = std::size_t(384) << 20;
    std::mutex mutex_;
    std::vector<Block> blocks_; // oldest first
    std::size_t bytes_ = 0;
};

StagingRows staging;

// A block of staging rows for one transfer, back to the others when it ends, with the copy
// that still reads it when one does.
class StagingScope {
public:
    explicit StagingScope(std::size_t size) : block_(staging.take(size)) {}
    ~StagingScope() { staging.give(std::move(block_), pending_); }
    StagingScope(const StagingScope &) = delete;
    StagingScope &operator=(const StagingScope &) = delete;
    unsigned char *data() const { return block_.bytes.get(); }
    void readBy(cl_event e) { pending_ = e; }

private:
    StagingRows::Block block_;
    cl_event pending_ = nullptr;
};

// A device object's own pixels in the host's address space while the mapping lives, waiting
// for the work queued on it first: an image, or the rows of a pitched buffer that stands in
// for one. On a device that works in host memory (PoCL's CPU devices) the mapping is the
// object itself: GL then reads or writes the device's pixels directly, with no staging rows
// and no second copy; elsewhere the device copies the pixels out at the mapping and back at
// its end, which is the staging copy done by the device.
class MappedPixels {
public:
    MappedPixels(CLDriverContext &c, CLMemory &m, bool forWriting) : c_(c), m_(m), writing_(forWriting) {
        const std::int64_t w = m.rect.x1 - m.rect.x0, h = m.rect.y1 - m.rect.y0;
        // The whole object is written: what it held need not come over first.
        const cl_map_flags flags =
            forWriting ? (c.atLeast12() ? CL_MAP_WRITE_INVALIDATE_REGION : CL_MAP_WRITE) : CL_MAP_READ;
        Command command(c);
        if (forWriting)
            command.writes(m);
        else
            command.reads(m);
        cl_int status = CL_SUCCESS;
        if (m.kind == MemoryKind::Image) {
            const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(w), size_t(h), 1};
            size_t pitch = 0;
            pixels_ = cl().enqueueMapImage(c.queue, m.object, CL_TRUE, flags, origin, region, &pitch, nullptr,
                                           command.count(), command.list(), command.event(), &status);
            rowPitch_ = std::int64_t(pitch);
        } else {
            // The rows as the buffer lays them out, from its start.
            const std::size_t bytes = std::size_t(m.rowBytes) * std::size_t(h);
            pixels_ = cl().enqueueMapBuffer(c.queue, m.object, CL_TRUE, flags, 0, bytes, command.count(),
                                            command.list(), command.event(), &status);
            rowPitch_ = m.rowBytes;
        }
        check(status);
        command.done();
    }
    ~MappedPixels() {
        if (pixels_ == nullptr)
            return;
        try {
            unmap();
        } catch (const std::exception &) {
            // The transfer's own failure is what the caller sees.
        }
    }
    MappedPixels(const MappedPixels &) = delete;
    MappedPixels &operator=(const MappedPixels &) = delete;

    void *pixels() const { return pixels_; }
    std::int64_t rowPitch() const { return rowPitch_; }
    // Hands the pixels back to the device; after writing, the object's last write is this.
    void unmap() {
        void *p = pixels_;
        pixels_ = nullptr;
        Command command(c_);
        if (writing_)
            command.writes(m_);
        else
            command.reads(m_);
        check(cl().enqueueUnmapMemObject(c_.queue, m_.object, p, command.count(), command.list(), command.event()));
        command.done();
    }

private:
    CLDriverContext &c_;
    CLMemory &m_;
    bool writing_;
    void *pixels_ = nullptr;
    std::int64_t rowPitch_ = 0;
};

// The texture bound while it lives, the caller's binding given back after; refuses a texture
// of another size than the device object.
class BoundTexture {
public:
    BoundTexture(const Tie &tie, std::int64_t w, std::int64_t h) : target_(tie.target) {
        gl().getIntegerv(textureBinding(tie.target), &bound_);
        gl().bindTexture(tie.target, tie.name);
        // The whole texture is transferred: one of another size than the device object
        // would be read past the rows, or land in the wrong place.
        GLint tw = 0, th = 0;
        gl().getTexLevelParameteriv(tie.target, 0, GL_TEXTURE_WIDTH, &tw);
        gl().getTexLevelParameteriv(tie.target, 0, GL_TEXTURE_HEIGHT, &th);
        if (tw != w || th != h) {
            gl().bindTexture(target_, GLuint(bound_));
            throw Vek::Exception("OpenCL error", "CL_INVALID_GL_OBJECT");
        }
    }
    ~BoundTexture() { gl().bindTexture(target_, GLuint(bound_)); }
    BoundTexture(const BoundTexture &) = delete;
    BoundTexture &operator=(const BoundTexture &) = delete;

private:
    GLenum target_;
    GLint bound_ = 0;
};

// Whether the device object lies in rows that a mapping hands over whole: an image, or a
// pitched buffer of at least the rows its row step gives.
bool mappable(const CLMemory &m) {
    if (m.object == nullptr)
        return false;
    if (m.kind == MemoryKind::Image)
        return true;
    const std::int64_t w = m.rect.x1 - m.rect.x0, h = m.rect.y1 - m.rect.y0;
    const std::int64_t pixelBytes = m.format.channels * PixelFormat::sampleBytes(m.format.type);
    return m.kind == MemoryKind::Buffer && m.rowBytes >= w * pixelBytes &&
           m.bufferSize >= std::uint64_t(m.rowBytes) * std::uint64_t(h);
}

// A texture straight into or out of its device image or pitched buffer, when that holds the
// pixels as GL transfers them; false when it does not (another layout or scale).
bool transferMapped(CLDriverContext &c, CLMemory &m, const Tie &tie, const PixelFormat &staged, bool toDevice) {
    if (tie.kind != SourceKind::GlTexture || !mappable(m) || !samePixelLayout(staged, m.format) ||
        whiteRatio(staged) != 1.0)
        return false;
    const std::int64_t w = m.rect.x1 - m.rect.x0, h = m.rect.y1 - m.rect.y0;
    const std::int64_t pixelBytes = staged.channels * PixelFormat::sampleBytes(staged.type);
    GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
    glFormat(staged, format, type);
    BoundTexture bound(tie, w, h);
    MappedPixels mapped(c, m, toDevice);
    if (pixelBytes <= 0 || mapped.rowPitch() % pixelBytes != 0 || mapped.rowPitch() < w * pixelBytes)
        return false;
    GlTransferState state;
    const GLint rowLength = GLint(mapped.rowPitch() / pixelBytes);
    if (toDevice) {
        gl().pixelStorei(GL_PACK_ROW_LENGTH, rowLength);
        gl().getTexImage(tie.target, 0, format, type, mapped.pixels());
    } else {
        gl().pixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
        gl().texSubImage2D(tie.target, 0, 0, 0, GLsizei(w), GLsizei(h), format, type, mapped.pixels());
    }
    checkGl();
    mapped.unmap();
    return true;
}

// Moves the pixels between the GL object and the device object: straight between the texture
// and the mapped device image where their layouts agree, else through staging rows.
void transfer(Host *host, void *context, void *memory, const Tie &tie, bool toDevice) {
    requireGlContext();
    auto &c = *static_cast<CLDriverContext *>(context);
    auto &m = *static_cast<CLMemory *>(memory);
    const Rect rect = m.rect;
    // A buffer's bytes are shared as they lie: rows as long as the device buffer's, which the
    // OpenGL side lays out alike (the row alignment both drivers are given).
    const bool raw = tie.kind == SourceKind::GlBuffer && m.rowBytes > 0;
    const PixelFormat staged = raw ? m.format : stagingFormat(m.format);
    const std::int64_t w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    if (w <= 0 || h <= 0)
        return;
    // Into a device image that queued commands still use, GL's pixels go to staging rows,
    // and the device copies them in once those commands are done; the caller goes on
    // meanwhile.
    if ((!toDevice || settled(m)) && transferMapped(c, m, tie, staged, toDevice))
        return;
    const std::int64_t rowBytes = raw ? m.rowBytes : w * staged.channels * PixelFormat::sampleBytes(staged.type);
    const std::size_t size = std::size_t(rowBytes * h);
    StagingScope rows(size);
    void *hostMemory = base.createHostMemory(host, context, rect, staged, rows.data(), rowBytes);
    try {
        GLenum format = GL_RGBA, type = GL_UNSIGNED_BYTE;
        glFormat(staged, format, type);
        GlTransferState state;
        // An asynchronous context only queues its copies: the rows come back from the device
        // before GL gets them, and go to the next transfer only once the device has them.
        if (!toDevice) {
            base.copy(host, context, rect, rect, memory, hostMemory);
            waitForObjectOrThrow(c, m);
        }
        if (tie.kind == SourceKind::GlTexture) {
            BoundTexture bound(tie, w, h);
            if (toDevice)
                gl().getTexImage(tie.target, 0, format, type, rows.data());
            else
                gl().texSubImage2D(tie.target, 0, 0, 0, GLsizei(w), GLsizei(h), format, type, rows.data());
        } else if (tie.kind == SourceKind::GlRenderbuffer) {
            transferRenderbuffer(tie, toDevice, GLsizei(w), GLsizei(h), format, type, rows.data());
        } else {
            GLint bound = 0;
            gl().getIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
            gl().bindBuffer(GL_ARRAY_BUFFER, tie.name);
            if (toDevice)
                gl().getBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(size), rows.data());
            else
                gl().bufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(size), rows.data());
            gl().bindBuffer(GL_ARRAY_BUFFER, GLuint(bound));
        }
        checkGl();
        if (toDevice) {
            base.copy(host, context, rect, rect, hostMemory, memory);
            if (m.lastWrite)
                rows.readBy(m.lastWrite->get());
        }
    } catch (...) {
        base.freeMemory(host, context, hostMemory);
        throw;
    }
    base.freeMemory(host, context, hostMemory);
}

// The slots of the table, named apart from the driver's own.
namespace slots {

void *createSharedMemory(Host *host, void *context, const Rect &rect, const PixelFormat &format, void *source,
                         int sourceKind, int access) {
    const bool tied = sourceKind == SourceKind::GlTexture || sourceKind == SourceKind::GlBuffer ||
                      (sourceKind == SourceKind::GlRenderbuffer && gl().renderbuffers);
    if (!tied || !gl().complete)
        return base.createSharedMemory(host, context, rect, format, source, sourceKind, access);
    if (source == nullptr)
        return nullptr;
    Tie tie;
    tie.kind = sourceKind;
    if (sourceKind == SourceKind::GlTexture) {
        const auto *pair = static_cast<const std::uint64_t *>(source);
        tie.name = GLuint(pair[0]);
        tie.target = pair[1] == 0 ? GLenum(GL_TEXTURE_RECTANGLE) : GLenum(pair[1]);
    } else {
        tie.name = GLuint(*static_cast<const std::uint64_t *>(source));
    }
    if (tie.name == 0)
        return nullptr;
    // A texture's device image is one the driver parks for reuse when it is freed, also for
    // a texture the device only reads: the next frame's textures get the pages in place.
    const int imageAccess =
        access == AccessMode::ReadOnly && base.formatSupported(host, context, format, AccessMode::ReadWrite)
            ? int(AccessMode::ReadWrite)
            : access;
    void *memory = sourceKind != SourceKind::GlBuffer
                       ? base.createImage(host, context, rect, format, imageAccess)
                       : base.createSharedMemory(host, context, rect, format, nullptr, SourceKind::ClBuffer, access);
    if (memory != nullptr) {
        std::lock_guard<std::mutex> lock(tiesMutex);
        ties[memory] = tie;
    }
    return memory;
}

void freeMemory(Host *host, void *context, void *memory) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(tiesMutex);
        last = ties.erase(memory) != 0 && ties.empty();
    }
    if (last)
        staging.clear();
    base.freeMemory(host, context, memory);
}

void beginMemoryUse(Host *host, void *context, void *memory) {
    Tie tie;
    // A device object holding writes not yet copied back keeps them.
    if (memory != nullptr && tieOf(memory, tie) && !tie.written)
        transfer(host, context, memory, tie, true);
    base.beginMemoryUse(host, context, memory);
}

void endMemoryUse(Host *host, void *context, void *memory) {
    base.endMemoryUse(host, context, memory);
    Tie tie;
    if (memory != nullptr && tieOf(memory, tie) && tie.written) {
        transfer(host, context, memory, tie, false);
        setWritten(memory, false);
    }
}

int runProgram(Host *host, void *context, void *program, const Rect &output, void *outputMemory, void *const *inputs,
               int inputCount, const Vek::IP::KernelArgument *arguments, void *work) {
    markWritten(outputMemory);
    return base.runProgram(host, context, program, output, outputMemory, inputs, inputCount, arguments, work);
}

int runVariant(Host *host, void *context, void *program, const Rect &output, void *outputMemory, void *mesh,
               void *const *inputs, int inputCount, const Vek::IP::KernelArgument *arguments, void *work) {
    markWritten(outputMemory);
    return base.runVariant(host, context, program, output, outputMemory, mesh, inputs, inputCount, arguments, work);
}

void copy(Host *host, void *context, const Rect &source, const Rect &destination, void *sourceMemory,
          void *destinationMemory) {
    markWritten(destinationMemory);
    base.copy(host, context, source, destination, sourceMemory, destinationMemory);
}

void clear(Host *host, void *context, const Rect &rect, void *memory) {
    markWritten(memory);
    base.clear(host, context, rect, memory);
}

// A context that keeps the device's images in pitched buffers adopts textures all the same:
// the layer ties a texture to whatever the context makes for an image and moves the pixels
// itself, so a render over textures need not go round through the host's own OpenGL queue.
// A device without images answers as the driver does.
int query(Host *host, void *context, int number, void *arg) {
    const int answer = base.query(host, context, number, arg);
    if (number == DriverQuery::ImagesInUse && answer == 0 && context != nullptr && gl().complete &&
        static_cast<const CLDriverContext *>(context)->imagesInBuffers &&
        base.query(host, context, DriverQuery::GlSharing, nullptr) == 1)
        return 1;
    return answer;
}

} // namespace slots

} // namespace

bool glCopyLayerAvailable() {
    return gl().complete && gl().getString(GL_VERSION) != nullptr;
}

Driver withGlCopyLayer(const Driver &table) {
    base = table;
    Driver d = table;
    d.createSharedMemory = slots::createSharedMemory;
    d.freeMemory = slots::freeMemory;
    d.beginMemoryUse = slots::beginMemoryUse;
    d.endMemoryUse = slots::endMemoryUse;
    d.runProgram = slots::runProgram;
    d.runVariant = slots::runVariant;
    d.copy = slots::copy;
    d.clear = slots::clear;
    d.query = slots::query;
    return d;
}

} // namespace Vek::GPGPU::OpenCL
