#pragma once

// A decoded frame as the host program hands it to the plug-in: RGBA, rows top-down, in one
// of the three working depths.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "LargePages.h"

namespace Vek::App {

enum class Depth { U8, U16, Float };

inline int bytesPerChannel(Depth d) {
    return d == Depth::U8 ? 1 : d == Depth::U16 ? 2 : 4;
}
inline int bitDepth(Depth d) {
    return 8 * bytesPerChannel(d);
}

struct Picture {
    int width = 0;
    int height = 0;
    Depth depth = Depth::U8;
    std::size_t rowBytes = 0;
    std::vector<std::uint8_t> pixels;
    // When the frame is shown, in seconds from the clip's first frame; negative when the
    // source has no times of its own (image sequences).
    double seconds = -1.0;
    // How long the frame is shown, in seconds; negative when the source does not say.
    double duration = -1.0;
    // The frame's number in an output image sequence's names; negative: the next one.
    std::int64_t number = -1;

    void allocate(int w, int h, Depth d) {
        width = w;
        height = h;
        depth = d;
        rowBytes = std::size_t(w) * 4 * std::size_t(bytesPerChannel(d));
        pixels.assign(rowBytes * std::size_t(h), 0);
    }
    // Sizes the picture for pixels that are all about to be written: memory it already has
    // keeps its bytes instead of being cleared again.
    void reshape(int w, int h, Depth d) {
        width = w;
        height = h;
        depth = d;
        rowBytes = std::size_t(w) * 4 * std::size_t(bytesPerChannel(d));
        const std::size_t size = rowBytes * std::size_t(h);
        if (pixels.capacity() < size) {
            std::vector<std::uint8_t> fresh;
            fresh.reserve(size);
            preferLargePages(fresh.data(), size);
            pixels.swap(fresh);
        }
        pixels.resize(size);
    }
    std::uint8_t *row(int y) { return pixels.data() + rowBytes * std::size_t(y); }
    const std::uint8_t *row(int y) const { return pixels.data() + rowBytes * std::size_t(y); }
};

// Bad input or output named by the user: the program reports the message on one line and
// exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace Vek::App
