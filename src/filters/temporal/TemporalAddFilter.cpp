#include "filters/temporal/TemporalAddFilter.h"

#include <span>

#include "core/Exception.h"
#include "filters/temporal/MultAddTarget.h"
#include "filters/temporal/TemporalCommon.h"
#include "filters/temporal/TemporalUnmultFilter.h"
#include "kernels/temporal_add/TemporalAdd.h"
#include "kernels/temporal_add_mask/TemporalAddMask.h"
#include "kernels/temporal_chain/TemporalChain.h"

namespace Vek::IP {

using Kernels::ChainEnd;

namespace {

const char *const kWhere = "TemporalAddFilter";

// The longest run one chain kernel computes.
constexpr int kMaxChainSteps = 5;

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

std::optional<Kernels::TemporalChainShape> TemporalAddFilter::chainShape(const ChainShape &chain, bool whole) {
    // Step k (the head is step 0) takes layer k as its input 0 and goes on to the next step
    // through its input 1. The last step is a TemporalAdd1, whose layer ends the run with a
    // weight, or a TemporalAdd2 whose input 1 is the running sum.
    const std::vector<ChainPart> &parts = chain.parts;
    const auto member = [&](std::size_t i) { return i < parts.size() && parts[i].isMember(); };
    const auto step = [&](std::size_t i, std::size_t inputs) {
        return member(i) && dynamic_cast<TemporalAddFilter *>(parts[i].member) && parts[i].count == inputs;
    };
    const auto layer = [&](std::size_t i, std::size_t position) {
        return i < parts.size() && !parts[i].isMember() && parts[i].count == position;
    };
    std::size_t steps = 0;
    while (step(2 * steps, 2) && layer(2 * steps + 1, steps) && member(2 * steps + 2))
        ++steps;
    const std::size_t last = 2 * steps;
    const bool weightedEnd = step(last, 1);
    if (steps == 0 || steps + 1 > std::size_t(kMaxChainSteps) || !(weightedEnd || step(last, 2)))
        return std::nullopt;
    // A prefix ends in the step about to join; a whole run goes on with the last step's
    // outside inputs: its layer, then the running sum.
    const std::size_t after = whole ? (weightedEnd ? 1 : 2) : 0;
    for (std::size_t k = 0; k < after; ++k)
        if (!layer(last + 1 + k, steps + k))
            return std::nullopt;
    if (last + 1 + after != parts.size())
        return std::nullopt;
    return Kernels::TemporalChainShape{int(steps + 1), weightedEnd ? ChainEnd::Weighted : ChainEnd::RunningSum};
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

bool TemporalAddFilter::acceptsChain(const GPGPUContext *, const ChainShape &chain) {
    return chainShape(chain, false).has_value();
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
        if (!tail())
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

bool TemporalAddFilter::fuseCpu(Host &, const PixelFormat &, const ChainShape &chain) {
    const auto shape = chainShape(chain, true);
    shape_ = shape.value_or(Kernels::TemporalChainShape{});
    return shape.has_value();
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
    if (n == 0 || n > 6 || n != std::size_t(Kernels::temporalChainImages(shape_)) || m != std::size_t(shape_.weighted))
        throw Exception(kWhere, "a fused chain whose layers and weights do not match");
    const FormatSuffix format = temporalDecidingFormat(inputLayers[0], kWhere);
    const FormatSuffix floats = temporalFloatSuffix(format);
    ImageRef refs[6];
    const ImageRef *images[6];
    for (std::size_t i = 0; i < n; ++i) {
        refs[i] = temporalImage(a.inputs[i], tail() && i == n - 1 ? floats : format, kWhere);
        images[i] = &refs[i];
    }
    Kernels::temporalAddChain(format, temporalImage(a.output, floats, kWhere),
                              std::span<const ImageRef *const>(images, n), std::span<const float>(weights, m),
                              shape_.end, a.band, a.progress);
}

} // namespace Vek::IP
