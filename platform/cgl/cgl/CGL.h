#pragma once

// A small context layer over headless EGL (Mesa's surfaceless platform) with the calls the
// OpenGL driver needs: pixel formats, contexts that share objects, and a current context per
// thread. A pixel format is an EGL configuration together with the OpenGL profile asked for;
// contexts have no drawable of their own and render into framebuffer objects, unless their
// format asks for an offscreen drawable (a pixel buffer of EGL). Errors are EGL
// error codes; CGLErrorString answers their EGL names.

#include <cstdint>

extern "C" {

typedef struct CGLPrivateContext *CGLContextObj;
typedef struct CGLPrivatePixelFormat *CGLPixelFormatObj;
typedef int CGLError;

enum : CGLError {
    kCGLNoError = 0,
    kCGLBadAttribute = 0x3004,   // EGL_BAD_ATTRIBUTE
    kCGLBadContext = 0x3006,     // EGL_BAD_CONTEXT
    kCGLBadPixelFormat = 0x3005, // EGL_BAD_CONFIG
};

// Pixel-format attributes. A list is a run of these, those marked "value" followed by one
// value, ended by 0.
typedef int CGLPixelFormatAttribute;
enum : CGLPixelFormatAttribute {
    kCGLPFAColorSize = 1,             // value: bits of colour, all channels together
    kCGLPFAAlphaSize = 2,             // value: bits of alpha
    kCGLPFAColorFloat = 3,            // float colour channels
    kCGLPFAWindow = 4,                // a format a window could use (ignored: no drawables here)
    kCGLPFAAccelerated = 5,           // ignored
    kCGLPFANoRecovery = 6,            // ignored
    kCGLPFAMinimumPolicy = 7,         // ignored
    kCGLPFAAllowOfflineRenderers = 8, // ignored
    kCGLPFAOpenGLProfile = 9,         // value: one of the profiles below
    // value: width, height of an offscreen drawable that every context of the format
    // carries as its default framebuffer (contexts without one render only into objects)
    kCGLPFADrawableWidth = 10,
    kCGLPFADrawableHeight = 11,
};

// Profiles. Without a profile attribute a context is of the compatibility profile.
enum : int {
    kCGLOGLPVersion_Legacy = 1,
    kCGLOGLPVersion_3_2_Core = 2,
    kCGLOGLPVersion_GL4_Core = 3,
};

// Chooses a format; *format is null and *screens 0 when no context of that profile can be made.
CGLError CGLChoosePixelFormat(const CGLPixelFormatAttribute *attributes, CGLPixelFormatObj *format, int *screens);
CGLError CGLDestroyPixelFormat(CGLPixelFormatObj format);
// A new context of the format; it shares its objects with share when given.
CGLError CGLCreateContext(CGLPixelFormatObj format, CGLContextObj share, CGLContextObj *context);
// Leaves the calling thread without a current context first when it is this one.
CGLError CGLDestroyContext(CGLContextObj context);
// Makes the context (or none) current on the calling thread.
CGLError CGLSetCurrentContext(CGLContextObj context);
CGLContextObj CGLGetCurrentContext(void);
// Every context is on screen 0: there is one renderer.
CGLError CGLGetVirtualScreen(CGLContextObj context, int *screen);
const char *CGLErrorString(CGLError error);
}
