#pragma once

// How much a clip flickers, from the rows' mean luminance over time. A slow pan changes a
// row's mean almost linearly from frame to frame, which a second difference in time
// cancels; exposure pulses and rolling bands do not.

#include <vector>

#include "Picture.h"

namespace Vek::App {

struct FlickerFigures {
    int frames = 0;
    double flicker = 0;       // root mean square of the rows' second time difference
    double meanDeviation = 0; // standard deviation of the frames' mean luminance
    double bandEnergy = 0;    // mean square of the second difference after removing each frame's mean
};

class FlickerMeasure {
public:
    void add(const Picture &picture);
    FlickerFigures figures() const;

private:
    std::vector<std::vector<double>> rows_; // per frame, the rows' mean luminance
};

} // namespace Vek::App
