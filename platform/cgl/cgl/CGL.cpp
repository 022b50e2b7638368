/*
 * Implements CGL's pixel-format and context calls on top of EGL, using Mesa's surfaceless
 * platform, so no window system is needed. Choosing a format picks an EGL config and proves it by
 * making a trial context. Creating a context reads that config, profile and drawable size back
 * from the format. Both go through one process-wide display, set up on first use, and the context
 * made current is recorded per thread. Errors come back either as CGL codes or as raw EGL codes,
 * and the error-string function accepts both.
 */
#include "cgl/CGL.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>
#include <memory>
#include <mutex>

// What a choice of format settles. A context copies nothing from it but uses it to make its own
// EGL objects, so the format can be destroyed once the context exists.
struct CGLPrivatePixelFormat {
    EGLConfig config = nullptr;
    int profile = kCGLOGLPVersion_Legacy;
    int width = 0, height = 0; // offscreen drawable; none when 0
};

// Owns both handles. The drawable stays EGL_NO_SURFACE for a format without a size, and the
// context is then made current with no surface.
struct CGLPrivateContext {
    EGLContext egl = EGL_NO_CONTEXT;
    EGLSurface drawable = EGL_NO_SURFACE;
};

namespace {

// One display per process, initialised on first use; a display that does not initialise
// stays failed with its error.
struct Display {
    std::once_flag once;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLint error = EGL_SUCCESS;
    // True when the display can make a context without any config, which format choice falls back
    // on when no config matches.
    bool noConfigContexts = false;
};

Display &display() {
    static Display d;
    // A failed set-up also returns normally, so call_once counts it as done and later calls see
    // the stored error instead of trying again.
    std::call_once(d.once, [] {
        auto getDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getDisplay == nullptr) {
            d.error = EGL_NOT_INITIALIZED;
            return;
        }
        EGLDisplay dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (dpy == EGL_NO_DISPLAY) {
            d.error = eglGetError();
            // The stored error must never read as success, because callers return it as their own
            // result when there is no display.
            if (d.error == EGL_SUCCESS)
                d.error = EGL_BAD_DISPLAY;
            return;
        }
        EGLint major = 0, minor = 0;
        if (eglInitialize(dpy, &major, &minor) != EGL_TRUE) {
            d.error = eglGetError();
            if (d.error == EGL_SUCCESS)
                d.error = EGL_NOT_INITIALIZED;
            return;
        }
        const char *extensions = eglQueryString(dpy, EGL_EXTENSIONS);
        d.noConfigContexts = extensions != nullptr && std::strstr(extensions, "EGL_KHR_no_config_context") != nullptr;
        // Set last, after initialisation has succeeded, so a display other than EGL_NO_DISPLAY
        // means one that is ready for use.
        d.display = dpy;
    });
    return d;
}

// EGL keeps the current context per thread; this is its record on the calling thread.
thread_local CGLContextObj current = nullptr;

// Reading the EGL error also clears it. EGL_SUCCESS gives no reason for the failure, so the
// caller's fallback takes its place.
CGLError lastError(CGLError fallback) {
    const EGLint e = eglGetError();
    return e == EGL_SUCCESS ? fallback : e;
}

EGLContext createEgl(EGLDisplay dpy, EGLConfig config, int profile, EGLContext share) {
    // The bound API is per-thread state and starts as OpenGL ES, so it is bound before each
    // creation, whichever thread calls.
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE)
        return EGL_NO_CONTEXT;
    // The core branch fills six entries and the other two; with the terminator that is at most
    // seven of the sixteen.
    EGLint attributes[16];
    int n = 0;
    if (profile == kCGLOGLPVersion_GL4_Core || profile == kCGLOGLPVersion_3_2_Core) {
        attributes[n++] = EGL_CONTEXT_MAJOR_VERSION;
        attributes[n++] = profile == kCGLOGLPVersion_GL4_Core ? 4 : 3;
        attributes[n++] = EGL_CONTEXT_MINOR_VERSION;
        attributes[n++] = profile == kCGLOGLPVersion_GL4_Core ? 5 : 2;
        attributes[n++] = EGL_CONTEXT_OPENGL_PROFILE_MASK;
        attributes[n++] = EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT;
    } else {
        attributes[n++] = EGL_CONTEXT_OPENGL_PROFILE_MASK;
        attributes[n++] = EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT;
    }
    attributes[n] = EGL_NONE;
    return eglCreateContext(dpy, config, share, attributes);
}

} // namespace

