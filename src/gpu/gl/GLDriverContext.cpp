/*
 * Implements the OpenGL side of the GPU driver interface: it creates and destroys driver contexts,
 * answers queries and carries out control requests. A context works either on one supplied by the
 * host or on its own group of up to four, one per depth kind, that share objects. Creation makes
 * the working context current, reads its strings into capability flags and limits, and then
 * restores the caller's context. Later calls that issue GL commands first make the working context
 * current and leave it so. Errors are raised as exceptions, and a pending GL error is charged to
 * the next check, which is why the code clears or checks at set points.
 */
#include "gpu/gl/GLDriverContext.h"

#include <GL/glu.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/CpuFeatures.h"
#include "core/Exception.h"
#include "gpu/DriverCodes.h"
#include "gpu/GpuLog.h"
#include "gpu/gl/GLMemory.h"
#include "gpu/gl/GLProgram.h"

namespace Vek::GL {

using Vek::Exception;
namespace Q = Vek::GPGPU::DriverQuery;
namespace Event = Vek::GPGPU::EventKind;

namespace {

// Guards the two variables below. The count includes failed attempts, while the flag is set only
// after a success, so a failure is tried again with the next context.
std::mutex glewMutex;
int glewRuns = 0;
bool glewReady = false;

// The first vendor and renderer seen in the process.
std::once_flag firstStrings;
std::string firstVendor, firstRenderer;

std::string glText(GLenum name) {
    // glGetString answers null on an error, and a std::string must not be built from null.
    const GLubyte *s = glGetString(name);
    return s != nullptr ? reinterpret_cast<const char *>(s) : std::string();
}

// GLEW once per process. The distribution builds GLEW for GLX: under EGL, glewInit loads
// every entry point of the current context and then fails to open a GLX display, answering
// GLEW_ERROR_NO_GLX_DISPLAY. The GL entry points are in place by then, so that one answer
// counts as success. The lock keeps two threads that make their first contexts at once from
// running it twice.
void initialiseGlew() {
    std::lock_guard<std::mutex> lock(glewMutex);
    if (glewReady)
        return;
    glewExperimental = GL_TRUE; // core contexts list no extension string
    ++glewRuns;
    const GLenum result = glewInit();
    if (result != GLEW_OK && result != GLEW_ERROR_NO_GLX_DISPLAY)
        throw Exception("GLEW initialization error", reinterpret_cast<const char *>(glewGetErrorString(result)));
    clearErrors(); // glewInit asks for the extension string, which core contexts refuse
    glewReady = true;
}

// Needs the version and extension strings filled in already, since each flag is true when the core
// version includes the feature or an extension names it.
Capabilities readCapabilities(const GLDriverContext &c) {
    Capabilities k;
    int major = 0, minor = 0;
    // "4.5.0" gives 45 and "2.1 Mesa" gives 21. A text that does not begin with two numbers leaves
    // the version at its default.
    if (std::sscanf(c.version.c_str(), "%d.%d", &major, &minor) == 2)
        k.version = major * 10 + minor;
    const auto has = [&](const char *e) { return c.hasExtension(e); };
    const int v = k.version;
    k.programmable = v >= 30;
    k.framebuffers = v >= 30 || has("GL_ARB_framebuffer_object") || has("GL_EXT_framebuffer_object");
    k.coreFramebufferCalls = v >= 30 || has("GL_ARB_framebuffer_object");
    k.framebufferBlit = v >= 30 || has("GL_ARB_framebuffer_object") || has("GL_EXT_framebuffer_blit");
    k.sync = v >= 32 || has("GL_ARB_sync");
    k.halfFloat = v >= 30 || has("GL_APPLE_float_pixels");
    k.bgra = v >= 12 || has("GL_EXT_bgra");
    k.abgr = has("GL_EXT_abgr");
    k.redGreen = v >= 31 || has("GL_ARB_texture_rg");
    k.swizzle = has("GL_ARB_texture_swizzle") || has("GL_EXT_texture_swizzle") || v >= 33;
    k.bufferObjects = v >= 15 || has("GL_ARB_pixel_buffer_object");
    k.pixelBufferObjects = v >= 21 || has("GL_ARB_pixel_buffer_object") || has("GL_EXT_pixel_buffer_object");
    k.rectangleTextures = v >= 31 || has("GL_ARB_texture_rectangle") || has("GL_EXT_texture_rectangle");
    k.arbTimerQuery = has("GL_ARB_timer_query");
    k.timerQuery = k.arbTimerQuery || has("GL_EXT_timer_query");
    k.clEvent = has("GL_ARB_cl_event");
    k.vertexProgram3 = has("GL_NV_vertex_program3");
    return k;
}

// The first missing requirement, or null.
const char *missingExtension(const GLDriverContext &c) {
    const int v = c.caps.version;
    const auto has = [&](const char *e) { return c.hasExtension(e); };
    // The lists are cut off by version: 3.2 and later needs nothing here, 3.1 needs the four named
    // extensions, and 2.1 needs those and one of the rectangle texture extensions as well.
    if (v < 32)
        for (const char *e : {"GL_APPLE_float_pixels", "GL_APPLE_pixel_buffer", "GL_APPLE_vertex_array_object",
                              "GL_APPLE_vertex_array_range"})
            if (!has(e))
                return e;
    if (v < 31 && !has("GL_ARB_texture_rectangle") && !has("GL_EXT_texture_rectangle") &&
        !has("GL_NV_texture_rectangle"))
        return "GL_ARB_texture_rectangle or GL_EXT_texture_rectangle or GL_NV_texture_rectangle";
    if (v < 15 && !has("GL_ARB_vertex_buffer_object"))
        return "GL_ARB_vertex_buffer_object";
    return nullptr;
}

bool shaderObjects(const GLDriverContext &c) {
    return c.caps.version >= 20 ||
           (c.hasExtension("GL_ARB_fragment_shader") && c.hasExtension("GL_ARB_shading_language_100") &&
            c.hasExtension("GL_ARB_shader_objects") && c.hasExtension("GL_ARB_vertex_shader"));
}

// Asks for one pixel format, with 8 bits a channel meaning 32 colour bits of which 8 are alpha.
// The caller must destroy a non-null result, and must look at the error and the screen count too
// before using it.
CGLPixelFormatObj choose(int bits, bool floatColour, int profile, bool window, CGLError &error, int &screens) {
    std::vector<CGLPixelFormatAttribute> a = {kCGLPFAMinimumPolicy, kCGLPFAAccelerated, kCGLPFANoRecovery};
    if (floatColour)
        a.push_back(kCGLPFAColorFloat);
    a.insert(a.end(), {kCGLPFAColorSize, 4 * bits, kCGLPFAAlphaSize, bits, kCGLPFAAllowOfflineRenderers});
    if (window)
        a.push_back(kCGLPFAWindow);
    if (profile != 0)
        a.insert(a.end(), {kCGLPFAOpenGLProfile, profile});
    // CGL reads the attribute list up to a zero.
    a.push_back(0);
    CGLPixelFormatObj format = nullptr;
    screens = 0;
    error = CGLChoosePixelFormat(a.data(), &format, &screens);
    return format;
}

} // namespace

// Own contexts are core first: 4.5 core, then 3.2 core, then the compatibility profile. A
// requested major version of 1 or 2 asks for the compatibility profile at once.
CGLPixelFormatObj choosePixelFormat(int depthKind, int major, CGLError &error, int &screens) {
    // Kinds 1 and 2 both have 16 bits a channel; kind 2 differs by asking for floating-point
    // colour, as does kind 3 with 32 bits.
    static const int bitsByKind[] = {8, 16, 16, 32};
    const int bits = depthKind >= 0 && depthKind < 4 ? bitsByKind[depthKind] : 0;
    const bool floatColour = depthKind == 2 || depthKind == 3;
    if (major == 1 || major == 2)
        return choose(bits, floatColour, 0, true, error, screens);
    for (int profile : {kCGLOGLPVersion_GL4_Core, kCGLOGLPVersion_3_2_Core}) {
        CGLPixelFormatObj f = choose(bits, floatColour, profile, false, error, screens);
        if (f != nullptr && screens > 0 && error == kCGLNoError)
            return f;
        // A format that came back without a usable screen still belongs to us and must go before
        // the next profile is tried.
        if (f != nullptr)
            CGLDestroyPixelFormat(f);
    }
    // The last attempt is returned unchecked, so callers test it themselves.
    return choose(bits, floatColour, kCGLOGLPVersion_Legacy, true, error, screens);
}

void ContextSlot::release() {
    // A context is detached before it is destroyed. Detaching can throw on a pending GL error, and
    // then the slot is left untouched so that the caller can still finish the job.
    if (context != nullptr && context == CGLGetCurrentContext())
        makeCurrent(nullptr);
    // A context that is not owned is only forgotten. The reset afterwards makes a second release
    // do nothing.
    if (owned && context != nullptr)
        CGLDestroyContext(context);
    *this = ContextSlot{};
}

void TransferBuffer::create(std::uint64_t bytes) {
    if (!valid) {
        glGenBuffers(1, &name);
        checkError();
        valid = true;
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
    // The size is rounded up to a multiple of 64, so 100 bytes become 128 and 0 stays 0. The
    // buffer name is reused, but its former contents are dropped.
    glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr((bytes + 63) / 64 * 64), nullptr, GL_STREAM_DRAW);
    // While an unpack buffer is bound, GL takes the pointers of texture uploads as offsets into
    // it, which would break uploads from plain memory such as the one in filterTest.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    checkError();
}

void TransferBuffer::destroy() noexcept {
    if (valid)
        glDeleteBuffers(1, &name);
    valid = false;
    name = 0;
}

GLDriverContext::GLDriverContext() {
    pool.init([](Vek::GPGPU::Host *host, void *context, void *memory) { freeMemory(host, context, memory); });
    transfer.streaming = (Vek::getCpuFeatures() & Vek::CpuFeature::SSE) == Vek::CpuFeature::SSE;
}

GLDriverContext::~GLDriverContext() = default;

// Matches whole words only: GL_EXT_texture is not found in a list that merely has
// GL_EXT_texture_swizzle. After a partial match the search moves on by one character, as the full
// name may still follow.
bool GLDriverContext::hasExtension(const char *name) const {
    const std::size_t n = std::strlen(name);
    if (n == 0)
        return false;
    for (std::size_t at = extensions.find(name); at != std::string::npos; at = extensions.find(name, at + 1)) {
        const bool start = at == 0 || extensions[at - 1] == ' ';
        const bool end = at + n == extensions.size() || extensions[at + n] == ' ';
        if (start && end)
            return true;
    }
    return false;
}

void clearErrors() noexcept {
    // The limit ends the loop even when glGetError keeps answering an error, as it can without a
    // current context.
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

void checkError() {
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR)
        throw Exception("GL error", reinterpret_cast<const char *>(gluErrorString(e)));
}

// Switching to the context that is already current costs nothing and checks nothing. Otherwise the
// old context is flushed first, so that its commands are on their way before other contexts depend
// on them.
void makeCurrent(CGLContextObj context) {
    CGLContextObj now = CGLGetCurrentContext();
    if (now == context)
        return;
    if (now != nullptr) {
        glFlush();
        const GLenum e = glGetError();
        // Thrown before the switch, so the old context is still current afterwards.
        // GL_INVALID_OPERATION is read and passed over.
        if (e != GL_NO_ERROR && e != GL_INVALID_OPERATION)
            throw Exception("GL error", reinterpret_cast<const char *>(gluErrorString(e)));
    }
    const CGLError error = CGLSetCurrentContext(context);
    if (error != kCGLNoError)
        throw Exception("pbuffer error in CGLSetCurrentContext", CGLErrorString(error));
}

void makeWorkingCurrent(GLDriverContext &c) {
    makeCurrent(c.working.context);
}

void finish(GLDriverContext &c) {
    // With sync objects the wait goes into the GL command stream and the calling thread is not
    // held; glFinish blocks it.
    if (c.caps.sync) {
        GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glWaitSync(sync, 0, GL_TIMEOUT_IGNORED);
        glDeleteSync(sync);
    } else {
        glFinish();
    }
    checkError();
}

int glewInitialisations() {
    std::lock_guard<std::mutex> lock(glewMutex);
    return glewRuns;
}

namespace {

void createSlot(GLDriverContext &c, int kind, int major, CGLContextObj share) {
    CGLError error = kCGLNoError;
    int screens = 0;
    CGLPixelFormatObj format = choosePixelFormat(kind, major, error, screens);
    if (error != kCGLNoError || format == nullptr || screens < 1) {
        if (format != nullptr)
            CGLDestroyPixelFormat(format);
        // CGL can report no error and still give no format, so an error code is put in its place
        // for the message.
        throw Exception("pbuffer error in CGLChoosePixelFormat",
                        CGLErrorString(error != kCGLNoError ? error : kCGLBadPixelFormat));
    }
    CGLContextObj context = nullptr;
    error = CGLCreateContext(format, share, &context);
    // The pixel format is needed only to create the context, so it is destroyed here on success
    // and failure alike.
    CGLDestroyPixelFormat(format);
    if (error != kCGLNoError)
        throw Exception("pbuffer error in CGLCreateContext", CGLErrorString(error));
    // The slot takes ownership before the next call that can fail. If the virtual screen query
    // throws, the cleanup in createContext finds the new context here and destroys it.
    ContextSlot &slot = c.slots[std::size_t(kind)];
    slot.context = context;
    slot.owned = true;
    slot.width = slot.height = 16;
    error = CGLGetVirtualScreen(share != nullptr ? share : context, &slot.screen);
    if (error != kCGLNoError)
        throw Exception("pbuffer error in CGLGetVirtualScreen", CGLErrorString(error));
}

bool depthFormatExists(int kind, int major) {
    CGLError error = kCGLNoError;
    int screens = 0;
    CGLPixelFormatObj f = choosePixelFormat(kind, major, error, screens);
    const bool ok = f != nullptr && screens > 0 && error == kCGLNoError;
    if (f != nullptr)
        CGLDestroyPixelFormat(f);
    return ok;
}

// Releases what a context holds; its slots last, the float slot first.
void release(GLDriverContext &c) noexcept {
    // The order matters: pooled memory, built-in programs and the transfer buffer go while the
    // contexts they live in still exist. Failures are logged and passed over, since this also runs
    // while another exception is being handled.
    c.pool.drainQuietly();
    try {
        if (c.working.context != nullptr)
            makeCurrent(c.working.context);
    } catch (const std::exception &e) {
        Vek::GPGPU::logGpuFailure("OpenGL", e.what());
    }
    // Built-in programs still held (no flush since their last use) go with their context
    // rather than leak.
    for (auto &entry : c.builtIns)
        std::unique_ptr<Vek::GL::Program>(entry.second.program).reset();
    c.builtIns.clear();
    // Deleting a buffer is a GL call and needs a current context, which the step above may have
    // failed to set.
    if (CGLGetCurrentContext() != nullptr)
        c.transfer.destroy();
    // Slot 0 goes last; the other slots were created to share with it.
    for (int k = 3; k >= 0; --k) {
        try {
            c.slots[std::size_t(k)].release();
        } catch (const std::exception &e) {
            // A pending GL error of the context being left must not stop its teardown.
            Vek::GPGPU::logGpuFailure("OpenGL", e.what());
            // Direct CGL calls skip the error check in makeCurrent that has just thrown. The slot
            // is cleared so that the context is not destroyed twice.
            if (c.slots[std::size_t(k)].context == CGLGetCurrentContext())
                CGLSetCurrentContext(nullptr);
            if (c.slots[std::size_t(k)].owned)
                CGLDestroyContext(c.slots[std::size_t(k)].context);
            c.slots[std::size_t(k)] = ContextSlot{};
        }
    }
}

} // namespace

void *createContext(Vek::GPGPU::Host *, const void *device, int kind, const char *options) {
    auto c = std::make_unique<GLDriverContext>();
    int major = 0;
    if (options != nullptr) {
        // Walks the space-separated words of the options. Only the first digit after "version="
        // counts, so "version=2.1" gives 2, and a later entry replaces an earlier one.
        for (const char *p = options; *p != '\0';) {
            while (*p == ' ')
                ++p;
            if (std::strncmp(p, "version=", 8) == 0 && p[8] >= '0' && p[8] <= '9')
                major = p[8] - '0';
            while (*p != '\0' && *p != ' ')
                ++p;
        }
    }
    const CGLContextObj callerContext = CGLGetCurrentContext();
    try {
        CGLContextObj share = nullptr;
        // Kinds 1 to 3 adopt a host context: the current one, the one given as device, or a copy
        // of a context record. Kinds 4, 5, 0 and 6 choose in the same ways the context that our
        // own ones will share with. Other kinds get own contexts that share with nobody outside.
        switch (kind) {
        case 1:
            c->hostContext.context = callerContext;
            break;
        case 2:
            c->hostContext.context = static_cast<CGLContextObj>(const_cast<void *>(device));
            break;
        case 3:
            if (device != nullptr)
                c->hostContext = *static_cast<const ContextRecord *>(device);
            break;
        case 4:
            share = callerContext;
            break;
        case 5:
            share = static_cast<CGLContextObj>(const_cast<void *>(device));
            break;
        case 0:
        case 6:
            if (device != nullptr)
                share = static_cast<const ContextRecord *>(device)->context;
            break;
        default:
            break;
        }
        // Slot 0 is required, and its failure ends the creation. The deeper kinds are probed first
        // and left empty when no format exists. Host contexts never enter a slot, so teardown does
        // not destroy them.
        if (kind < 1 || kind > 3) {
            createSlot(*c, 0, major, share);
            for (int k = 1; k <= 3; ++k)
                if (depthFormatExists(k, major))
                    createSlot(*c, k, major, c->slots[0].context);
        }
        c->remembered.context = callerContext;
        // The 32-bit float slot does the work when there is one, otherwise the host's context.
        if (c->slots[3].context != nullptr)
            c->working = {c->slots[3].context, c->slots[3].screen};
        else
            c->working = c->hostContext;
        if (c->working.context != nullptr)
            makeCurrent(c->working.context);
        initialiseGlew();
        c->vendor = glText(GL_VENDOR);
        c->renderer = glText(GL_RENDERER);
        std::call_once(firstStrings, [&] {
            firstVendor = c->vendor;
            firstRenderer = c->renderer;
        });
        c->version = glText(GL_VERSION);
        GLint count = 0;
        // Contexts before 3.0 do not know this query: the count stays 0, the error is cleared, and
        // the single extension string is read instead. Core contexts refuse that string, so there
        // the names are fetched one at a time and joined with spaces, as hasExtension expects.
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        clearErrors();
        if (count >= 1 && glGetStringi != nullptr) {
            for (GLint i = 0; i < count; ++i) {
                const GLubyte *e = glGetStringi(GL_EXTENSIONS, GLuint(i));
                if (e == nullptr)
                    continue;
                if (!c->extensions.empty())
                    c->extensions += ' ';
                c->extensions += reinterpret_cast<const char *>(e);
            }
        } else {
            c->extensions = glText(GL_EXTENSIONS);
        }
        clearErrors();
        c->caps = readCapabilities(*c);
        const bool nvidia = c->vendor.find("NVIDIA") != std::string::npos;
        // 0 for other vendors, 1 for NVIDIA, and 2 for NVIDIA with GL_EXT_gpu_shader4 or version
        // 3.2 and later.
        c->vendorClass = nvidia ? (c->hasExtension("GL_EXT_gpu_shader4") || c->caps.version >= 32 ? 2 : 1) : 0;
        if (const char *missing = missingExtension(*c))
            throw Exception("Unsupported OpenGL extension", missing);
        // Missing shader support is answered with null and not an exception, so the cleanup done
        // by the handler below has to be repeated here.
        if (!shaderObjects(*c)) {
            release(*c);
            makeCurrent(callerContext);
            return nullptr;
        }
        if (c->caps.rectangleTextures) {
            glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE, &c->maxWidth);
        }
        if (c->caps.framebuffers) {
            glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &c->maxHeight);
        } else {
            GLint dims[2] = {0, 0};
            glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
            c->maxHeight = dims[0];
        }
        checkError();
        makeCurrent(callerContext);
        c->remembered.context = callerContext;
    } catch (...) {
        // Everything made so far is released and the caller's context put back. A failure to
        // restore it is swallowed, so that the exception rethrown is the one that tells what went
        // wrong.
        release(*c);
        try {
            makeCurrent(callerContext);
        } catch (...) {
        }
        throw;
    }
    // Ownership passes to the caller until destroyContext takes it back.
    return c.release();
}

