// Kernel fusion: a run of pixel-wise filters becomes one node, the head of the run, which
// then reads the run's outside inputs directly and computes the run in one pass.

#include "graph/Fusion.h"
#include "graph/FilterCodes.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/SizeMath.h"
#include "gpu/GpuTypes.h"
#include "graph/FilterBase.h"
#include "graph/GraphWalk.h"

namespace Vek::IP {

std::string sanitizeIdentifier(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum)
            c = '_';
    }
    return out;
}

void ChainShape::addMember(FilterBase &member) {
    const std::size_t reads =
        member.inputs.empty() && !member.memberInputs.empty() ? member.memberInputs.size() : member.inputs.size();
    parts.push_back(ChainPart{&member, reads});
    if (!name.empty())
        name += "_";
    name += sanitizeIdentifier(member.nameString());
}

void ChainShape::addInput(std::size_t position) {
    parts.push_back(ChainPart{nullptr, position});
    if (!name.empty())
        name += "_";
    name += "layer" + std::to_string(position);
}

namespace {

bool usable(const GPGPUContext *ctx) {
    return ctx && ctx->usable() && ctx->driver->query;
}

int query(const GPGPUContext *ctx, int number) {
    return ctx->driver->query(ctx->host, ctx->driverContext, number, nullptr);
}

std::uint64_t chainMemoryEstimate(FilterBase &head, const GPGPUContext *ctx, const std::vector<FilterBase::Ptr> &list) {
    const std::uint64_t k = usable(ctx) && query(ctx, DriverQuery::ImageFromBuffer) <= 0 ? 2 : 1;
    std::uint64_t sum = 0;
    for (auto &x : list)
        sum = saturatingAdd(sum, saturatingMul(k, x->bytes()));
    sum = saturatingAdd(sum, head.bytes());
    return saturatingAdd(sum, head.extraGpuMemory(ctx, head.requestedRegion, head.format()));
}

// One attempt of a head to fuse the run that feeds it, in its steps: grow the run by a walk
// through the head's inputs, check that the run stands on its own, try it (a kernel for
// the whole run), and commit it.
struct FusionAttempt {
    FilterBase &head;
    Host &host;
    const FilterBase::ContextPtr &context;
    const PixelFormat &format;
    const GPGPUContext *ctx = context.get();
    const bool gpu = usable(ctx);
    // Limits from the context: the image arguments a kernel may read (0 or less: no limit),
    // whether the driver takes any run, and the memory the run may need.
    const int maxImages = gpu ? query(ctx, DriverQuery::MaxKernelImages) : 0;
    const bool skipAccept = gpu && query(ctx, DriverQuery::SwizzledPrograms) > 0 &&
                            query(ctx, DriverQuery::CompilesKernels) > 0;
    const std::uint64_t budget = std::max(head.memoryBudget(ctx), head.peakMemory);

    // Which nodes may join the run, memoised for this attempt.
    std::set<FilterBase *> fusable{&head};
    std::set<FilterBase *> refused;
    // The run's outside inputs, distinct, in order of first use.
    std::vector<FilterBase::Ptr> chainInputs;
    ChainShape chain;

    // A node may join only when every consumer of it is the head or itself joins, so no
    // fused intermediate image is needed by anything outside the run.
    bool chainFusable(FilterBase *x) {
        if (fusable.count(x))
            return true;
        if (refused.count(x))
            return false;
        if (!(x->fusionKindFor(ctx) & FusionKind::Member))
            return false;
        if (x->consumers.empty())
            return false;
        for (FilterBase *y : x->consumers)
            if (!(y->fusionKindFor(ctx) & FusionKind::Head) || !chainFusable(y)) {
                refused.insert(x);
                return false;
            }
        fusable.insert(x);
        return true;
    }

    // Whether input x of t joins the run, as the run grows to `grown`.
    bool accepts(FilterBase &t, const FilterBase::Ptr &x, ChainShape &grown) {
        const bool candidate = (x->fusionKindFor(ctx) & FusionKind::Member) && x->fusedMembers.empty() &&
                               chainFusable(x.get()) && (t.fusionKindFor(ctx) & FusionKind::Head);
        if (!candidate)
            return false;
        grown = chain;
        grown.addMember(*x);
        return (maxImages <= 0 || std::int64_t(chainInputs.size() + t.inputs.size()) < maxImages) &&
               chainMemoryEstimate(head, ctx, chainInputs) <= budget && (skipAccept || head.acceptsChain(ctx, grown));
    }

    // The walk from the head through its inputs: members are listed in post-order (the head
    // last), every input that does not join becomes a chain input, and the chain name
    // follows the walk.
    void grow() {
        chain.addMember(head);
        head.chainName = chain.name;
        std::vector<std::pair<FilterBase *, std::size_t>> stack{{&head, 0}};
        std::set<FilterBase *> visited{&head};
        while (!stack.empty()) {
            FilterBase *t = stack.back().first;
            const std::size_t i = stack.back().second;
            if (i >= t->inputs.size()) {
                head.fusedMembers.push_back(t->weak_from_this());
                stack.pop_back();
                continue;
            }
            const FilterBase::Ptr &x = t->inputs[i];
            ChainShape grown;
            const bool accepted = accepts(*t, x, grown);
            stack.back().second = i + 1;
            if (accepted) {
                chain = std::move(grown);
                if (visited.insert(x.get()).second)
                    stack.emplace_back(x.get(), 0);
            } else {
                auto at = std::find(chainInputs.begin(), chainInputs.end(), x);
                if (at == chainInputs.end())
                    at = chainInputs.insert(chainInputs.end(), x);
                chain.addInput(std::size_t(at - chainInputs.begin()));
            }
            head.chainName = chain.name;
        }
    }

