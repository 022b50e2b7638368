/*
 * Checks edits of a graph that records an edge on both ends: an owning pointer in the consumer's
 * inputs and a raw back pointer in the input's consumers. A randomised test applies edits to a
 * growing graph and compares the two records after every step. The tests after it pin down the
 * exact order, the duplicate entries and the failure behaviour of single edits. The last test
 * drives a node's choice between CPU and GPU through a fake driver with small image limits.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "graph/FilterBase.h"

namespace {

using Vek::IP::FilterBase;
using Ptr = FilterBase::Ptr;

Ptr node() {
    return std::make_shared<FilterBase>();
}

// The result owns nothing, so it is only good for comparing addresses while the nodes are alive.
std::vector<FilterBase *> raw(const std::vector<Ptr> &v) {
    std::vector<FilterBase *> r;
    for (const auto &p : v)
        r.push_back(p.get());
    return r;
}

// Every live node's consumer entries, as a multiset, equal the input edges that point at
// it from live nodes, and every consumer entry names a live node.
void expectSymmetric(const std::vector<std::weak_ptr<FilterBase>> &all) {
    // Locking first keeps the nodes alive for the whole check, so no address used as a map key can
    // be freed or reused meanwhile.
    std::vector<Ptr> live;
    for (const auto &w : all)
        if (auto p = w.lock())
            live.push_back(p);
    std::map<std::pair<FilterBase *, FilterBase *>, int> edges; // (input, consumer) -> count
    for (const auto &c : live)
        for (const auto &in : c->inputs) {
            // A failing ASSERT leaves only this helper, which is why the random test asks
            // HasFailure after the call.
            ASSERT_NE(in, nullptr);
            ++edges[{in.get(), c.get()}];
        }
    // Counts are compared, not mere presence: a consumer that lists the same input twice gives 2
    // under (input, consumer) in edges and needs two consumer entries to match.
    std::map<std::pair<FilterBase *, FilterBase *>, int> entries;
    for (const auto &n : live)
        for (FilterBase *c : n->consumers) {
            // The entry is compared by address and not dereferenced, since a stale one would point
            // at freed memory.
            const bool alive = std::any_of(live.begin(), live.end(), [&](const Ptr &p) { return p.get() == c; });
            ASSERT_TRUE(alive) << "consumer entry names a destroyed node";
            ++entries[{n.get(), c}];
        }
    EXPECT_EQ(edges, entries);
}

TEST(FilterEditTest, RandomEditsKeepConsumersSymmetric) {
    for (unsigned seed = 1; seed <= 150; ++seed) {
        // Each seed starts a fresh graph and generator, so the seed in a failure message is enough
        // to repeat that sequence with the same standard library.
        std::mt19937 rng(seed);
        // Nodes get increasing ids and edges only run from a higher id to a lower one, so
        // every edit keeps the graph acyclic.
        std::vector<Ptr> holders;
        // Weak, so that this list does not keep nodes alive; only holders and the inputs of
        // consumers own them between steps.
        std::vector<std::weak_ptr<FilterBase>> all;
        // Keyed by address. A new node may reuse the address of a destroyed one, and its creation
        // then overwrites the old id.
        std::map<FilterBase *, int> id;
        // Needs n of at least 1, because n - 1 would wrap around at 0; the callers test for
        // emptiness first.
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        auto liveNodes = [&] {
            std::vector<Ptr> v;
            for (const auto &w : all)
                if (auto p = w.lock())
                    v.push_back(p);
            return v;
        };
        for (int step = 0; step < 60; ++step) {
            std::vector<Ptr> live = liveNodes();
            // With fewer than two live nodes the step must create one, so the other cases can
            // dereference a and b. Otherwise pick(9) gives 0 to 8, one value for each case.
            const int op = live.size() < 2 ? 0 : int(pick(9));
            Ptr a = live.empty() ? nullptr : live[pick(live.size())];
            Ptr b = live.empty() ? nullptr : live[pick(live.size())];
            // If a has id 2 and b has id 5, they trade places and a becomes 5. Both may also be
            // the same node, which the a != b tests below keep from becoming its own input.
            if (a && b && id[a.get()] < id[b.get()])
                std::swap(a, b); // a has the higher id: it may consume b
            switch (op) {
            case 0: {
                auto n = node();
                id[n.get()] = int(all.size());
                all.push_back(n);
                holders.push_back(n);
                break;
            }
            case 1:
            case 2: // the same input may be added several times
                if (a != b)
                    a->addInput(b);
                break;
            case 3:
                if (a != b && !a->inputs.empty()) {
                    const std::size_t i = pick(a->inputs.size());
                    a->setInput(b, i);
                }
                break;
            case 4:
                // The chosen consumer can hold several entries here; removing it has to take out
                // all of its edges to b.
                if (!b->consumers.empty())
                    b->removeConsumer(b->consumers[pick(b->consumers.size())]);
                break;
            case 5:
                a->detachInputs();
                break;
            case 6: // b (lower id) takes the place of a
                // The consumers of a have higher ids than a and therefore than b, so pointing them
                // at b keeps the edges running downwards.
                if (a != b)
                    b->takePlaceOf(*a);
                break;
            case 7: // a (higher id) adopts b's inputs
                // The inputs of b have lower ids than b and therefore than a, so the order of ids
                // survives here too.
                if (a != b)
                    a->adoptInputs(*b);
                break;
            case 8: // drop an owner; the node lives on while a consumer holds it
                if (!holders.empty())
                    holders.erase(holders.begin() + std::ptrdiff_t(pick(holders.size())));
                break;
            }
            // These local owners go before the check. Otherwise a node that has just lost its last
            // holder would still count as live, and the clean-up its destruction does would go
            // untested in this step.
            live.clear();
            a.reset();
            b.reset();
            expectSymmetric(all);
            if (HasFailure())
                FAIL() << "seed " << seed << " step " << step << " op " << op;
        }
    }
}

TEST(FilterEditTest, SetInputAtOneOfTwoPositionsMovesOneEdge) {
    auto in = node(), other = node(), c = node();
    c->addInput(in);
    c->addInput(in);
    ASSERT_EQ(in->consumers.size(), 2u);
    // Only position 1 changes, so exactly one of the two equal entries in in->consumers may go.
    c->setInput(other, 1);
    EXPECT_EQ(raw(c->inputs), (std::vector<FilterBase *>{in.get(), other.get()}));
    EXPECT_EQ(in->consumers, (std::vector<FilterBase *>{c.get()}));
    EXPECT_EQ(other->consumers, (std::vector<FilterBase *>{c.get()}));

    c->setInput(other, 1); // already there: nothing changes
    EXPECT_EQ(other->consumers.size(), 1u);
    // Index 2 is one past the two inputs: setInput replaces an existing position and does not
    // append. It also throws on null, where addInput ignores it.
    EXPECT_THROW(c->setInput(other, 2), std::invalid_argument);
    EXPECT_THROW(c->setInput(nullptr, 0), std::invalid_argument);
}

TEST(FilterEditTest, AddNullAndDetachBothEntries) {
    auto in = node(), c = node();
    c->addInput(nullptr);
    EXPECT_TRUE(c->inputs.empty());
    c->addInput(in);
    c->addInput(in);
    c->detachInputs();
    EXPECT_TRUE(c->inputs.empty());
    EXPECT_TRUE(in->consumers.empty());
}

TEST(FilterEditTest, TakePlaceOfRepointsEveryConsumer) {
    auto x = node(), a = node(), b = node(), own = node(), c1 = node(), c2 = node();
    own->addInput(a); // a's own consumer stays first
    b->addInput(x);
    c1->addInput(b);
    c1->addInput(x);
    c1->addInput(b);
    c2->addInput(b);
    // The consumers of b are c1, c1, c2 and follow a's own consumer in that order. In c1 positions
    // 0 and 2 change from b to a while x stays at 1. Since b also gives up its input, x keeps c1
    // alone.
    a->takePlaceOf(*b);
    EXPECT_EQ(raw(c1->inputs), (std::vector<FilterBase *>{a.get(), x.get(), a.get()}));
    EXPECT_EQ(raw(c2->inputs), (std::vector<FilterBase *>{a.get()}));
    EXPECT_EQ(a->consumers, (std::vector<FilterBase *>{own.get(), c1.get(), c1.get(), c2.get()}));
    EXPECT_TRUE(b->inputs.empty());
    EXPECT_TRUE(b->consumers.empty());
    EXPECT_EQ(x->consumers, (std::vector<FilterBase *>{c1.get()}));
}

TEST(FilterEditTest, AdoptInputsTakesOverInOrder) {
    auto i0 = node(), i1 = node(), mine = node(), a = node(), b = node();
    a->addInput(mine);
    b->addInput(i0);
    b->addInput(i1);
    b->addInput(i0);
    // The former input of a is dropped, not kept in front, and i0 ends up with two entries for a
    // because b listed it twice.
    a->adoptInputs(*b);
    EXPECT_EQ(raw(a->inputs), (std::vector<FilterBase *>{i0.get(), i1.get(), i0.get()}));
    EXPECT_EQ(i0->consumers, (std::vector<FilterBase *>{a.get(), a.get()}));
    EXPECT_TRUE(mine->consumers.empty());
    EXPECT_TRUE(b->inputs.empty());

    // Absorbing an input: a adopts the inputs of its own only input.
    auto leaf = node(), mid = node(), top = node();
    mid->addInput(leaf);
    top->addInput(mid);
    std::weak_ptr<FilterBase> gone = mid;
    mid.reset();
    // After the reset, top's input list is the only owner of mid, and the call replaces that very
    // list. The argument must therefore stay alive until its inputs have been taken over, and be
    // destroyed afterwards.
    top->adoptInputs(*top->inputs[0]);
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(raw(top->inputs), (std::vector<FilterBase *>{leaf.get()}));
    EXPECT_EQ(leaf->consumers, (std::vector<FilterBase *>{top.get()}));
}

TEST(FilterEditTest, RemoveConsumerWithoutOwnerLeavesGraphWhole) {
    FilterBase unowned;
    auto c = node();
    // An aliasing pointer without ownership: the node's weak self reference stays empty.
    c->inputs.push_back(std::shared_ptr<FilterBase>(std::shared_ptr<void>(), &unowned));
    // The edge is written by hand on both ends, so the failing call below has a complete edge it
    // could damage.
    unowned.consumers.push_back(c.get());
    // The exception has to come before either end is edited; a half-removed edge would leave the
    // two records in disagreement.
    EXPECT_THROW(unowned.removeConsumer(c.get()), std::bad_weak_ptr);
    EXPECT_EQ(unowned.consumers, (std::vector<FilterBase *>{c.get()}));
    EXPECT_EQ(c->inputs.size(), 1u);
    c->inputs.clear();
    unowned.consumers.clear();

    auto in = node(), d = node();
    d->addInput(in);
    d->addInput(in);
    in->removeConsumer(d.get());
    EXPECT_TRUE(d->inputs.empty());
    EXPECT_TRUE(in->consumers.empty());
}

TEST(FilterEditTest, DestroyedConsumerLeavesItsInputs) {
    auto in = node();
    {
        // This consumer dies at the end of the block. Consumer entries are raw pointers, so both
        // of its entries must go with it or they would dangle.
        auto c = node();
        c->addInput(in);
        c->addInput(in);
    }
    EXPECT_TRUE(in->consumers.empty());
}

TEST(FilterEditTest, PlainNodesAndPassCounts) {
    auto a = node(), b = node();
    EXPECT_STREQ(a->name(), "");
    EXPECT_TRUE(a->sameType(*b));
    EXPECT_TRUE(a->equals(*b));
    // Diamond: the shared input counts once.
    auto shared = node(), l = node(), r = node(), root = node();
    l->addInput(shared);
    r->addInput(shared);
    root->addInput(l);
    root->addInput(r);
    // Four nodes give four passes; counting along paths would visit shared twice and give 5.
    EXPECT_EQ(root->graphPassCount(), 4u);
}

} // namespace

namespace {

// The two limits differ, 64 for outputs and 32 for inputs, so a mix-up between them would change a
// result. Other queries get -1.
int limitedDriverQuery(Vek::GPGPU::Host *, void *, int number, void *) {
    switch (number) {
    case Vek::GPGPU::DriverQuery::MaxImageHeight:
        return 64; // largest output side
    case Vek::GPGPU::DriverQuery::MaxImageWidth:
        return 32; // largest input side
    default:
        return -1;
    }
}

TEST(FilterNodeTest, GpuModeChoosesTheCpuForWhatTheDeviceCannotTake) {
    using Vek::IP::GPGPUContext;
    using Vek::IP::GPGPUProgram;
    using Vek::IP::Rect;
    static const Driver driver{.query = &limitedDriverQuery};
    GPGPUContext ctx;
    ctx.driver = &driver;
    ctx.disabled = true;
    int builtProgram = 0;

    auto in = node(), n = node();
    n->addInput(in);
    // Both regions lie exactly on their limits, so the answer 1 further down shows that a side
    // equal to the limit is still accepted.
    n->requestedRegion = Rect{0, 0, 64, 64};
    in->requestedRegion = Rect{0, 0, 32, 32};
    EXPECT_EQ(n->gpuMode(nullptr), 0);
    EXPECT_EQ(n->gpuMode(&ctx), 0); // GPU not enabled
    ctx.disabled = false;
    EXPECT_EQ(n->gpuMode(&ctx), 0); // no program yet
    n->program = std::make_shared<GPGPUProgram>();
    EXPECT_EQ(n->gpuMode(&ctx), 0); // program not built
    // The address of a local int serves as a non-null handle for a built program.
    n->program->driverProgram = &builtProgram;
    EXPECT_EQ(n->gpuMode(&ctx), 1);
    // An override of 0 turns the answer from 1 to 0 with nothing else changed. It goes to -1
    // before the size cases, whose 0 is meant to come from the regions.
    n->gpuModeOverride = 0;
    EXPECT_EQ(n->gpuMode(&ctx), 0);
    n->gpuModeOverride = -1;
    n->requestedRegion = Rect{0, 0, 65, 10};
    EXPECT_EQ(n->gpuMode(&ctx), 0); // output wider than the device's largest image
    n->requestedRegion = Rect{0, 0, 10, 10};
    // 33 would fit the output limit of 64 but exceeds the input limit of 32, and the output is
    // back at 10 by 10, so the input alone decides.
    in->requestedRegion = Rect{0, 0, 10, 33};
    EXPECT_EQ(n->gpuMode(&ctx), 0); // an input taller than that
}

} // namespace