void destroyContext(Vek::GPGPU::Host *, void *context) {
    if (context == nullptr)
        return;
    std::unique_ptr<GLDriverContext> c(&record(context));
    release(*c);
}

// Finds out by drawing whether textures of a type are filtered linearly: a texture of one black
// and one white texel is drawn to a 16 by 16 target and a middle pixel is read back. The result is
// not stored, so each such query draws again.
int filterTest(GLDriverContext &c, int number) {
    if ((number == Q::LinearFilter16 || number == Q::LinearFilterHalf) && c.caps.vertexProgram3)
        return 1;
    if (!c.caps.framebuffers)
        return 0;
    GLenum type = GL_FLOAT;
    // Without half floats the half-float query is answered no, while the 16-bit query falls back
    // to testing full floats.
    if (number == Q::LinearFilterHalf) {
        if (!c.caps.halfFloat)
            return 0;
        type = GL_HALF_FLOAT;
    } else if (number == Q::LinearFilter16) {
        type = c.caps.halfFloat ? GL_HALF_FLOAT : GL_FLOAT;
    }
    GLMemory source, target;
    int answer = 0;
    try {
        makeWorkingCurrent(c);
        const float texels[8] = {0, 0, 0, 0, 1, 1, 1, 1};
        source.texture.target = target.texture.target = GL_TEXTURE_RECTANGLE;
        source.texture.internalFormat = internalFormat(type, GL_RGBA);
        source.rect = {0, 0, 2, 1};
        target.rect = {0, 0, 16, 16};
        target.texture.internalFormat = GL_RGBA8;
        allocateStorage(target);
        framebufferOverTexture(c, target);
        source.texture.format = GL_RGBA;
        source.texture.type = GL_FLOAT; // the texels are given as floats whatever the storage
        allocateStorage(source);
        glBindTexture(GL_TEXTURE_RECTANGLE, source.texture.name);
        // Pixel store settings persist in the context, so values left by earlier transfers are
        // reset before the upload, and again before the read.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, 2, 1, GL_RGBA, GL_FLOAT, texels);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        checkError();
        glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer.name);
        glViewport(0, 0, 16, 16);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        checkError();
        drawTestQuad(c, source.texture.name);
        GLubyte pixel[4] = {0, 0, 0, 0};
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glReadPixels(8, 8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        checkError();
        // A linear blend of 0 and 255 lands near 128, inside 96 to 160, whereas an unfiltered
        // texel gives 0 or 255. The four channels must agree because each texel has the same value
        // in all of them.
        answer =
            pixel[0] == pixel[1] && pixel[1] == pixel[2] && pixel[2] == pixel[3] && pixel[0] >= 96 && pixel[0] <= 160
                ? 1
                : 0;
    } catch (const std::exception &) {
        answer = 0;
    }
    // Cleared before the release so that an error from the test is not blamed on it, and again
    // afterwards so that the next caller starts without one.
    clearErrors();
    releaseParts(c, source);
    releaseParts(c, target);
    clearErrors();
    return answer;
}

