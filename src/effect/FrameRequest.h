#pragma once

#include <cstdint>

#include "core/Rect.h"

namespace Vek::Host {

// One entry of the effect's list of needed frames or of its list of input regions.
struct FrameRequest {
    std::uint64_t input = 0;          // which input of the effect; 0 is its own input
    Vek::IP::Rect region{0, 0, 0, 0}; // end-exclusive; all zero in a frame list
    double offset = 0.0;              // time offset from the current frame, in frames
};

} // namespace Vek::Host
