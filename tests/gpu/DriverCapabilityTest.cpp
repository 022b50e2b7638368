// Filters hand their OpenCL C programs to whatever driver says it builds them (driver query
// CompilesKernels), and to no other: a scripted driver stands in for both kinds.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters/motion/DISFilter.h"
#include "filters/motion/WarpFilter.h"
#include "filters/spatial/CopyAlphaFilter.h"
#include "filters/spatial/ExtendFilter.h"
#include "filters/spatial/GaussianBlurFilter.h"
#include "filters/spatial/RampFilter.h"
#include "filters/spatial/ResizeFilter.h"
#include "filters/temporal/TemporalSubtractFilter.h"
#include "gpu/DriverCodes.h"
#include "gpu/GpuTypes.h"
#include "graph/StubNodes.h"
#include "support/FakeDriver.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::FakeDriver;
using Vek::Test::TestHost;
using Vek::Test::TestLeaf;

// A context tied to its own fake driver. The fake is declared first and so destroyed last, after
// the context pointer that refers to it.
struct Bound {
    FakeDriver fake;
    std::shared_ptr<GPGPUContext> ctx = std::make_shared<GPGPUContext>();
    explicit Bound(int answer) {
        // With -1 no entry is made, so the fake treats the query as one it does not know, which
        // differs from answering 0.
        if (answer != -1)
            fake.queries[Vek::GPGPU::DriverQuery::CompilesKernels] = answer;
        ctx->driver = &FakeDriver::table();
        ctx->driverContext = fake.context();
        ctx->disabled = false;
    }
    // Programs are dropped while the context still has its driver. The context is shared and may
    // outlive this struct, so it is then left without a driver.
    ~Bound() {
        ctx->programs.clear();
        ctx->driver = nullptr;
    }
};

// One filter's GPU side: whether it described or built a program for the context.
struct FilterCase {
    const char *what;
    std::function<bool(TestHost &, Bound &)> givesProgram;
};

// An empty name in the returned source means that the filter offers no program for this context.
bool describes(const FilterBase::Ptr &node, TestHost &t, Bound &b) {
    return !node->programSource(t.host, b.ctx, PixelFormat{}).name.empty();
}

// Judged by the fake's record rather than by a return value, so one build call is enough, however
// many programs the filter needs.
bool builds(const FilterBase::Ptr &node, TestHost &t, Bound &b) {
    node->buildGpuProgram(t.host, b.ctx, node->format());
    return b.fake.count("buildProgram") > 0;
}

std::vector<FilterCase> filterCases() {
    const Rect frame{0, 0, 32, 32};
    // Each call makes a new leaf with its own 32 by 32 layer from the given host, so two-input
    // filters get separate inputs. The cases capture this helper by copy because they run after
    // the function has returned.
    auto leaf = [frame](TestHost &t) { return std::make_shared<TestLeaf>(t.makeLayer(frame, 8)); };
    return {
        {"temporal subtract",
         [=](TestHost &t, Bound &b) {
             return describes(std::make_shared<TemporalSubtractFilter>(leaf(t), leaf(t)), t, b);
         }},
        {"extend", [=](TestHost &t, Bound &b) { return describes(std::make_shared<ExtendFilter>(leaf(t)), t, b); }},
        {"copy alpha",
         [=](TestHost &t, Bound &b) { return describes(std::make_shared<CopyAlphaFilter>(leaf(t), leaf(t)), t, b); }},
        {"solid", [](TestHost &t, Bound &b) { return describes(std::make_shared<SolidFilter>(0.f, 0.f, 0.f), t, b); }},
        {"warp",
         [=](TestHost &t, Bound &b) { return describes(std::make_shared<WarpFilter>(leaf(t), leaf(t)), t, b); }},
        {"gaussian blur",
         [=](TestHost &t, Bound &b) {
             return builds(std::make_shared<GaussianBlurFilter>(leaf(t), GaussianParams(2.0f, 2.0f, 0.0f), 0, 0), t, b);
         }},
        {"resize",
         [=](TestHost &t, Bound &b) {
             // The target is half the frame in each direction, so there is real scaling to do.
             return builds(std::make_shared<ResizeFilter>(leaf(t), ResizeTarget(Rect{0, 0, 16, 16}, true)), t, b);
         }},
        {"optical flow",
         [=](TestHost &t, Bound &b) {
             return builds(std::make_shared<DISFilter>(leaf(t), leaf(t), DISParams(0, 0)), t, b);
         }},
    };
}

// Only an answer of 1 lets a filter give a program. Silence must count as refusal, or a driver
// that has never heard of the query would be handed source it cannot build.
TEST(DriverCapability, FiltersGiveProgramsOnlyToADriverThatBuildsOpenClPrograms) {
    const struct {
        const char *driver;
        int answer; // to CompilesKernels; -1: not answered
        bool takes;
    } drivers[] = {
        {"builds OpenCL C", 1, true},
        {"says no", 0, false},
        {"does not know the query", -1, false},
    };
    for (const auto &d : drivers)
        for (const FilterCase &c : filterCases()) {
            SCOPED_TRACE(std::string(d.driver) + ", " + c.what);
            // Host and driver are new for each pair of driver and filter, so a build recorded for
            // one filter cannot count for the next.
            TestHost t;
            Bound b(d.answer);
            EXPECT_EQ(c.givesProgram(t, b), d.takes);
        }
}

} // namespace
