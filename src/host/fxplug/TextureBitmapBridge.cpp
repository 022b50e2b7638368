#include "host/fxplug/TextureBitmapBridge.h"

namespace Vek::Host::FxPlug {

TextureBitmapBridge::~TextureBitmapBridge() {
    // The copy-back draws the output bitmap into the host's OpenGL context; the host
    // object only sets copyBack where such a context exists, which is not on this
    // platform. The layers free their bitmaps as members.
}

} // namespace Vek::Host::FxPlug
