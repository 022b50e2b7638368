#pragma once

// Pixels between host textures and bitmaps, in the OpenGL context current on the render
// thread (the host's).

#include <cstdint>

#include "fxplug/Images.h"

namespace Vek::Host::FxPlug {

// How OpenGL packs a bitmap of a pixel layout and depth: format and type of the transfer,
// and whether the channels must be turned from R, G, B, A into A, R, G, B in memory
// afterwards (float A, R, G, B has no OpenGL packing of its own).
struct PixelPacking {
    unsigned format = 0;
    unsigned type = 0;
    bool rotate = false;
};
PixelPacking pixelPacking(std::uint32_t layout, std::uint32_t depth);

// Texture coordinates of an image: left, right, bottom, top.
struct TextureCoords {
    double left = 0, right = 0, bottom = 0, top = 0;
};
TextureCoords textureCoords(const Fx::FxTexture &texture);

// `layout` is the pixel layout of the bitmap's memory, which sets the packing.
//
// Draws the texture as one quad at `at` in the current framebuffer and reads the bitmap's
// size from the framebuffer's corner into the bitmap. False when no context is current or
// OpenGL reports an error.
bool drawAndReadBack(Fx::FxTexture &texture, const TextureCoords &at, Fx::FxBitmap &bitmap, std::uint32_t layout);
// Reads the texture's pixels into the bitmap through a framebuffer of its own, leaving the
// current framebuffer untouched. False when no context is current or OpenGL reports an error.
bool readBack(const Fx::FxTexture &texture, Fx::FxBitmap &bitmap, std::uint32_t layout);
// Draws rows of the bitmap from `pixels` (its pixel at the data rectangle's corner), width
// by height, into the current framebuffer with the lower left corner at (x, y).
void drawBitmap(const Fx::FxBitmap &bitmap, std::uint32_t layout, const std::uint8_t *pixels, std::int32_t width,
                std::int32_t height, std::int32_t x, std::int32_t y);

} // namespace Vek::Host::FxPlug