// Answers -1 for a null context and for numbers it does not know, so callers test for a value
// above zero before they rely on a feature.
int query(Vek::GPGPU::Host *, void *context, int number, void *arg) {
    if (context == nullptr)
        return -1;
    GLDriverContext &c = record(context);
    switch (number) {
    case Q::BuffersOnly:
    case Q::GlSharingReserved:
    case Q::ThreadSafe:
    case Q::ThreadSafeReserved:
    // CompilesKernels has no case here and falls to -1. Together with this 0 it makes the
    // fused-kernel writer's gate decline to generate OpenCL text for such a context.
    case Q::TakesGeneratedKernels:
        return 0;
    case Q::LinearFilter8:
    case Q::GlSharing:
    case Q::ImagesInUse:
    case Q::ImageSupport:
    case Q::SwizzledPrograms:
        return 1;
    case Q::MaxImageWidth:
        return c.maxWidth;
    case Q::MaxImageHeight:
        return c.maxHeight;
    case Q::RowAlignment:
        return c.rowAlignment;
    case Q::VendorClass:
        return c.vendorClass;
    case Q::LinearFilter16:
    case Q::LinearFilterHalf:
    case Q::LinearFilterFloat:
        return filterTest(c, number);
    case Q::VendorName:
    case Q::VersionText:
    case Q::DeviceName:
    case Q::FurtherIdentity: {
        // The pointer handed out belongs to the context record and must not be used after the
        // context is destroyed.
        const std::string &s = number == Q::VendorName    ? c.vendor
                               : number == Q::VersionText ? c.version
                               : number == Q::DeviceName  ? c.renderer
                                                          : c.extensions;
        if (arg != nullptr)
            *static_cast<const char **>(arg) = s.c_str();
        return 1;
    }
    case Q::DeviceCount:
        return 1;
    case Q::OwnGlContext:
        if (arg != nullptr)
            *static_cast<void **>(arg) = &c.slots[3];
        return 1;
    case Q::EventWait: {
        // A null argument is read as kind -1. Waiting on an OpenCL event takes both the event
        // extension and sync objects, since control turns the event into a sync object.
        const int kind = arg != nullptr ? *static_cast<const std::int32_t *>(arg) : -1;
        if (kind == Event::WaitAll)
            return 1;
        if (kind == Event::ClEventWithContext)
            return c.caps.clEvent && c.caps.sync ? 1 : 0;
        if (kind == Event::GlSync)
            return c.caps.sync ? 1 : 0;
        return 0;
    }
    case Q::RunTiming:
        if (arg != nullptr)
            *static_cast<float *>(arg) = c.gpuTime;
        return 1;
    case Q::SyncObjects:
        return c.caps.sync ? 1 : 0;
    case Q::QueueMarker:
        if (!c.caps.sync || arg == nullptr)
            return 0;
        makeWorkingCurrent(c);
        *static_cast<GLsync *>(arg) = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        // The flush sends the fence to the GPU; without it, another context waiting on the fence
        // might wait for ever.
        glFlush();
        checkError();
        return 1;
    case Q::ReleaseEvent:
        // The handle is nulled after deletion, so releasing the same event twice answers -1 the
        // second time.
        if (arg != nullptr && *static_cast<GLsync *>(arg) != nullptr) {
            makeWorkingCurrent(c);
            glDeleteSync(*static_cast<GLsync *>(arg));
            *static_cast<GLsync *>(arg) = nullptr;
            return 1;
        }
        return -1;
    default:
        return -1;
    }
}

