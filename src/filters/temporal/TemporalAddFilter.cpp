#include "filters/temporal/TemporalAddFilter.h"

#include <span>

#include "filters/temporal/MultAddTarget.h"
#include "filters/temporal/TemporalCommon.h"
#include "filters/temporal/TemporalUnmultFilter.h"
#include "graph/Exception.h"
#include "kernels/temporal_add/TemporalAdd.h"
#include "kernels/temporal_add_mask/TemporalAddMask.h"
#include "kernels/temporal_chain/TemporalChain.h"

namespace Vek::IP {

namespace {

const char *const kWhere = "TemporalAddFilter";

// A chain of `steps` TemporalAdd2 nodes, each taking a leaf as input 0, that ends either in
// a TemporalAdd1 (weighted layers only) or in a leaf (the running sum): the names fusion
// gives it and the prefix it asks acceptsChain with.
std::string chainName(int steps, bool endsInAdd1, bool prefixOnly) {
    std::string s;
    int layer = 0;
    for (int i = 0; i < steps; ++i) {
        if (!s.empty())
            s += "_";
        s += "TemporalAdd2";
        if (prefixOnly && !endsInAdd1 && i == steps - 1)
            return s;
        s += "_layer" + std::to_string(layer++);
    }
    if (endsInAdd1) {
        s += "_TemporalAdd1";
        if (!prefixOnly)
            s += "_layer" + std::to_string(layer);
    } else {
        s += "_layer" + std::to_string(layer);
    }
    return s;
}

// Chains of 2-5 weighted layers, then 3-6 layers ending in the running sum.
std::vector<std::string> makeChains(bool prefixes) {
    std::vector<std::string> c;
    for (int layers = 2; layers <= 5; ++layers)
        c.push_back(chainName(layers - 1, true, prefixes));
    for (int layers = 3; layers <= 6; ++layers)
        c.push_back(chainName(layers - 1, false, prefixes));
    return c;
}

const std::vector<std::string> &chainPrefixes() {
    static const std::vector<std::string> p = makeChains(true);
    return p;
}

} // namespace

TemporalAddFilter::TemporalAddFilter(const FilterBase::Ptr &in0, float w) : w_(w), multiply_(false) {
    addInput(in0);
}

TemporalAddFilter::TemporalAddFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1, float w)
    : w_(w), multiply_(true) {
    addInput(in0);
    addInput(in1);
}

TemporalAddFilter::TemporalAddFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1,
                                     const FilterBase::Ptr &mask, bool multiply, float w)
    : w_(w), multiply_(multiply) {
    addInput(in0);
    addInput(in1);
    addInput(mask);
}

TemporalAddFilter::~TemporalAddFilter() = default;

const std::vector<std::string> &TemporalAddFilter::cpuChains() {
    static const std::vector<std::string> c = makeChains(false);
    return c;
}

std::size_t TemporalAddFilter::formInputCount() const {
    if (isFused())
        return savedInputs.size();
    // A member of a fused chain lends its inputs to the head for as long as the chain lasts.
    return inputs.empty() && !memberInputs.empty() ? memberInputs.size() : inputs.size();
}

int TemporalAddFilter::absorbInput(const Ptr &input) {
    const std::vector<Ptr> &in = isFused() ? savedInputs : inputs;
    if (in.size() < 3 || !multiply_ || !input || input != in[2] || input->inputs.size() < 2)
        return AbsorbResult::Nothing;
    auto *target = dynamic_cast<MultAddTarget *>(input.get());
    if (!target || target->multAddOn())
        return AbsorbResult::Nothing;
    // The mask compares the frame with the running sum unmultiplied, in either order.
    const auto isUnmult = [](const Ptr &node) { return dynamic_cast<TemporalUnmultFilter *>(node.get()) != nullptr; };
    const std::size_t k = isUnmult(input->inputs[0]) ? 0 : isUnmult(input->inputs[1]) ? 1 : 2;
    if (k == 2)
        return AbsorbResult::Nothing;
    const Ptr &unmult = input->inputs[k];
    if (input->inputs[1 - k] != in[0] || unmult->inputs.size() < 2 || unmult->inputs[0] != in[0] ||
        unmult->inputs[1] != in[1])
        return AbsorbResult::Nothing;
    target->setMultAdd(true, w_);
    if (k == 0) {
        // The frame becomes input 0 and the Unmult node input 1, which then gives way to the
        // running sum.
        const Ptr frame = input->inputs[1];
        const Ptr u = input->inputs[0];
        input->setInput(frame, 0);
        input->setInput(u, 1);
    }
    input->setInput(in[1], 1);
    return AbsorbResult::InputReplaces;
}

bool TemporalAddFilter::equals(FilterBase &other) {
    if (!sameType(other))
        return false;
    auto *o = dynamic_cast<TemporalAddFilter *>(&other);
    // A NaN weight equals nothing, as an ordered comparison says.
    return o && o->w_ == w_ && o->multiply_ == multiply_;
}

bool TemporalAddFilter::acceptsChain(const GPGPUContext *, const std::string &chain) {
    for (const std::string &p : chainPrefixes())
        if (chain == p)
            return true;
    return false;
}

int TemporalAddFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

void TemporalAddFilter::generateKernelSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) {
    FilterBase::generateKernelSource(host, ctx, format);
}

