/*
 * Moves pixels between OpenGL textures and CPU bitmaps by way of a framebuffer. Both read paths
 * end in readInto, one after drawing the texture as a quad in the current framebuffer, the other
 * after attaching it to a temporary one; drawBitmap goes the opposite way. pixelPacking picks the
 * transfer format for all of them, and rotateRows covers float A, R, G, B, after a read and before
 * a draw. The three transfers give up early when no context is current.
 */
#include "host/fxplug/TextureTransfer.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>
#include <vector>

#include "cgl/CGL.h"

namespace Vek::Host::FxPlug {

namespace {

// Turns every float pixel of the rows between R, G, B, A and A, R, G, B in memory.
void rotateRows(std::uint8_t *pixels, std::size_t rowBytes, std::int32_t width, std::int32_t height, bool toArgb) {
    // The move is a rotation by one channel: toArgb makes (0.1, 0.2, 0.3, 1) into (1, 0.1, 0.2,
    // 0.3), and the other direction undoes it. Padding between the last pixel and rowBytes is left
    // alone.
    for (std::int32_t y = 0; y < height; ++y) {
        auto *p = reinterpret_cast<float *>(pixels + std::size_t(y) * rowBytes);
        for (std::int32_t x = 0; x < width; ++x, p += 4) {
            float v[4];
            std::memcpy(v, p, sizeof v);
            const float w[4] = {v[3], v[0], v[1], v[2]}, u[4] = {v[1], v[2], v[3], v[0]};
            std::memcpy(p, toArgb ? w : u, sizeof v);
        }
    }
}

bool readInto(Fx::FxBitmap &bitmap, std::uint32_t layout) {
    const PixelPacking packing = pixelPacking(layout, bitmap.depth());
    const std::size_t pixelBytes = std::size_t(bitmap.bytes()) * 4;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    // Row length counts pixels, not bytes: rows of 7744 bytes with 4-byte pixels give 1936, so a
    // 1920-pixel image skips 16 pixels of padding per row.
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(bitmap.rowBytes() / pixelBytes));
    glReadPixels(0, 0, GLsizei(bitmap.width()), GLsizei(bitmap.height()), packing.format, packing.type,
                 bitmap.dataPtr());
    glFinish();
    if (packing.rotate)
        rotateRows(bitmap.dataPtr(), bitmap.rowBytes(), std::int32_t(bitmap.width()), std::int32_t(bitmap.height()),
                   true);
    return true;
}

} // namespace

PixelPacking pixelPacking(std::uint32_t layout, std::uint32_t depth) {
    if (depth == 32)
        return {GL_RGBA, GL_FLOAT, layout == Fx::kFxPixelLayout_ARGB};
    if (depth == 16)
        return {GL_RGBA, GL_UNSIGNED_SHORT, false};
    // On a little-endian machine B, G, R, A packed into 8-8-8-8 words lie in memory as A, R, G, B.
    if (layout == Fx::kFxPixelLayout_ARGB)
        return {GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, false};
    return {GL_RGBA, GL_UNSIGNED_BYTE, false};
}

TextureCoords textureCoords(const Fx::FxTexture &texture) {
    TextureCoords c;
    texture.getTextureCoords(&c.left, &c.right, &c.bottom, &c.top);
    return c;
}

bool drawAndReadBack(Fx::FxTexture &texture, const TextureCoords &at, Fx::FxBitmap &bitmap, std::uint32_t layout) {
    if (!CGLGetCurrentContext() || !bitmap.dataPtr())
        return false;
    // Errors left by earlier code are drained first, so that the final check does not blame this
    // call for them.
    while (glGetError() != GL_NO_ERROR) {
    }
    const TextureCoords from = textureCoords(texture);
    glPushAttrib(GL_CURRENT_BIT);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    texture.bind();
    texture.enable();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // White leaves texel values unscaled where the texture environment multiplies by the current
    // colour.
    glColor4f(1, 1, 1, 1);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_FRAGMENT_PROGRAM_ARB);
    // A context without the old program switches refuses them; that is no failure.
    while (glGetError() != GL_NO_ERROR) {
    }
    glBegin(GL_QUADS);
    glTexCoord2f(float(from.left), float(from.bottom));
    glVertex2f(float(at.left), float(at.bottom));
    glTexCoord2f(float(from.right), float(from.bottom));
    glVertex2f(float(at.right), float(at.bottom));
    glTexCoord2f(float(from.right), float(from.top));
    glVertex2f(float(at.right), float(at.top));
    glTexCoord2f(float(from.left), float(from.top));
    glVertex2f(float(at.left), float(at.top));
    glEnd();
    texture.disable();
    glBindTexture(texture.target(), 0);
    // Reading starts at framebuffer pixel (0, 0), so the quad has to cover that corner for the
    // texture to land in the bitmap.
    readInto(bitmap, layout);
    glPopClientAttrib();
    glPopAttrib();
    return glGetError() == GL_NO_ERROR;
}

bool readBack(const Fx::FxTexture &texture, Fx::FxBitmap &bitmap, std::uint32_t layout) {
    if (!CGLGetCurrentContext() || !bitmap.dataPtr())
        return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint read = 0;
    // Only the read binding is saved and replaced, so the draw framebuffer stays bound throughout.
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture.target(), texture.textureId(), 0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    bool ok = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (ok) {
        glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
        readInto(bitmap, layout);
        glPopClientAttrib();
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read));
    glDeleteFramebuffers(1, &framebuffer);
    // glGetError comes first so that a pending error is consumed even when the framebuffer was
    // incomplete.
    return glGetError() == GL_NO_ERROR && ok;
}

void drawBitmap(const Fx::FxBitmap &bitmap, std::uint32_t layout, const std::uint8_t *pixels, std::int32_t width,
                std::int32_t height, std::int32_t x, std::int32_t y) {
    if (!CGLGetCurrentContext() || width <= 0 || height <= 0)
        return;
    const PixelPacking packing = pixelPacking(layout, bitmap.depth());
    const std::size_t pixelBytes = std::size_t(bitmap.bytes()) * 4;
    std::vector<std::uint8_t> turned;
    std::size_t rowBytes = bitmap.rowBytes();
    // The source is const, so the turn to R, G, B, A happens in a tightly packed copy, whose row
    // size then replaces the bitmap's.
    if (packing.rotate && pixels) {
        turned.resize(std::size_t(width) * pixelBytes * std::size_t(height));
        for (std::int32_t r = 0; r < height; ++r)
            std::memcpy(turned.data() + std::size_t(r) * width * pixelBytes, pixels + std::size_t(r) * rowBytes,
                        std::size_t(width) * pixelBytes);
        rowBytes = std::size_t(width) * pixelBytes;
        rotateRows(turned.data(), rowBytes, width, height, false);
        pixels = turned.data();
    }
    glPushAttrib(GL_CURRENT_BIT);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(rowBytes / pixelBytes));
    // The position passes through the current matrices; a point outside the view volume makes it
    // invalid, and then nothing is drawn.
    glRasterPos2i(x, y);
    glDrawPixels(width, height, packing.format, packing.type, pixels);
    glFlush();
    glPopClientAttrib();
    glPopAttrib();
}

} // namespace Vek::Host::FxPlug
