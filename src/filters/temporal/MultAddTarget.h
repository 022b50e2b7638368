#pragma once

namespace Vek::IP {

// A node that can take over a masked temporal accumulation step: the motion-detection node,
// which, once told, reads the frame and the running sum itself and does the multiply-add of
// TemporalAddFilter in its own kernel. TemporalAddFilter::absorbInput recognises it by this
// interface and rewrites the graph onto it.
class MultAddTarget {
public:
    virtual ~MultAddTarget() = default;
    virtual void setMultAdd(bool on, float w) = 0;
    // Whether the node already does a multiply-add (then it reads no mask to take over).
    virtual bool multAddOn() const = 0;
};

} // namespace Vek::IP
