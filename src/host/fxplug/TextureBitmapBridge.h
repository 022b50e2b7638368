#pragma once

#include <memory>

#include "host/fxplug/Layer.h"

namespace Vek::Host::FxPlug {

class Host;

// Renders a texture output on the CPU: bitmaps in place of the input and output textures,
// the output drawn back into the host's OpenGL context (current on the render thread) when
// the bridge is destroyed.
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
