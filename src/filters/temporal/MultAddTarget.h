#pragma once

namespace Vek::IP {

// A node that can take over a masked temporal accumulation step: the motion-detection node
// named "detectMotion", which, once told, reads the frame and the running sum itself and
// does the multiply-add of TemporalAddFilter in its own kernel (renaming itself
// "TemporalMultAddDetectMotion"). TemporalAddFilter::absorbInput rewrites the graph onto it.
class MultAddTarget {
public:
    virtual ~MultAddTarget() = default;
    virtual void setMultAdd(bool on, float w) = 0;
};

} // namespace Vek::IP