void control(Vek::GPGPU::Host *, void *context, int number, std::int32_t value, void *arg) {
    if (context == nullptr)
        return;
    GLDriverContext &c = record(context);
    switch (number) {
    case Q::TransferBufferSize:
        if (c.hasExtension("GL_ARB_pixel_buffer_object") || c.caps.version >= 21) {
            makeWorkingCurrent(c);
            // A negative size is taken as 0.
            c.transfer.create(std::uint64_t(value > 0 ? value : 0));
        }
        break;
    case Q::RowAlignment:
        c.rowAlignment = value;
        break;
    case Q::CompilesKernels:
        if (value == 0)
            c.bufferUsage = GL_STATIC_DRAW;
        break;
    case Q::EventWait: {
        makeWorkingCurrent(c);
        const auto *event = static_cast<const Vek::GPGPU::EventRecord *>(arg);
        // The OpenCL event is wrapped in a sync object for the length of the wait. Deleting it
        // right after glWaitSync is allowed, because GL keeps a sync object until the waits on it
        // are over.
        if (c.caps.sync && value == Event::ClEventWithContext && c.caps.clEvent && event != nullptr &&
            glCreateSyncFromCLeventARB != nullptr) {
            GLsync sync = glCreateSyncFromCLeventARB(static_cast<_cl_context *>(event->clContext),
                                                     static_cast<_cl_event *>(event->event), 0x8241);
            checkError();
            glWaitSync(sync, 0, GL_TIMEOUT_IGNORED);
            glDeleteSync(sync);
            checkError();
        } else if (c.caps.sync && value == Event::GlSync && arg != nullptr) {
            // Here arg is the sync object itself, while the wait events further down pass a
            // pointer to one.
            glFlush();
            glWaitSync(static_cast<GLsync>(arg), 0, GL_TIMEOUT_IGNORED);
            checkError();
        } else if (value != Event::Nothing) {
            // Also reached when the wanted kind of event is not supported or its argument is null,
            // so a request to wait falls back to the general one.
            finish(c);
        }
        break;
    }
    case Q::RunTiming:
        c.timing = value != 0;
        break;
    case Q::HostWaitEvent:
    case Q::DeviceWaitEvent: {
        makeWorkingCurrent(c);
        // A null pointer and a null handle are treated alike: with no event to wait for, all
        // earlier commands are waited for.
        GLsync sync = arg != nullptr ? *static_cast<GLsync *>(arg) : nullptr;
        if (sync != nullptr) {
            glFlush();
            glWaitSync(sync, 0, GL_TIMEOUT_IGNORED);
            checkError();
        } else {
            finish(c);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace Vek::GL
