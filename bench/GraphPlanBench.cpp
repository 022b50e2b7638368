// Planning cost of a graph shaped like the deflicker graph: 2R + 1 host-frame leaves summed
// by a chain of two-input nodes on each side, joined, blurred and recombined. Measures the
// rewrite passes with region planning (planRegion) and a region request alone; format() is
// derived recursively from the first input, so the request also shows what that costs.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "graph/FilterHostLayer.h"
#include "graph/GraphWalk.h"
#include "support/TestHost.h"

namespace {

using Vek::IP::FilterBase;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

class Node final : public FilterBase {
public:
    Node(std::string n, int m) : label(std::move(n)), margin(m) {}
    std::string label;
    int margin;
    const char *name() override { return label.c_str(); }
    bool equals(FilterBase &other) override { return &other == this; }
    Rect inputRegion(const Rect &r, int) override {
        if (!margin || !r.hasPixels() || r.isInfinite())
            return r;
        return Rect{r.x0 - margin, r.y0 - margin, r.x1 + margin, r.y1 + margin};
    }
};

FilterBase::Ptr node(const char *name, std::initializer_list<FilterBase::Ptr> ins, int margin = 0) {
    auto n = std::make_shared<Node>(name, margin);
    for (const auto &in : ins)
        n->addInput(in);
    return n;
}

struct DeflickerShape {
    static constexpr Rect kFrame{0, 0, 1920, 1080};

    explicit DeflickerShape(int radius) : clip(th.bridge, std::size_t(2 * radius + 1), Rect{0, 0, 1, 1}) {
        auto leaf = [&](std::size_t i) {
            return std::make_shared<Vek::IP::FilterHostLayer>(th.planning, clip, &clip.source(0), i);
        };
        auto current = leaf(std::size_t(radius));
        FilterBase::Ptr past = leaf(0), future = leaf(std::size_t(2 * radius));
        for (int k = 1; k < radius; ++k) {
            past = node("add", {past, leaf(std::size_t(k))});
            future = node("add", {future, leaf(std::size_t(2 * radius - k))});
        }
        auto average = node("join", {past, future, current});
        auto difference = node("subtract", {average, current});
        auto low = node("blur", {difference}, 24);
        top = node("recombine", {current, low});
    }

    Vek::Test::TestHost th;
    Vek::Test::TestClip clip;
    FilterBase::Ptr top;
};

void BM_PlanRegion(benchmark::State &state) {
    DeflickerShape g(int(state.range(0)));
    for (auto _ : state)
        g.top->planRegion(g.th.planning, DeflickerShape::kFrame, PixelFormat{});
}
BENCHMARK(BM_PlanRegion)->Arg(2)->Arg(8)->Arg(10);

void BM_RequestRegion(benchmark::State &state) {
    DeflickerShape g(int(state.range(0)));
    for (auto _ : state) {
        // A fresh cycle each time: the first request must reach every node.
        for (Vek::IP::GraphWalk walk(g.top.get()); walk.current(); walk.advance())
            walk.current()->requestedRegion = Rect::empty();
        g.top->requestRegion(DeflickerShape::kFrame, PixelFormat{});
    }
}
BENCHMARK(BM_RequestRegion)->Arg(2)->Arg(8)->Arg(10);

} // namespace

BENCHMARK_MAIN();
