/*
 * Turns one frame's inputs and settings into a graph of filter nodes and returns its root. The
 * main builder walks the neighbours around the current frame, makes a leaf for each usable one,
 * optionally warps it onto the current frame, and gathers them into a Gaussian-weighted sum,
 * optionally through motion masks. The sum is then recombined with the source, directly or as a
 * blurred difference. Filters are made through DeflickerNodes, while host frame leaves are made
 * directly. Building may already fetch host frames, to learn which neighbours can be used.
 */
#include "effect/DeflickerGraph.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/FormatTraits.h"
#include "core/PixelFormat.h"
#include "effect/DeflickerParameters.h"
#include "filters/motion/AffineSimilarityFilter.h"
#include "filters/motion/DISFilter.h"
#include "filters/motion/DISParams.h"
#include "filters/motion/DetectMotionFilter.h"
#include "filters/motion/WarpFilter.h"
#include "filters/spatial/ClearFilter.h"
#include "filters/spatial/CopyAlphaFilter.h"
#include "filters/spatial/GaussianBlurFilter.h"
#include "filters/spatial/RampFilter.h"
#include "filters/temporal/AddHighPassFilter.h"
#include "filters/temporal/TemporalAddFilter.h"
#include "filters/temporal/TemporalSubtractFilter.h"
#include "filters/temporal/TemporalUnmultFilter.h"
#include "gpu/GpuTypes.h"
#include "graph/FilterHostLayer.h"
#include "graph/FilterLayer.h"
#include "graph/Layer.h"
#include "graph/LayerFormat.h"