extern "C" {

// Returns kCGLNoError with a null format and zero screens when nothing fits, so callers must check
// the format as well as the error.
CGLError CGLChoosePixelFormat(const CGLPixelFormatAttribute *attributes, CGLPixelFormatObj *format, int *screens) {
    if (format == nullptr || screens == nullptr)
        return kCGLBadAttribute;
    *format = nullptr;
    *screens = 0;
    int profile = kCGLOGLPVersion_Legacy;
    int width = 0, height = 0;
    for (const CGLPixelFormatAttribute *a = attributes; a != nullptr && *a != 0; ++a) {
        switch (*a) {
        case kCGLPFADrawableWidth:
            // Steps onto the value, so that it is not read as an attribute and a value of 0 does
            // not end the list.
            width = *++a;
            break;
        case kCGLPFADrawableHeight:
            height = *++a;
            break;
        case kCGLPFAColorSize:
        case kCGLPFAAlphaSize:
            ++a; // colour depth is a matter of the framebuffer objects drawn into
            break;
        case kCGLPFAOpenGLProfile:
            profile = *++a;
            break;
        default:
            break;
        }
    }
    Display &d = display();
    if (d.display == EGL_NO_DISPLAY)
        return d.error;
    const bool drawable = width > 0 && height > 0;
    // A surface type of 0 accepts every config. Leaving the attribute out would mean EGL's
    // default, which asks for window support.
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, drawable ? EGL_PBUFFER_BIT : 0,
                             EGL_NONE};
    EGLConfig configs[64];
    EGLint count = 0;
    if (eglChooseConfig(d.display, wanted, configs, 64, &count) != EGL_TRUE)
        return lastError(kCGLBadPixelFormat);
    // A drawable holds 8-bit RGBA pixels, so that reads of it match the objects drawn into it.
    EGLConfig config = count > 0 ? configs[0] : nullptr;
    // Without an 8-bit match among the configs returned, the first one stays chosen.
    for (EGLint i = 0; drawable && i < count; ++i) {
        EGLint red = 0, alpha = 0;
        eglGetConfigAttrib(d.display, configs[i], EGL_RED_SIZE, &red);
        eglGetConfigAttrib(d.display, configs[i], EGL_ALPHA_SIZE, &alpha);
        if (red == 8 && alpha == 8) {
            config = configs[i];
            break;
        }
    }
    if (count < 1) {
        // A pbuffer needs a real config, so only a format without a drawable can go on without
        // one.
        if (!d.noConfigContexts || drawable)
            return kCGLNoError; // no format
        config = nullptr;       // EGL_NO_CONFIG_KHR
    }
    // A format stands for a context that can be made: try one of the profile asked for.
    EGLContext trial = createEgl(d.display, config, profile, EGL_NO_CONTEXT);
    if (trial == EGL_NO_CONTEXT) {
        // Clears the error of the failed trial, so that a later call does not report it as its
        // own.
        eglGetError();
        return kCGLNoError; // no format for this profile
    }
    eglDestroyContext(d.display, trial);
    auto f = std::make_unique<CGLPrivatePixelFormat>();
    f->config = config;
    f->profile = profile;
    // The size is stored only when both sides are positive, so context creation can test the width
    // alone.
    if (drawable) {
        f->width = width;
        f->height = height;
    }
    *format = f.release();
    *screens = 1;
    return kCGLNoError;
}

CGLError CGLDestroyPixelFormat(CGLPixelFormatObj format) {
    std::unique_ptr<CGLPrivatePixelFormat>(format).reset();
    return kCGLNoError;
}

CGLError CGLCreateContext(CGLPixelFormatObj format, CGLContextObj share, CGLContextObj *context) {
    if (context == nullptr)
        return kCGLBadAttribute;
    *context = nullptr;
    if (format == nullptr)
        return kCGLBadPixelFormat;
    Display &d = display();
    if (d.display == EGL_NO_DISPLAY)
        return d.error;
    EGLContext egl = createEgl(d.display, format->config, format->profile, share ? share->egl : EGL_NO_CONTEXT);
    if (egl == EGL_NO_CONTEXT)
        return lastError(kCGLBadContext);
    auto c = std::make_unique<CGLPrivateContext>();
    c->egl = egl;
    if (format->width > 0) {
        const EGLint size[] = {EGL_WIDTH, format->width, EGL_HEIGHT, format->height, EGL_NONE};
        c->drawable = eglCreatePbufferSurface(d.display, format->config, size);
        if (c->drawable == EGL_NO_SURFACE) {
            // Read before the context is destroyed, since that call would replace the error.
            const CGLError error = lastError(kCGLBadPixelFormat);
            eglDestroyContext(d.display, egl);
            return error;
        }
    }
    *context = c.release();
    return kCGLNoError;
}

CGLError CGLDestroyContext(CGLContextObj context) {
    if (context == nullptr)
        return kCGLBadContext;
    Display &d = display();
    // EGL puts off destroying a context that is still current, and the thread's record would point
    // at freed memory, so both are released first.
    if (current == context) {
        eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        current = nullptr;
    }
    const EGLBoolean ok = eglDestroyContext(d.display, context->egl);
    if (context->drawable != EGL_NO_SURFACE)
        eglDestroySurface(d.display, context->drawable);
    std::unique_ptr<CGLPrivateContext>(context).reset();
    return ok == EGL_TRUE ? kCGLNoError : lastError(kCGLBadContext);
}

CGLError CGLSetCurrentContext(CGLContextObj context) {
    if (context == current)
        return kCGLNoError;
    Display &d = display();
    // With no display nothing can be current, so clearing the context succeeds.
    if (d.display == EGL_NO_DISPLAY)
        return context == nullptr ? kCGLNoError : d.error;
    const EGLSurface surface = context != nullptr ? context->drawable : EGL_NO_SURFACE;
    if (eglMakeCurrent(d.display, surface, surface, context ? context->egl : EGL_NO_CONTEXT) != EGL_TRUE)
        return lastError(kCGLBadContext);
    // Recorded only after EGL has switched; on failure the previous context stays current and the
    // record still matches it.
    current = context;
    return kCGLNoError;
}

CGLContextObj CGLGetCurrentContext(void) {
    return current;
}

CGLError CGLGetVirtualScreen(CGLContextObj context, int *screen) {
    if (context == nullptr || screen == nullptr)
        return kCGLBadContext;
    *screen = 0;
    return kCGLNoError;
}

const char *CGLErrorString(CGLError error) {
    switch (error) {
    case kCGLNoError:
    // EGL_SUCCESS is not zero and differs from kCGLNoError, so each needs its own label.
    case EGL_SUCCESS:
        return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED:
        return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS:
        return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
        return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE:
        return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG:
        return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
        return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE:
        return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY:
        return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
        return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP:
        return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW:
        return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER:
        return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE:
        return "EGL_BAD_SURFACE";
    case EGL_CONTEXT_LOST:
        return "EGL_CONTEXT_LOST";
    default:
        return "unknown EGL error";
    }
}
}