    // Whether the run grown is one to try: two members at least, within the image limit, and
    // cut off from the rest of the graph.
    bool standsAlone() const {
        const std::size_t members = head.fusedMembers.size();
        if ((maxImages > 0 && std::int64_t(chainInputs.size()) > maxImages) || members < 2)
            return false;
        // A member whose image a node outside the run still reads must keep its inputs:
        // fusing it would leave that reader with a node that has nothing to render from.
        // This happens when the reader was fusable but refused by the head (acceptsChain,
        // memory, image limit), so the memo alone does not rule it out.
        std::set<FilterBase *> memberSet;
        for (auto &w : head.fusedMembers)
            memberSet.insert(w.lock().get());
        for (auto &w : head.fusedMembers) {
            FilterBase *m = w.lock().get();
            if (m == &head)
                continue;
            for (FilterBase *c : m->consumers)
                if (!memberSet.count(c))
                    return false;
        }
        // A node the head accepted on one visit and refused on another (a longer chain name,
        // the budget) is both a member and a chain input: as a member it loses its inputs,
        // and the run would read it as an image nobody renders.
        for (const auto &x : chainInputs)
            if (memberSet.count(x.get()))
                return false;
        return true;
    }

    // Whether the run is taken: it fits the budget with the chain inputs in place of the
    // head's own, and the head computes it (a generated kernel on the GPU, a fused kernel on
    // the CPU). The caller restores the head's inputs.
    bool taken() {
        if (head.estimatePeak(ctx) > budget)
            return false;
        if (!gpu)
            return head.fuseCpu(host, format, chain);
        // The head's own program from an earlier render is not the run's: only a program the
        // generator makes now counts, and a run given up keeps the old one.
        std::shared_ptr<GPGPUProgram> own = std::move(head.program);
        bool made = false;
        try {
            head.generateKernelSource(host, context, format);
            // A cached build failure is an empty program: only a driver program runs the run.
            made = head.program != nullptr && head.program->driverProgram != nullptr;
        } catch (...) {
            made = false;
        }
        if (!made)
            head.program = std::move(own);
        return made;
    }

    // Every member keeps its inputs aside and leaves the graph; the head reads the chain
    // inputs.
    void commit() {
        for (auto &w : head.fusedMembers) {
            FilterBase::Ptr m = w.lock();
            m->memberInputs = m->inputs;
            m->detachInputs();
        }
        for (auto &x : chainInputs)
            head.addInput(x);
    }
};

} // namespace

bool FilterBase::fuseGraph(const Ptr &root, Host &host, const ContextPtr &ctx, const PixelFormat &format) {
    bool any = false;
    for (GraphWalk walk(root.get()); walk.current(); walk.advance())
        if (walk.current()->fuseKernels(host, ctx, format))
            any = true;
    return any;
}

bool FilterBase::fuseKernels(Host &host, const ContextPtr &context, const PixelFormat &format) {
    if (!(fusionKindFor(context.get()) & FusionKind::Head) || !fusedMembers.empty())
        return false;

    // Whatever leaves this function before the run is taken (an exception from a node's
    // answers, the memory estimate or the kernel build included) gives the run up: the
    // head keeps its own inputs and is not marked as the head of a run.
    struct GiveUpGuard {
        FilterBase &head;
        bool swapped = false;
        bool taken = false;
        ~GiveUpGuard() {
            if (taken)
                return;
            if (swapped)
                head.inputs = head.savedInputs;
            head.savedInputs.clear();
            head.fusedMembers.clear();
        }
    } guard{*this};

    FusionAttempt attempt{*this, host, context, format};
    attempt.grow();
    if (!attempt.standsAlone())
        return false;

    // Try the run with the chain inputs in place of the head's own, without touching any
    // consumer list; the head's inputs come back whatever happens.
    savedInputs = inputs;
    inputs = attempt.chainInputs;
    guard.swapped = true;
    const bool taken = attempt.taken();
    inputs = savedInputs;
    guard.swapped = false;
    if (!taken)
        return false;
    guard.taken = true;
    attempt.commit();
    return true;
}

void FilterBase::dissolveChain(Host &host) {
    if (fusedMembers.empty())
        return;
    std::uint64_t &total = host.renderStats()->level[1].total;
    total -= std::min<std::uint64_t>(total, passCount());
    for (auto &w : fusedMembers) {
        Ptr m = w.lock();
        if (!m)
            continue;
        m->detachInputs();
        for (auto &x : m->memberInputs)
            m->addInput(x);
        m->memberInputs.clear();
        total += m->passCount();
    }
    fusedMembers.clear();
    program.reset();
}

} // namespace Vek::IP
