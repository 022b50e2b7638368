#pragma once

// The options a video encoder is opened with: the host's own choices for it, then the user's
// --codec-option values, which win over every one of them.

#include <string>
#include <utility>
#include <vector>

struct AVCodec;
struct AVCodecContext;

namespace Vek::App {

// FFV1's grid of slices: 4 by 4, for frames at least kFfv1SlicedSide pixels across and down.
constexpr int kFfv1Slices = 16;
constexpr int kFfv1SlicedSide = 64;

// Whether a field order (AVFieldOrder) is an interlaced one, and of those, whether the top
// field comes first.
bool interlaced(int fieldOrder);
bool topFieldFirst(int fieldOrder);

// What the host's choices depend on beyond the encoder: the frame size, the interlaced field
// order (AVFieldOrder), and whether FFV1 is to choose its grid of slices itself (for frames
// whose planes are too large for the one asked for).
struct EncoderChoices {
    int width = 0;
    int height = 0;
    int fieldOrder = 0;
    bool ownSlices = false;
};

// Sets the host's choices on `ctx`: a quality for H.264 and HEVC, a bit rate for the other
// lossy encoders, FFV1's grid of slices, its level and a key frame in every frame, coding as
// interlaced for interlaced H.264, and x265 quiet but for errors. Then the user's `options`,
// each of which wins: the host's quality or bit rate is left out when the user chooses a
// rate control (a quality, a quantiser or a bit rate of their own), FFV1's grid and level
// when the user sets either, and the parameter lists that x264 and x265 take are the host's
// joined with the user's, the user's last. Throws UsageError for an option the encoder does
// not have, or a value it cannot take.
void setEncoderOptions(AVCodecContext &ctx, const AVCodec &codec, const EncoderChoices &choices,
                       const std::vector<std::pair<std::string, std::string>> &options);

} // namespace Vek::App
