/*
 * Keeps the two directions of a graph edge in step and gives the answers a node falls back on when
 * its class overrides nothing. Each edit changes the strong input references and the plain
 * consumer pointers together, and first takes a shared reference to a node that the edit itself
 * could release. The remaining methods are defaults that make a plain node neutral: one pass, no
 * fusion, no absorption, no work in place. Only the GPU mode decision and the region growing
 * calculate anything, from the regions and bounds of the inputs.
 */
#include "graph/FilterBase.h"
#include "graph/FilterCodes.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "core/Exception.h"
#include "graph/GraphWalk.h"

namespace Vek::IP {

namespace {

// Removes the first entry `node` from `list`; answers whether there was one.
bool eraseOne(std::vector<FilterBase *> &list, const FilterBase *node) {
    auto it = std::find(list.begin(), list.end(), node);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

void eraseAll(std::vector<FilterBase *> &list, const FilterBase *node) {
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
}

// Answers -1 when there is no driver to ask, which exceedsSide takes as no known limit.
int driverQuery(const GPGPUContext *ctx, int number) {
    if (!ctx || !ctx->driver || !ctx->driver->query)
        return -1;
    return ctx->driver->query(ctx->host, ctx->driverContext, number, nullptr);
}

// A limit below 1 rejects nothing. With a limit of 4096, a region of 5000 by 10 exceeds it, since
// either side alone is enough.
bool exceedsSide(const Rect &r, int limit) {
    return limit >= 1 && (r.width() > limit || r.height() > limit);
}

} // namespace

// ---- Graph editing ---------------------------------------------------------------------

void FilterBase::addInput(const Ptr &in) {
    if (!in)
        return;
    // Adding the same node twice gives two positions and two consumer entries, one for each edge.
    inputs.push_back(in);
    in->consumers.push_back(this);
}

void FilterBase::setInput(const Ptr &in, std::size_t i) {
    if (i >= inputs.size() || !inputs[i] || !in)
        throw std::invalid_argument("FilterBase::setInput: bad position or null node");
    if (inputs[i] == in)
        return;
    // Only the edge of position i goes: when the old input is also read at another
    // position, its entry for that position must stay, or the node would count one
    // consumer edge too few (recomputed shared outputs, host frames released early).
    Ptr old = std::move(inputs[i]);
    // The local reference keeps the old input alive to the end of the call, so its list can be
    // edited here and `in` stays valid even if it refers to an entry of the old input's own
    // inputs.
    eraseOne(old->consumers, this);
    inputs[i] = in;
    in->consumers.push_back(this);
}

void FilterBase::removeConsumer(FilterBase *c) {
    // Ownership is checked before anything is edited, so a failure leaves the graph whole.
    Ptr self = shared_from_this();
    // Dropping c's references may release the last outside owner of this node; self holds it until
    // the edit is done. Later inputs of c move down: {this, B, this} becomes {B}.
    eraseAll(consumers, c);
    if (c) {
        auto &list = c->inputs;
        list.erase(std::remove_if(list.begin(), list.end(), [this](const Ptr &p) { return p.get() == this; }),
                   list.end());
    }
}

// Consumer entries go first, while every input is still held. Releasing an input may destroy it,
// which detaches its own inputs in turn. For an input held twice, the first visit removes both
// entries and the second finds none.
void FilterBase::detachInputs() {
    for (const auto &in : inputs)
        if (in)
            eraseAll(in->consumers, this);
    while (!inputs.empty())
        inputs.pop_back();
}

void FilterBase::adoptInputs(FilterBase &other) {
    Ptr keep = other.shared_from_this();
    if (&other == this)
        return;
    // The copy keeps the inputs alive while this node drops its own, and `keep` does the same for
    // `other`, which may itself be one of the inputs dropped.
    std::vector<Ptr> taken = other.inputs;
    detachInputs();
    for (const auto &in : taken)
        addInput(in);
    other.detachInputs();
}

void FilterBase::takePlaceOf(FilterBase &other) {
    Ptr keep = other.shared_from_this();
    if (&other == this)
        return;
    const std::vector<FilterBase *> moved = other.consumers;
    // Taken before any edit, so a node without owner leaves the graph unchanged.
    Ptr self = moved.empty() ? nullptr : shared_from_this();
    // Duplicates are carried over on purpose: a consumer reading `other` at two positions is
    // listed twice, so this node gains two entries. The loop below repoints both positions on the
    // first visit and finds nothing on the second.
    consumers.insert(consumers.end(), moved.begin(), moved.end());
    for (FilterBase *c : moved)
        for (auto &in : c->inputs)
            if (in.get() == &other)
                in = self;
    other.consumers.clear();
    other.detachInputs();
}

FilterBase::Ptr FilterBase::makeRoot() {
    return std::make_shared<FilterBase>();
}

FilterBase::~FilterBase() {
    // The inputs hold plain pointers to this node, which would dangle if it went without
    // unlinking.
    detachInputs();
}

// ---- Walk-based questions --------------------------------------------------------------

std::uint64_t FilterBase::graphPassCount() {
    std::uint64_t sum = 0;
    for (GraphWalk walk(this); walk.current(); walk.advance())
        sum += walk.current()->passCount();
    return sum;
}

Rect FilterBase::inputBoundsIntersection() {
    if (inputs.empty())
        return Rect::infinite();
    // An infinite first input is replaced by the first finite one. Infinite, {0,0,100,100} and
    // {50,0,200,80} give {50,0,100,80}.
    Rect r = inputs[0]->bounds();
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        const Rect b = inputs[i]->bounds();
        if (b.isInfinite())
            continue;
        r = r.isInfinite() ? b : Rect::intersect(r, b);
    }
    return r;
}

// ---- Base answers of the virtual operations --------------------------------------------

unsigned FilterBase::passCount() {
    return 1;
}

int FilterBase::absorbInput(const Ptr &) {
    return AbsorbResult::Nothing;
}

bool FilterBase::sameType(FilterBase &other) {
    // A null name counts as empty, so nodes without a name are all of the same type.
    const char *a = name();
    const char *b = other.name();
    return std::strcmp(a ? a : "", b ? b : "") == 0;
}

bool FilterBase::equals(FilterBase &other) {
    return sameType(other);
}

int FilterBase::inputKind(int) {
    return 0;
}

bool FilterBase::acceptsChain(const GPGPUContext *, const ChainShape &) {
    return true;
}

int FilterBase::fusionKind() {
    return FusionKind::None;
}

int FilterBase::fusionKindFor(const GPGPUContext *) {
    // A class whose answer does not depend on the context needs to override only fusionKind.
    return fusionKind();
}

void FilterBase::expand(Host &, const ContextPtr &, const PixelFormat *) {}

std::string FilterBase::mangleName(Host &, const GPGPUContext *, const PixelFormat &, const std::string &name, bool) {
    return name;
}

bool FilterBase::outputAsBuffer(const GPGPUContext *) {
    return false;
}

bool FilterBase::gpuUsable(const GPGPUContext *ctx) {
    return ctx && ctx->usable();
}

int FilterBase::gpuMode(const GPGPUContext *ctx) {
    // The answer rests on the regions requested so far, so a later, larger request can move the
    // node to the CPU.
    if (!gpuUsable(ctx))
        return GpuMode::Cpu;
    if (!program || !program->driverProgram)
        return GpuMode::Cpu;
    if (exceedsSide(requestedRegion, driverQuery(ctx, DriverQuery::MaxImageHeight)))
        return GpuMode::Cpu;
    const int inputSide = driverQuery(ctx, DriverQuery::MaxImageWidth);
    for (const auto &in : inputs)
        if (exceedsSide(in->requestedRegion, inputSide))
            return GpuMode::Cpu;
    // Read last, so an override cannot put a node on the GPU once a check above has refused it.
    return gpuModeOverride >= 0 ? gpuModeOverride : GpuMode::Gpu;
}

void FilterBase::consumerStarting() {}

void FilterBase::consumerDone() {}

bool FilterBase::isLastConsumer() {
    return false;
}

bool FilterBase::supportsInPlace(int) {
    return false;
}

bool FilterBase::supportsInPlaceOn(const GPGPUContext *, int input) {
    return supportsInPlace(input);
}

bool FilterBase::imagesAlways() {
    return true;
}

int FilterBase::imageAccess(int) {
    return ImageAccess::LayerFormat;
}

ProgramSource FilterBase::programSource(Host &, const ContextPtr &, const PixelFormat &) {
    return ProgramSource();
}

void FilterBase::kernelArguments(std::vector<KernelArgument> &) {}

const char *FilterBase::name() {
    return "";
}

std::string FilterBase::nameString() {
    const char *n = name();
    return n ? std::string(n) : std::string();
}

int FilterBase::identityInput() {
    return -1;
}

Layer *FilterBase::pendingLeafLayer() {
    return nullptr;
}

bool FilterBase::isLeaf() {
    return false;
}

Layer *FilterBase::leafLayer() {
    return nullptr;
}

LayerPair FilterBase::leafPair() {
    return LayerPair();
}

Rect FilterBase::grownInputRegion(const Rect &region, const Rect &margin, int input) {
    Rect r = region;
    // A region without pixels needs nothing of the input and is returned before the margin could
    // give it some.
    if (!region.hasPixels())
        return region;
    if (!region.isInfinite() && !margin.isInfinite()) {
        // Summed in 64 bits and saturated: a region near the coordinate limits must not wrap.
        auto add = [](std::int32_t a, std::int32_t b) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t(a) + b, INT_MIN, INT_MAX));
        };
        // Margins are added to the edges, so growing left or up takes negative values:
        // {10,10,20,20} with {-2,-2,2,2} gives {8,8,22,22}.
        r = Rect{add(region.x0, margin.x0), add(region.y0, margin.y0), add(region.x1, margin.x1),
                 add(region.y1, margin.y1)};
    }
    // A negative position becomes a huge index in the cast, so it throws std::out_of_range like
    // one past the end.
    const Rect b = inputs.at(static_cast<std::size_t>(input))->bounds();
    if (b.isInfinite())
        return r;
    if (r.isInfinite())
        return b;
    return Rect::intersect(r, b);
}

KernelArgument makeColorArgument(const char *name, float red, float green, float blue) {
    KernelArgument a;
    a.name = name;
    a.type = ArgumentType::Float4;
    // The components are stored as given, without clamping to 0..1.
    a.values[0].f = red;
    a.values[1].f = green;
    a.values[2].f = blue;
    a.values[3].f = 1.0f;
    return a;
}

} // namespace Vek::IP
