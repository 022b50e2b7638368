#pragma once

// Clips whose every sample is known: each differs by position and frame, alpha too, so a
// frame read back in the wrong place, order or depth shows.

#include <cstdint>
#include <string>

#include "MediaWriter.h"
#include "Picture.h"

namespace Vek::App::Test {

// Frame `frame` of the pattern, `w` x `h` at depth `d`.
inline Picture pattern(int w, int h, Depth d, int frame) {
    Picture p;
    p.allocate(w, h, d);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const unsigned v = unsigned(x * 37 + y * 11 + c * 53 + frame * 7);
                if (d == Depth::U8)
                    p.row(y)[4 * x + c] = std::uint8_t(v);
                else if (d == Depth::U16)
                    reinterpret_cast<std::uint16_t *>(p.row(y))[4 * x + c] = std::uint16_t(v * 257 + 3);
                else
                    reinterpret_cast<float *>(p.row(y))[4 * x + c] = float((v * 257 + 3) % 65536) / 65535.0f;
            }
    return p;
}

// The pattern's first `frames` frames written to `path` at 25 frames a second.
inline void writeClip(const std::string &path, int frames, int w, int h, Depth d) {
    auto writer = MediaWriter::create(OutputSpec{path, w, h, d, Rational{25, 1}, {}});
    for (int f = 0; f < frames; ++f)
        writer->write(pattern(w, h, d, f));
    writer->commit();
}

} // namespace Vek::App::Test
