/*
 * Compares two frames through local moments and turns the result into a weight image with an
 * exponential stage. The composite node starts with the two frames as inputs; expand swaps them
 * for a sub-graph that high-passes both frames, correlates them with themselves and each other,
 * and blurs the three results. The composite then runs the inherited exponential processBand on
 * either those three moments or one already combined and blurred layer. Expansion has to come
 * before rendering, because processBand rejects two inputs.
 */
#include "filters/motion/AffineSimilarityFilter.h"

#include <memory>

#include "core/Exception.h"
#include "core/ImageRef.h"
#include "core/PixelFormat.h"
#include "core/Progress.h"
#include "filters/motion/GuidedCorrelationFilter.h"
#include "filters/spatial/GaussianBlurFilter.h"
#include "graph/HostProgress.h"
#include "graph/LayerFormat.h"
#include "kernels/affine/AffineSimilarity.h"

namespace Vek::IP {

namespace {

// The local moments are four-channel float layers; anything else would be read past.
const Layer &requireFloatLayer(const Layer *layer, const char *where) {
    // Both tests are needed: 32 bits a channel alone would admit a one-channel layer of 4 bytes a
    // pixel, while four float channels take 4 x 4 = 16 bytes. A null layer throws too, so callers
    // can use the reference unchecked.
    if (!layer || layer->bitDepth() != 32 || layer->pixelBytes() != 16)
        throw Exception(where, "inputs must be four-channel float");
    return *layer;
}

// A layer without pixel data reaches the kernel as an empty ImageRef.
ImageRef refOf(const Layer &layer) {
    return layer.data() ? imageRefOf(layer) : ImageRef{};
}

} // namespace

// ---- Final stage -------------------------------------------------------------------------

AffineSimilarityFinalFilter::AffineSimilarityFinalFilter(const FilterBase::Ptr &p, const FilterBase::Ptr &q,
                                                         const FilterBase::Ptr &t) {
    // The order is fixed: processBand reads inputs 0, 1 and 2 as p, q and t.
    addInput(p);
    addInput(q);
    addInput(t);
}

AffineSimilarityFinalFilter::~AffineSimilarityFinalFilter() = default;

int AffineSimilarityFinalFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

bool AffineSimilarityFinalFilter::supportsInPlace(int input) {
    return input == 0;
}

bool AffineSimilarityFinalFilter::imagesAlways() {
    return false;
}

const char *AffineSimilarityFinalFilter::name() {
    return "affFilter";
}

void AffineSimilarityFinalFilter::processBand(const Rect &band, std::uintptr_t context) {
    if (!inputLayers || inputs.size() != 3)
        throw Exception("affFilter", "needs three inputs");
    const Layer &out = requireFloatLayer(outputLayer, "affFilter");
    const Layer &p = requireFloatLayer(inputLayers[0], "affFilter");
    const Layer &q = requireFloatLayer(inputLayers[1], "affFilter");
    const Layer &t = requireFloatLayer(inputLayers[2], "affFilter");
    Vek::Image::HostProgress progress(host, context);
    Kernels::affineSimilarityFinal(imageRefOf(out), refOf(p), refOf(q), refOf(t), band, progress);
}

// ---- Exponential stage -------------------------------------------------------------------

AffineSimilarityExpFilter::AffineSimilarityExpFilter(const FilterBase::Ptr &input, float s) : sigma(s) {
    addInput(input);
}

AffineSimilarityExpFilter::~AffineSimilarityExpFilter() = default;

bool AffineSimilarityExpFilter::equals(FilterBase &other) {
    if (!sameType(other))
        return false;
    auto *o = dynamic_cast<AffineSimilarityExpFilter *>(&other);
    // Sigma is compared exactly, and the inputs are not compared here.
    return o && o->sigma == sigma;
}

int AffineSimilarityExpFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

bool AffineSimilarityExpFilter::formatOk(const PixelFormat &) {
    return true;
}

bool AffineSimilarityExpFilter::supportsInPlace(int input) {
    return input == 0;
}

bool AffineSimilarityExpFilter::imagesAlways() {
    return false;
}

int AffineSimilarityExpFilter::imageAccess(int image) {
    // Inputs 0 and up are read as four floats, matching what processBand demands of them; a
    // negative index takes the layer's own format.
    return image >= 0 ? ImageAccess::Float4 : ImageAccess::LayerFormat;
}

void AffineSimilarityExpFilter::kernelArguments(std::vector<KernelArgument> &arguments) {
    const float x = scale();
    KernelArgument a;
    a.name = "sigma";
    a.type = ArgumentType::Float1;
    // The argument named sigma carries the exponent's factor, not the scale itself: a scale of 2
    // gives -1 / 4 = -0.25. The CPU kernels in processBand take the plain scale instead.
    a.values[0].f = -1.0f / (x * x);
    arguments.push_back(a);
}

const char *AffineSimilarityExpFilter::name() {
    // The name follows the current input count, so expanding a composite node to one input changes
    // it.
    return inputs.size() == 1 ? "affExp" : "affFilterExp";
}

void AffineSimilarityExpFilter::processBand(const Rect &band, std::uintptr_t context) {
    const auto format = selectFormat(*outputLayer);
    if (!format)
        return; // no instance for this depth: the band stays unwritten
    const bool single = inputs.size() == 1;
    if (!inputLayers || (!single && inputs.size() != 3))
        throw Exception(name(), "needs one or three inputs");
    const ImageRef out = imageRefOf(*outputLayer);
    Vek::Image::HostProgress progress(host, context);
    if (single) {
        const Layer &in = requireFloatLayer(inputLayers[0], name());
        Kernels::affineSimilarityExp(*format, out, refOf(in), band, progress, scale());
    } else {
        const Layer &p = requireFloatLayer(inputLayers[0], name());
        const Layer &q = requireFloatLayer(inputLayers[1], name());
        const Layer &t = requireFloatLayer(inputLayers[2], name());
        Kernels::affineSimilarityExp3(*format, out, refOf(p), refOf(q), refOf(t), band, progress, scale());
    }
}

// ---- Composite node ----------------------------------------------------------------------

AffineSimilarityFilter::AffineSimilarityFilter(const FilterBase::Ptr &a, const FilterBase::Ptr &b,
                                               const AffineSimilarityParams &p, bool noSource)
    : AffineSimilarityExpFilter(nullptr, p.sigma), params(p), noSourceNode(noSource) {
    // expand insists on exactly two inputs, so the null input handed to the base constructor must
    // not count as one.
    addInput(a);
    addInput(b);
    if (!noSourceNode)
        formatSource = a;
}

AffineSimilarityFilter::~AffineSimilarityFilter() = default;

// Two composite nodes compute the same only with the same window and final sigmas as well
// as the same scale.
bool AffineSimilarityFilter::equals(FilterBase &other) {
    if (!AffineSimilarityExpFilter::equals(other))
        return false;
    auto *o = dynamic_cast<AffineSimilarityFilter *>(&other);
    // An expanded node works as a plain exponential stage on its new inputs, so it may equal one
    // of the same sigma; before expansion it still holds frames and may not.
    if (!o)
        return expanded;
    return o->expanded == expanded && o->params == params && o->noSourceNode == noSourceNode;
}

void AffineSimilarityFilter::expand(Host &, const ContextPtr &, const PixelFormat *) {
    // The sub-graph is built from the two frames once; a second call would take the moments
    // for frames.
    if (expanded)
        return;
    if (inputs.size() != 2 || !inputs[0] || !inputs[1])
        throw Exception("affFilterExp", "needs two frames to expand");
    // Set only after the input check, so a call that throws leaves the node unexpanded.
    expanded = true;
    // These copies keep the frames reachable after detachInputs.
    const FilterBase::Ptr a = inputs[0], b = inputs[1];
    const GaussianParams gp(params.windowSigmaX, params.windowSigmaY, 0.0f);
    // Each high-pass node is shared by two correlations: its frame's own and the cross term.
    auto hpA = std::make_shared<GaussianHiPassFilter>(a, gp);
    auto hpB = std::make_shared<GaussianHiPassFilter>(b, gp);
    auto aa = std::make_shared<GuidedCorrelationFilter>(hpA, hpA);
    auto bb = std::make_shared<GuidedCorrelationFilter>(hpB, hpB);
    auto ab = std::make_shared<GuidedCorrelationFilter>(hpA, hpB);
    auto p = std::make_shared<GaussianBlurFilter>(aa, gp, 0, 0);
    auto q = std::make_shared<GaussianBlurFilter>(bb, gp, 0, 0);
    auto t = std::make_shared<GaussianBlurFilter>(ab, gp, 0, 0);
    // The frames must go before the new inputs are added. Left in place, two frames plus the
    // single blurred layer would make three inputs, which processBand would accept as p, q and t.
    detachInputs();
    // One positive final sigma is enough: 1.5 and 0 give a single blurred input, while 0 and 0
    // leave the three moments for the exponential stage to combine itself.
    if (params.finalSigmaX > 0.0f || params.finalSigmaY > 0.0f) {
        auto f = std::make_shared<AffineSimilarityFinalFilter>(p, q, t);
        auto h =
            std::make_shared<GaussianBlurFilter>(f, GaussianParams(params.finalSigmaX, params.finalSigmaY, 0.0f), 0, 0);
        addInput(h);
    } else {
        addInput(p);
        addInput(q);
        addInput(t);
    }
    // The inputs are now float moments, so the first frame is named again as the format source.
    if (!noSourceNode)
        formatSource = a;
}

} // namespace Vek::IP
