#pragma once

#include <cstddef>
#include <memory>

#include "effect/DeflickerParameters.h"
#include "effect/Parameters.h"
#include "graph/FilterBase.h"
#include "graph/HostFrameList.h"
#include "graph/HostInterfaces.h"

namespace Vek::Effect {

using NodePtr = Vek::IP::FilterBase::Ptr;

// What the render of one frame hands the graph builder.
struct FrameRenderContext {
    float scaleX = 1.0f; // render scale of the current render
    float scaleY = 1.0f;
    NodePtr source; // leaf over the current input frame
    const Vek::IP::HostLayerBase *input = nullptr;
    // The neighbour frames by frame-list position: through the frame list when frames are
    // fetched on demand, else the array fetched before the render (frameCount entries,
    // possibly null).
    Vek::IP::HostFrameList *frameList = nullptr;
    const Vek::IP::HostLayerBase *const *frames = nullptr;
    std::size_t frameCount = 0;
    // Whether a host frame can be read: a texture, or a bitmap with pixel data.
    bool (*frameUsable)(const Vek::IP::HostLayerBase *) = nullptr;

    const Vek::IP::HostLayerBase *frameAt(std::size_t position) const;
};

// The filter nodes the builder makes. The default set makes the real filters; a test can
// put a recording set in its place to see the graph's shape.
class DeflickerNodes {
public:
    virtual ~DeflickerNodes();
    virtual NodePtr temporalAdd(const NodePtr &in0, float w);
    virtual NodePtr temporalAdd(const NodePtr &in0, const NodePtr &in1, float w);
    virtual NodePtr temporalAdd(const NodePtr &in0, const NodePtr &in1, const NodePtr &mask, bool mult, float w);
    virtual NodePtr temporalSubtract(const NodePtr &in0, const NodePtr &in1);
    virtual NodePtr temporalUnmult(const NodePtr &in0, const NodePtr &in1);
    virtual NodePtr addHighPass(const NodePtr &in0, const NodePtr &in1, const NodePtr &in2, float threshold,
                                bool unmultiply);
    virtual NodePtr gaussianBlur(const NodePtr &input, float sigma);
    virtual NodePtr clear();
    virtual NodePtr solid(float r, float g, float b);
    virtual NodePtr copyAlpha(const NodePtr &colour, const NodePtr &alpha);
    virtual NodePtr detectMotion(const NodePtr &a, const NodePtr &b, bool multAdd, float limit, float w);
    virtual NodePtr affineSimilarity(const NodePtr &a, const NodePtr &b, float sigmaX, float sigmaY, float similarity);
    virtual NodePtr opticalFlow(const NodePtr &reference, const NodePtr &second, int preset, int finestScaleOffset);
    virtual NodePtr warp(const NodePtr &image, const NodePtr &flow);

    static DeflickerNodes &filters();
};

// Temporal weight of the frame at offset o for a time radius R (not renormalised: the
// temporal filters carry the weight sum in alpha).
float temporalWeight(int offset, int radius);

// The deflicker graph of one frame; its root.
NodePtr buildDeflickerGraph(FrameRenderContext &context, Vek::IP::Host &host, const DeflickerSettings &settings,
                            DeflickerNodes &nodes = DeflickerNodes::filters());
// The same with the settings decoded from a store.
NodePtr buildDeflickerGraph(FrameRenderContext &context, Vek::IP::Host &host, Host::Param::Parameters &parameters,
                            DeflickerNodes &nodes = DeflickerNodes::filters());

// The leaf of the neighbour at offset o (offset 0: the source).
NodePtr hostFrameNode(FrameRenderContext &context, Vek::IP::Host &host, int offset, int radius);
NodePtr alignFrame(DeflickerNodes &nodes, const NodePtr &reference, const NodePtr &neighbour, int presetIndex,
                   int finestScaleOffset);
NodePtr buildMotionMask(DeflickerNodes &nodes, const NodePtr &a, const NodePtr &b, MaskMode mode, float sigmaX,
                        float sigmaY, float similarity);
NodePtr makeBlur(DeflickerNodes &nodes, const NodePtr &input, float sigma);
// The blur of the final correction applied to the source (the source itself for sigma 0).
NodePtr sourceBlurNode(const NodePtr &source, const DeflickerSettings &settings, float scaleX,
                       DeflickerNodes &nodes = DeflickerNodes::filters());

} // namespace Vek::Effect
