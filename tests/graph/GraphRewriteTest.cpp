#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "graph/FilterHostLayer.h"
#include "graph/FilterLayer.h"
#include "graph/GraphFixtures.h"
#include "graph/GraphWalk.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;
using Vek::IP::FilterHostLayer;
using Vek::IP::FilterLayer;
using Vek::IP::GraphWalk;
using Ptr = FilterBase::Ptr;

std::vector<FilterBase *> raw(const std::vector<Ptr> &v) {
    std::vector<FilterBase *> r;
    for (const auto &p : v)
        r.push_back(p.get());
    return r;
}

std::vector<FilterBase *> walkOrder(const Ptr &root) {
    std::vector<FilterBase *> order;
    for (GraphWalk walk(root.get()); walk.current(); walk.advance())
        order.push_back(walk.current());
    return order;
}

TEST(GraphWalkTest, DepthFirstLastInputFirstEachNodeOnce) {
    auto c = make({}, "c"), d = make({}, "d");
    auto a = make({c}, "a"), b = make({c, d}, "b");
    auto root = make({a, b}, "root");
    EXPECT_EQ(walkOrder(root), (std::vector<FilterBase *>{root.get(), b.get(), d.get(), c.get(), a.get()}));
    EXPECT_TRUE(walkOrder(nullptr).empty());
}

TEST(GraphWalkTest, WeakWalkSkipsARemovedNodeAndGoesOn) {
    auto x = make({}, "x"), a = make({}, "a"), b = make({}, "b");
    auto root = make({x, a, b}, "root");
    std::weak_ptr<FilterBase> gone = a;
    a.reset();
    std::vector<FilterBase *> order;
    for (GraphWalk walk(root, GraphWalk::Hold::Weak); walk.current(); walk.advance()) {
        order.push_back(walk.current());
        if (walk.current() == b.get())
            root->setInput(b, 1); // a leaves the graph while its entry waits on the stack
    }
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(order, (std::vector<FilterBase *>{root.get(), b.get(), x.get()}));
}

TEST(GraphRewriteTest, NullRootDoesNothing) {
    // Without a root the passes neither fail nor reach any graph: a live graph that would
    // be merged, expanded and pruned by them stays as it is.
    TestHost th;
    auto leaf = make({}, "leaf");
    auto twin1 = make({leaf}, "twin"), twin2 = make({leaf}, "twin");
    twin1->onExpand = [](Stub &) { ADD_FAILURE() << "expanded without a root"; };
    auto top = make({twin1, twin2}, "top");
    auto outsider = make({top}, "outsider");
    EXPECT_NO_THROW(FilterBase::optimiseGraph(nullptr));
    EXPECT_NO_THROW(FilterBase::expandGraph(nullptr, th.planning, nullptr, nullptr));
    EXPECT_NO_THROW(FilterBase::pruneConsumers(nullptr));
    EXPECT_EQ(top->inputs, (std::vector<FilterBase::Ptr>{twin1, twin2}));
    EXPECT_EQ(leaf->consumers, (std::vector<FilterBase *>{twin1.get(), twin2.get()}));
    EXPECT_EQ(top->consumers, (std::vector<FilterBase *>{outsider.get()}));
    EXPECT_EQ(twin1->expansions, 0);

    // The same graph under a real root is rewritten: the two equal nodes merge.
    FilterBase::optimiseGraph(top);
    EXPECT_EQ(top->inputs[0], top->inputs[1]);
}

TEST(GraphRewriteTest, HostFrameLeavesWithTheSameFrameMerge) {
    TestHost th;
    TestClip clip(th.bridge, 6, Rect{0, 0, 8, 8});
    auto leaf = [&](std::size_t i) { return std::make_shared<FilterHostLayer>(th.host, clip, &clip.source(0), i); };
    auto h1 = leaf(3), h2 = leaf(3), h3 = leaf(4);
    auto c1 = make({h1, h3}, "x"), c2 = make({h2}, "y"), c3 = make({h3, h2}, "z");
    auto top = make({c1, c2, c3}, "top");
    auto root = FilterBase::makeRoot();
    root->addInput(top);
    FilterBase::optimiseGraph(root);

    // The walk meets h2 first (last input first), so h2 is kept and h1 gives way.
    EXPECT_EQ(raw(c1->inputs), (std::vector<FilterBase *>{h2.get(), h3.get()}));
    EXPECT_EQ(raw(c3->inputs), (std::vector<FilterBase *>{h3.get(), h2.get()}));
    std::multiset<FilterBase *> consumers(h2->consumers.begin(), h2->consumers.end());
    EXPECT_EQ(consumers, (std::multiset<FilterBase *>{c1.get(), c2.get(), c3.get()}));
    EXPECT_TRUE(h1->consumers.empty());
    EXPECT_TRUE(h1->inputs.empty());
    EXPECT_EQ(h3->consumers.size(), 2u);
    EXPECT_EQ(clip.totalFetches(), 0); // rewriting never fetches a frame
}