PixelFormat TemporalAddFilter::outputFormat(const PixelFormat &format) {
    return temporalFloatFormat(format);
}

bool TemporalAddFilter::supportsInPlace(int) {
    return true;
}

int TemporalAddFilter::imageAccess(int image) {
    if (image == ImageAccess::kOutputImage || image == 1)
        return ImageAccess::Float4;
    if (image >= 2)
        return ImageAccess::LayerFormat;
    return formInputCount() == 3 && !multiply_ ? ImageAccess::Float4 : ImageAccess::LayerFormat;
}

ProgramSource TemporalAddFilter::programSource(Host &, const ContextPtr &ctx, const PixelFormat &) {
    // While the generator writes a chain, the head's inputs are the chain's outside inputs;
    // its own kernel still goes by the inputs it had.
    const std::size_t n = formInputCount();
    const char *kernel = n == 1 ? "TemporalAdd1" : n == 2 ? "TemporalAdd2" : multiply_ ? "TemporalMultAddMask"
                                                                                       : "TemporalAddMask";
    return temporalProgramSource(ctx.get(), kernel);
}

void TemporalAddFilter::kernelArguments(std::vector<KernelArgument> &arguments) {
    arguments.push_back(floatKernelArgument("w", w_));
}

const char *TemporalAddFilter::name() {
    switch (formInputCount()) {
    case 1:
        return "TemporalAdd1";
    case 2:
        return "TemporalAdd2";
    default:
        return multiply_ ? "TemporalMultAddMask" : "TemporalAddMask";
    }
}

PixelFormat TemporalAddFilter::inputFormat(const PixelFormat &format, int input) {
    const PixelFormat floats = temporalFloatFormat(format);
    if (isFused()) {
        if (!tail_)
            return format;
        const int n = int(inputs.size());
        const int last = n >= 3 && n <= 5 ? n - 1 : 5;
        return input == last ? floats : format;
    }
    switch (inputs.size()) {
    case 1:
        return format;
    case 2:
        return input == 1 ? floats : format;
    default:
        if (input == 1 || (input == 0 && !multiply_))
            return floats;
        return format;
    }
}

bool TemporalAddFilter::fuseCpu(Host &, const PixelFormat &) {
    tail_ = false;
    const std::vector<std::string> &chains = cpuChains();
    for (std::size_t i = 0; i < chains.size(); ++i)
        if (chainName == chains[i]) {
            tail_ = i >= 4;
            return true;
        }
    return false;
}

void TemporalAddFilter::processBand(const Rect &band, std::uintptr_t context) {
    BandArguments a = bandArguments(band, context, kWhere, InputRule::AnyFormat);
    if (isFused()) {
        processFusedBand(a);
        return;
    }
    const std::size_t n = inputs.size();
    const bool addMask = n == 3 && !multiply_;
    // The mask decides the format of a plain masked add of three inputs (its others are float).
    const FormatSuffix format = temporalDecidingFormat(inputLayers ? inputLayers[addMask ? 2 : 0] : nullptr, kWhere);
    const FormatSuffix floats = temporalFloatSuffix(format);
    const ImageRef out = temporalImage(a.output, floats, kWhere);
    const auto in = [&](std::size_t i, FormatSuffix expected) {
        return i < a.inputs.size() ? temporalImage(a.inputs[i], expected, kWhere) : ImageRef();
    };
    if (n == 1)
        Kernels::temporalAdd1(format, out, in(0, format), a.band, a.progress, w_);
    else if (n == 2)
        Kernels::temporalAdd2(format, out, in(0, format), in(1, floats), a.band, a.progress, w_);
    else
        Kernels::temporalAddMask(format, out, in(0, multiply_ ? format : floats), in(1, floats), in(2, format), a.band,
                                 a.progress, w_, multiply_);
}

void TemporalAddFilter::processFusedBand(BandArguments &a) {
    // Members in post-order: member k took layer n-1-k (n-2-k with a running sum) as its
    // input 0, so its weight is the chain kernel's weight k.
    float weights[8];
    std::size_t m = 0;
    for (const auto &member : fusedMembers) {
        const Ptr node = member.lock();
        auto *add = dynamic_cast<TemporalAddFilter *>(node.get());
        if (!add || m == 8)
            throw Exception(kWhere, "a fused chain member that is not a temporal add");
        weights[m++] = add->w_;
    }
    const std::size_t n = a.inputs.size();
    if (n == 0 || n > 6 || m != (tail_ ? n - 1 : n))
        throw Exception(kWhere, "a fused chain whose layers and weights do not match");
    const FormatSuffix format = temporalDecidingFormat(inputLayers[0], kWhere);
    const FormatSuffix floats = temporalFloatSuffix(format);
    ImageRef refs[6];
    const ImageRef *images[6];
    for (std::size_t i = 0; i < n; ++i) {
        refs[i] = temporalImage(a.inputs[i], tail_ && i == n - 1 ? floats : format, kWhere);
        images[i] = &refs[i];
    }
    Kernels::temporalAddChain(format, temporalImage(a.output, floats, kWhere),
                              std::span<const ImageRef *const>(images, n), std::span<const float>(weights, m), tail_,
                              a.band, a.progress);
}

} // namespace Vek::IP