namespace Vek::Effect {

using Host::Param::Parameters;
using Vek::IP::FilterBase;

// The frame list wins when both sources are set. A position past the end, or a context with
// neither source, gives null, so callers must test the result.
const Vek::IP::HostLayerBase *FrameRenderContext::frameAt(std::size_t position) const {
    if (position >= frameCount)
        return nullptr;
    if (frameList)
        return frameList->frame(position);
    return frames ? frames[position] : nullptr;
}

DeflickerNodes::~DeflickerNodes() = default;

DeflickerNodes &DeflickerNodes::filters() {
    // Built once, on first use, and shared by every build that names no set of its own. The class
    // has no data members, so sharing carries no state between renders.
    static DeflickerNodes nodes;
    return nodes;
}

// The one-input form starts a sum, the two-input form extends it, and the form with a mask extends
// it under that mask.
NodePtr DeflickerNodes::temporalAdd(const NodePtr &in0, float w) {
    return std::make_shared<Vek::IP::TemporalAddFilter>(in0, w);
}
NodePtr DeflickerNodes::temporalAdd(const NodePtr &in0, const NodePtr &in1, float w) {
    return std::make_shared<Vek::IP::TemporalAddFilter>(in0, in1, w);
}
NodePtr DeflickerNodes::temporalAdd(const NodePtr &in0, const NodePtr &in1, const NodePtr &mask, bool mult, float w) {
    return std::make_shared<Vek::IP::TemporalAddFilter>(in0, in1, mask, mult, w);
}
NodePtr DeflickerNodes::temporalSubtract(const NodePtr &in0, const NodePtr &in1) {
    return std::make_shared<Vek::IP::TemporalSubtractFilter>(in0, in1);
}
NodePtr DeflickerNodes::temporalUnmult(const NodePtr &in0, const NodePtr &in1) {
    return std::make_shared<Vek::IP::TemporalUnmultFilter>(in0, in1);
}
NodePtr DeflickerNodes::addHighPass(const NodePtr &in0, const NodePtr &in1, const NodePtr &in2, float threshold,
                                    bool unmultiply) {
    return std::make_shared<Vek::IP::AddHighPassFilter>(in0, in1, in2, threshold, unmultiply);
}
NodePtr DeflickerNodes::gaussianBlur(const NodePtr &input, float sigma) {
    return std::make_shared<Vek::IP::GaussianBlurFilter>(input, Vek::IP::GaussianParams(sigma, sigma, 0.0f), 0, 0);
}
NodePtr DeflickerNodes::clear() {
    return std::make_shared<Vek::IP::ClearFilter>();
}
NodePtr DeflickerNodes::solid(float r, float g, float b) {
    return std::make_shared<Vek::IP::SolidFilter>(r, g, b);
}
NodePtr DeflickerNodes::copyAlpha(const NodePtr &colour, const NodePtr &alpha) {
    return std::make_shared<Vek::IP::CopyAlphaFilter>(colour, alpha);
}
NodePtr DeflickerNodes::detectMotion(const NodePtr &in0, const NodePtr &in1, bool multAdd, float limit, float w) {
    return std::make_shared<Vek::IP::DetectMotionFilter>(in0, in1, multAdd, limit, w);
}
NodePtr DeflickerNodes::affineSimilarity(const NodePtr &a, const NodePtr &b, float sigmaX, float sigmaY,
                                         float similarity) {
    return std::make_shared<Vek::IP::AffineSimilarityFilter>(
        a, b, Vek::IP::AffineSimilarityParams(sigmaX, sigmaY, similarity), false);
}
NodePtr DeflickerNodes::opticalFlow(const NodePtr &reference, const NodePtr &second, int preset,
                                    int finestScaleOffset) {
    return std::make_shared<Vek::IP::DISFilter>(reference, second, Vek::IP::DISParams(preset, finestScaleOffset));
}
NodePtr DeflickerNodes::warp(const NodePtr &image, const NodePtr &flow) {
    return std::make_shared<Vek::IP::WarpFilter>(image, flow);
}

// A Gaussian density with sigma = radius / 3, so the outermost frame lies three sigmas out. For
// radius 3, offset 0 weighs about 0.399 and offset 3 about 0.0044. The radius must not be 0, which
// would divide by zero.
float temporalWeight(int offset, int radius) {
    const float sigmaT = float(radius) / 3.0f;
    const float norm = float(1.0 / (double(sigmaT) * 2.5066282746310002));
    const float twoSigmaT2 = (sigmaT + sigmaT) * sigmaT;
    const float o = float(offset);
    return std::exp(-(o * o) / twoSigmaT2) * norm;
}

NodePtr hostFrameNode(FrameRenderContext &context, Vek::IP::Host &host, int offset, int radius) {
    if (offset == 0)
        return context.source;
    // The current frame has no slot in the list, so positive offsets move down by one: with radius
    // 2, offsets -2, -1, 1, 2 are positions 0, 1, 2, 3. An offset below -radius wraps to a huge
    // unsigned value and is caught by the same range check.
    const std::size_t p = std::size_t(offset + radius - (offset > 0 ? 1 : 0));
    if (p >= context.frameCount)
        throw Vek::Exception("hostFrameNode", "frame position outside the frame list");
    if (!context.frameList)
        return std::make_shared<Vek::IP::FilterLayerWrapper>(host, context.frameAt(p));
    // A frame already at hand stands in for this one (bounds and format) until the leaf
    // fetches its own. The current frame comes first: it lives for the whole render, while
    // a neighbour's frame is released by its own leaf once that leaf's consumers are done,
    // which would leave this leaf describing itself by a freed layer. Only frames fetched
    // while judging availability are looked at, so building fetches nothing more.
    const Vek::IP::HostLayerBase *standBy = context.input;
    for (std::size_t s = 0; s < context.frameCount && !standBy; ++s) {
        const Vek::IP::HostLayerBase *f = context.frameAt(s);
        if (f && context.frameUsable && context.frameUsable(f))
            standBy = f;
    }
    return std::make_shared<Vek::IP::FilterHostLayer>(host, *context.frameList, standBy, p);
}

// The flow is computed with the reference first, and the neighbour is then warped by it, so the
// result lines up with the reference.
NodePtr alignFrame(DeflickerNodes &nodes, const NodePtr &reference, const NodePtr &neighbour, int presetIndex,
                   int finestScaleOffset) {
    const NodePtr flow = nodes.opticalFlow(reference, neighbour, presetIndex, finestScaleOffset);
    return nodes.warp(neighbour, flow);
}

// Only the affine mode uses the sigmas and the similarity; motion detection runs with fixed
// values. Without a mode the mask is solid white.
NodePtr buildMotionMask(DeflickerNodes &nodes, const NodePtr &a, const NodePtr &b, MaskMode mode, float sigmaX,
                        float sigmaY, float similarity) {
    switch (mode) {
    case MaskMode::DetectMotion:
        return nodes.detectMotion(a, b, false, 0.2f, 1.0f);
    case MaskMode::AffineSimilarity:
        return nodes.affineSimilarity(a, b, sigmaX, sigmaY, similarity);
    case MaskMode::None:
        break;
    }
    return nodes.solid(1.0f, 1.0f, 1.0f);
}

// A sigma of 0 or less adds no node: the input itself comes back.
NodePtr makeBlur(DeflickerNodes &nodes, const NodePtr &input, float sigma) {
    return sigma > 0.0f ? nodes.gaussianBlur(input, sigma) : input;
}

NodePtr sourceBlurNode(const NodePtr &source, const DeflickerSettings &settings, float scaleX, DeflickerNodes &nodes) {
    return makeBlur(nodes, source, settings.sensitivity * scaleX);
}

// Whether the frame behind a layer leaf is in memory with every alpha sample at white (a
// float alpha exactly 1). Such a frame already is what giving it an opaque alpha would make.
static bool frameIsOpaque(const NodePtr &node) {
    // Any doubt answers false: another node type, no pixel data, an unknown format or an empty
    // rectangle. That costs the caller one extra copy-alpha node but never treats a translucent
    // frame as opaque.
    const auto *leaf = dynamic_cast<const Vek::IP::FilterLayer *>(node.get());
    if (!leaf || !leaf->layer || !leaf->layer->data())
        return false;
    const Vek::IP::Layer &layer = *leaf->layer;
    const auto format = Vek::IP::selectFormat(layer);
    if (!format || !layer.dataRect().hasPixels())
        return false;
    const Vek::Kernels::FormatTraits &t = Vek::Kernels::kFormatTraits[int(*format)];
    const std::int64_t width = layer.width();
    const auto allWhite = [&](auto white) {
        using Sample = decltype(white);
        for (std::int64_t y = layer.dataRect().y0; y < layer.dataRect().y1; ++y) {
            // Points at the first alpha sample of the row; the inner loop then steps whole pixels.
            // For U8R1 alpha is at position 0 and a pixel takes 4 bytes, so bytes 0, 4, 8 are
            // read.
            const std::uint8_t *p = layer.pixelAddress(layer.dataRect().x0, y) + t.alphaPos * sizeof(Sample);
            bool row = true;
            for (std::int64_t x = 0; x < width; ++x) {
                Sample a;
                std::memcpy(&a, p + x * t.pixelBytes, sizeof a);
                // Gathers the row without branching; the early exit is taken between rows.
                row &= a == white;
            }
            if (!row)
                return false;
        }
        return true;
    };
    switch (t.kind) {
    case Vek::Kernels::SampleKind::U8:
        return allWhite(std::uint8_t(t.white));
    case Vek::Kernels::SampleKind::U16:
    case Vek::Kernels::SampleKind::S16:
        // Signed samples are compared by their bits. 16384 looks the same in both types, and a
        // negative sample reads as 32768 or more, so it cannot match.
        return allWhite(std::uint16_t(t.white));
    case Vek::Kernels::SampleKind::F32:
        return allWhite(1.0f);
    }
    return false;
}

NodePtr buildDeflickerGraph(FrameRenderContext &context, Vek::IP::Host &host, Parameters &parameters,
                            DeflickerNodes &nodes) {
    return buildDeflickerGraph(context, host, decodeSettings(parameters), nodes);
}

NodePtr buildDeflickerGraph(FrameRenderContext &context, Vek::IP::Host &host, const DeflickerSettings &settings,
                            DeflickerNodes &nodes) {
    // Radii are multiplied by the render scale so that a reduced render blurs the same share of
    // the picture: a sensitivity of 10 at scale 0.5 gives a sigma of 5.
    const float sx = context.scaleX, sy = context.scaleY;
    const float blurSigma = settings.sensitivity * sx;
    const float threshold = settings.threshold;
    const float maskSigmaX = settings.maskRadius * sx;
    const float maskSigmaY = settings.maskRadius * sy;
    const float maskSimilarity = settings.maskSimilarity;
    const bool showMotion = settings.render == kRenderShowMotion;
    const bool showMask = settings.render == kRenderShowMask;
    const MaskMode maskMode = settings.mask;
    // Below quarter scale motion compensation is dropped, except when the motion view itself is
    // asked for.
    const bool align = (showMotion || settings.motionCompensation) && (sx >= 0.25f || showMotion);
    const int finestScaleOffset = settings.fastMotion ? 4 : 1;
    const bool masked = settings.maskRadius > 0.0f && maskMode != MaskMode::None;
    // The diagnostic modes' frame list holds only the frames at -1 and +1.
    const int radius = frameRadius(settings);
    // Without neighbours there is nothing to average. This also keeps radius 0 away from
    // temporalWeight.
    if (radius < 1)
        return context.source;
    const NodePtr &source = context.source;

    // Each side runs from its farthest frame to its nearest, and the current frame comes last:
    // radius 2 gives -2, -1, 2, 1, 0. The loop relies on this order, both to find where a side's
    // frames begin and to compare each frame with the sum of those before it.
    std::vector<int> offsets;
    for (int o = -radius; o <= -1; ++o)
        offsets.push_back(o);
    for (int o = radius; o >= 1; --o)
        offsets.push_back(o);
    offsets.push_back(0);

    NodePtr acc, negSum;
    bool confirmed = false;
    for (const int o : offsets) {
        // The first future offset. Availability must be established afresh, since usable past
        // frames say nothing about future ones.
        if (o == radius) {
            confirmed = false;
            // The past side's sum is finished whether or not its nearest frame was usable.
            if (masked) {
                // The future side and the current frame now build a sum of their own, joined with
                // this one after the loop. It stays null if no past frame was usable.
                negSum = acc;
                acc.reset();
            }
        }
        NodePtr node;
        if (o != 0) {
            const std::size_t p = std::size_t(o + radius - (o > 0 ? 1 : 0));
            if (p >= context.frameCount)
                continue;
            // Fetches one frame at a time, from the far end inwards, until the side has a usable
            // one. After that, nearer frames are left to their leaves.
            if (!confirmed && context.frameList) {
                [[maybe_unused]] Vek::IP::GpuContextUnlock unlocked;
                context.frameList->fetch(p);
            }
            // Frames at hand are checked; a frame the host could not deliver is skipped.
            // Nearer frames of a confirmed side that are not fetched yet are taken as they
            // come: their leaves fetch them when rendered.
            const Vek::IP::HostLayerBase *frame = context.frameAt(p);
            // False only for a frame of a confirmed side that the list does not hold yet; such a
            // frame is accepted unchecked.
            const bool known = !context.frameList || !confirmed || frame;
            if (known && !(frame && context.frameUsable && context.frameUsable(frame)))
                continue;
            confirmed = true;
            node = hostFrameNode(context, host, o, radius);
            if (align) {
                // The motion view ends with the first usable neighbour, warped onto the current
                // frame.
                node = alignFrame(nodes, source, node, 0, finestScaleOffset);
                if (showMotion)
                    return node;
            }
        } else {
            node = source;
        }
        // The mask view also ends at the first node that gets here. If no neighbour was usable,
        // that is the source compared with itself.
        if (showMask)
            return buildMotionMask(nodes, source, node, maskMode, maskSigmaX, maskSigmaY, maskSimilarity);

        const float w = temporalWeight(o, radius);
        if (!acc) {
            acc = nodes.temporalAdd(node, w);
        } else if (!masked) {
            acc = nodes.temporalAdd(node, acc, w);
        } else {
            // The sum carries its weights in alpha, so it is divided out to an average before the
            // frame is compared with it. The mask then governs how this frame joins the sum.
            const NodePtr avg = nodes.temporalUnmult(node, acc);
            const NodePtr m = buildMotionMask(nodes, node, avg, maskMode, maskSigmaX, maskSigmaY, maskSimilarity);
            acc = nodes.temporalAdd(node, acc, m, true, w);
        }
    }
    // Set only when masking is on and a past frame was usable; otherwise acc is already the whole
    // sum. The past side is judged against the current frame as one average, and its frames carry
    // their temporal weights already, hence the weight of 1.
    if (negSum) {
        const NodePtr avg0 = nodes.temporalUnmult(source, negSum);
        const NodePtr m0 = buildMotionMask(nodes, source, avg0, maskMode, maskSigmaX, maskSigmaY, maskSimilarity);
        acc = nodes.temporalAdd(acc, negSum, m0, false, 1.0f);
    }
    // Never null here: offset 0 is not skipped, so the current frame is always part of the sum.
    const NodePtr &sum = acc;

    // Without a blur no difference image is needed. At threshold 1 the plain average is the
    // result; otherwise the high-pass node gets the source and the sum directly.
    if (blurSigma == 0.0f) {
        if (threshold == 1.0f)
            return nodes.temporalUnmult(source, sum);
        return nodes.addHighPass(source, source, sum, threshold, true);
    }
    // The subtraction weighs the frame's colour by the sum's weight alone, as the
    // recombination divides it out again: the frame goes in with an opaque alpha, so a
    // frame that is not opaque is corrected by (average - frame), not by a share of it.
    const NodePtr opaqueSource =
        frameIsOpaque(source) ? source : nodes.copyAlpha(source, nodes.solid(1.0f, 1.0f, 1.0f));
    const NodePtr difference = nodes.temporalSubtract(opaqueSource, sum);
    const NodePtr blurred = makeBlur(nodes, difference, blurSigma);
    // The frame was already subtracted before the blur, so a clear image takes the second place,
    // which the source holds in the unblurred call.
    return nodes.addHighPass(source, nodes.clear(), blurred, threshold, true);
}

} // namespace Vek::Effect