TEST(GraphRewriteTest, EqualConsumersMergeOnlyWithInputsInTheSameOrder) {
    TestHost th;
    auto l1 = th.makeLayer(Rect{0, 0, 4, 4}, 8), l2 = th.makeLayer(Rect{0, 0, 4, 4}, 8);
    auto L1 = make<FilterLayer>({}, l1.get()), L2 = make<FilterLayer>({}, l2.get());
    auto a = make({L1, L2}, "s"), b = make({L1, L2}, "s");
    auto swapped = make({L2, L1}, "s");  // same kind, inputs swapped: kept
    auto other = make({L1, L2}, "s", 2); // same kind, another parameter: kept
    auto dup = make({L1, L1}, "dup");    // one node listed twice by L1
    auto t1 = make({a}, "t"), t2 = make({b}, "t");
    auto top = make({t1, t2, swapped, other, dup}, "top");
    auto root = FilterBase::makeRoot();
    root->addInput(top);
    FilterBase::optimiseGraph(root);

    // a met first in the consumer lists survives; t1 and t2 then read the same node and
    // merge in turn.
    EXPECT_EQ(raw(top->inputs), (std::vector<FilterBase *>{t1.get(), t1.get(), swapped.get(), other.get(), dup.get()}));
    EXPECT_EQ(raw(t1->inputs), (std::vector<FilterBase *>{a.get()}));
    EXPECT_EQ(a->consumers, (std::vector<FilterBase *>{t1.get()}));
    EXPECT_TRUE(b->inputs.empty());
    EXPECT_EQ(raw(dup->inputs), (std::vector<FilterBase *>{L1.get(), L1.get()}));
    EXPECT_EQ(std::count(L1->consumers.begin(), L1->consumers.end(), dup.get()), 2);
    EXPECT_EQ(L1->consumers.size(), 5u); // a, swapped, other, dup twice
}

TEST(GraphRewriteTest, TheRootIsNeverMergedAway) {
    // A plain node left outside the graph reads the same input as the root and looks equal
    // to it; the rewrite runs before the outside link is pruned.
    auto x = make({}, "x");
    auto stray = FilterBase::makeRoot();
    stray->addInput(x);
    auto root = FilterBase::makeRoot();
    root->addInput(x);
    FilterBase::optimiseGraph(root);
    EXPECT_EQ(raw(root->inputs), (std::vector<FilterBase *>{x.get()}));
    EXPECT_EQ(std::count(x->consumers.begin(), x->consumers.end(), root.get()), 1);
}

TEST(GraphRewriteTest, PlaceholderLeavesNeverMerge) {
    auto p1 = make<FilterLayer>({}, Rect{0, 0, 4, 4}, PixelFormat{});
    auto p2 = make<FilterLayer>({}, Rect{0, 0, 4, 4}, PixelFormat{});
    auto top = make({p1, p2}, "top");
    auto root = FilterBase::makeRoot();
    root->addInput(top);
    FilterBase::optimiseGraph(root);
    EXPECT_EQ(raw(top->inputs), (std::vector<FilterBase *>{p1.get(), p2.get()}));
}

TEST(GraphRewriteTest, ChainOfIdentityNodesDisappearsInOnePass) {
    auto leaf = make({}, "leaf"), side = make({}, "side");
    auto i3 = make({leaf}, "id3");
    auto i2 = make({side, i3}, "id2");
    auto i1 = make({i2}, "id1");
    i1->identity = 0;
    i2->identity = 1;
    i3->identity = 0;
    auto top = make({i1}, "top");
    auto root = FilterBase::makeRoot();
    root->addInput(top);
    std::weak_ptr<FilterBase> w1 = i1, w2 = i2, w3 = i3;
    i1.reset(), i2.reset(), i3.reset();
    FilterBase::optimiseGraph(root);
    EXPECT_EQ(raw(top->inputs), (std::vector<FilterBase *>{leaf.get()}));
    EXPECT_EQ(leaf->consumers, (std::vector<FilterBase *>{top.get()}));
    EXPECT_TRUE(side->consumers.empty());
    EXPECT_TRUE(w1.expired() && w2.expired() && w3.expired());
}

