#pragma once

#include <memory>

#include "host/fxplug/Layer.h"

namespace Vek::Host::FxPlug {

class Host;

// Renders a texture output on the CPU: bitmaps in place of the input and output textures,
// the output drawn back into the host's context when the render ends. Drawing needs the
// host's OpenGL context; on a platform without one the host object refuses to bridge, so
// a bridge never has copyBack set here.
struct TextureBitmapBridge {
    explicit TextureBitmapBridge(Host *host) : input(host), output(host) {}
    ~TextureBitmapBridge();
    TextureBitmapBridge(const TextureBitmapBridge &) = delete;
    TextureBitmapBridge &operator=(const TextureBitmapBridge &) = delete;

    Layer input;
    Layer output;
    double left = 0, right = 0, top = 0, bottom = 0;
    bool copyBack = false;
};

} // namespace Vek::Host::FxPlug
