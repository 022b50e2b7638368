#include "host/fxplug/TextureBitmapBridge.h"

#include <algorithm>

#include "host/fxplug/TextureTransfer.h"

namespace Vek::Host::FxPlug {

TextureBitmapBridge::~TextureBitmapBridge() {
    if (!copyBack || !output.image || output.image->imageType() != Fx::kFxImageType_Bitmap)
        return;
    // The rendered bitmap goes back into the host's output texture, drawn into the
    // framebuffer the host renders into; the layers free their bitmaps as members.
    const auto &bitmap = *static_cast<const Fx::FxBitmap *>(output.image);
    const Vek::IP::Rect &r = output.dataRect;
    const std::uint8_t *pixels = output.imageData();
    if (pixels)
        pixels += (std::int64_t(r.y0) - output.imageY) * output.rowBytes() +
                  (std::int64_t(r.x0) - output.imageX) * output.bytesPerChannel() * 4;
    drawBitmap(bitmap, bitmap.imageInfo().pixelLayout, pixels, r.x1 - r.x0, r.y1 - r.y0, std::int32_t(left),
               std::int32_t(std::min(bottom, top)));
}

} // namespace Vek::Host::FxPlug