TEST(GraphRewriteTest, AbsorbCodes) {
    // 1: the node takes over its input's inputs.
    {
        auto l1 = make({}, "l1"), l2 = make({}, "l2");
        auto x = make({l1, l2}, "x");
        auto n = make({x}, "n");
        n->absorb = [](Stub &, const Ptr &) { return 1; };
        auto root = FilterBase::makeRoot();
        root->addInput(n);
        std::weak_ptr<FilterBase> wx = x;
        x.reset();
        FilterBase::optimiseGraph(root);
        EXPECT_TRUE(wx.expired());
        EXPECT_EQ(raw(n->inputs), (std::vector<FilterBase *>{l1.get(), l2.get()}));
        EXPECT_EQ(l1->consumers, (std::vector<FilterBase *>{n.get()}));
    }
    // 2: the input takes the node's place.
    {
        auto l = make({}, "l");
        auto x = make({l}, "x");
        auto n = make({x}, "n");
        n->absorb = [](Stub &, const Ptr &) { return 2; };
        auto root = FilterBase::makeRoot();
        root->addInput(n);
        FilterBase::optimiseGraph(root);
        EXPECT_EQ(raw(root->inputs), (std::vector<FilterBase *>{x.get()}));
        EXPECT_EQ(x->consumers, (std::vector<FilterBase *>{root.get()}));
        EXPECT_TRUE(n->inputs.empty());
        EXPECT_TRUE(n->consumers.empty());
    }
    // 3: the node re-points its inputs itself and its identity is checked again.
    {
        auto l = make({}, "l");
        auto x = make({l}, "x");
        auto n = make({x}, "n");
        n->absorb = [](Stub &self, const Ptr &in) {
            self.setInput(in->inputs[0], 0);
            self.identity = 0;
            return 3;
        };
        auto root = FilterBase::makeRoot();
        root->addInput(n);
        std::weak_ptr<FilterBase> wx = x, wn = n;
        x.reset(), n.reset();
        FilterBase::optimiseGraph(root);
        EXPECT_EQ(raw(root->inputs), (std::vector<FilterBase *>{l.get()}));
        EXPECT_EQ(l->consumers, (std::vector<FilterBase *>{root.get()}));
        EXPECT_TRUE(wx.expired() && wn.expired());
    }
    // An input with two consumers is never offered.
    {
        auto x = make({}, "x");
        auto n = make({x}, "n"), m = make({x}, "m");
        n->absorb = [](Stub &, const Ptr &) { return 1; };
        auto root = make({n, m}, "top");
        FilterBase::optimiseGraph(root);
        EXPECT_EQ(n->absorbAsked, 0);
        EXPECT_EQ(raw(n->inputs), (std::vector<FilterBase *>{x.get()}));
    }
}

TEST(GraphRewriteTest, ExpansionsAreWalkedInTheSamePass) {
    TestHost th;
    auto leaf = make({}, "leaf");
    auto n = make({leaf}, "n");
    n->onExpand = [](Stub &self) {
        // Puts a composite node in front of the input; it expands in the same pass.
        auto inner = std::make_shared<Stub>("inner");
        inner->onExpand = [](Stub &s) {
            if (s.inputs.size() < 2)
                s.addInput(std::make_shared<Stub>("innerLeaf"));
        };
        inner->addInput(self.inputs[0]);
        self.setInput(inner, 0);
    };
    auto root = FilterBase::makeRoot();
    root->addInput(n);
    FilterBase::expandGraph(root, th.planning, nullptr, nullptr);
    auto *inner = dynamic_cast<Stub *>(n->inputs[0].get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->expansions, 1);
    EXPECT_EQ(n->expansions, 1);
    EXPECT_EQ(leaf->expansions, 1);
    ASSERT_EQ(inner->inputs.size(), 2u);
    EXPECT_EQ(dynamic_cast<Stub *>(inner->inputs[1].get())->expansions, 1);
}

TEST(GraphRewriteTest, PruneConsumersUnlinksOnlyOutsideConsumers) {
    auto leaf = make({}, "leaf");
    auto inside = make({leaf, leaf}, "inside");
    auto outside = make({leaf, leaf}, "outside"); // e.g. left over from an earlier rewrite
    auto root = FilterBase::makeRoot();
    root->addInput(inside);
    FilterBase::pruneConsumers(root);
    EXPECT_EQ(leaf->consumers, (std::vector<FilterBase *>{inside.get(), inside.get()}));
    EXPECT_TRUE(outside->inputs.empty());
    EXPECT_EQ(inside->inputs.size(), 2u);
}

} // namespace
