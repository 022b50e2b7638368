/*
 * Produces a four-stop gradient, or one flat colour when the stops agree, from a single RampParams
 * by two routes: kernelArguments() lists the values for a GPU program, and processBand() hands
 * them to a CPU fill one band at a time. Both routes and name() ask isSolid() anew, so they agree
 * on the case only while params stays unchanged between the calls. Both also pass the vector from
 * direction() in place of point2. SolidFilter adds no behaviour, only parameters with four equal
 * stops.
 */
#include "filters/spatial/RampFilter.h"

#include <cmath>
#include <cstring>

#include "graph/FilterCodes.h"
#include "kernels/fill/Fill.h"

namespace Vek::IP {

bool RampParams::isSolid() const {
    for (const float *c : {color2, color3, color4})
        for (int k = 0; k < 3; ++k)
            if (!(c[k] == color1[k]))
                return false;
    return true;
}

// Scaling by 1 / length twice divides by the squared length, so the dot product of (p - point1)
// with the result is 0 at point1 and 1 at point2. For points (0, 0) and (4, 0), q = 16 and s =
// 0.25, which gives (0.25, 0); at point2 that is 4 * 0.25 = 1. Coinciding points skip the division
// by zero.
void RampParams::direction(float &x, float &y) const {
    const float dx = point2[0] - point1[0], dy = point2[1] - point1[1];
    const float q = dx * dx + dy * dy;
    const float s = q > 0.0f ? 1.0f / std::sqrt(q) : 1.0f;
    x = (dx * s) * s;
    y = (dy * s) * s;
}

bool operator==(const RampParams &a, const RampParams &b) {
    // Compares values, not bytes: 0 equals -0, and parameters holding a NaN differ even from
    // themselves.
    auto same = [](const float *p, const float *q, int n) {
        for (int i = 0; i < n; ++i)
            if (!(p[i] == q[i]))
                return false;
        return true;
    };
    return a.amount1 == b.amount1 && a.amount2 == b.amount2 && same(a.color1, b.color1, 3) &&
           same(a.color2, b.color2, 3) && same(a.color3, b.color3, 3) && same(a.color4, b.color4, 3) &&
           same(a.point1, b.point1, 2) && same(a.point2, b.point2, 2);
}

RampFilter::RampFilter(const RampParams &p) : params(p) {}

RampFilter::~RampFilter() = default;

const char *RampFilter::name() {
    return params.isSolid() ? "solid" : "ramp";
}

bool RampFilter::equals(FilterBase &other) {
    if (!sameType(other))
        return false;
    auto *o = dynamic_cast<RampFilter *>(&other);
    return o && o->params == params;
}

int RampFilter::fusionKind() {
    return FusionKind::HeadOrMember;
}

bool RampFilter::supportsInPlace(int) {
    return true;
}

void RampFilter::kernelArguments(std::vector<KernelArgument> &arguments) {
    const RampParams &p = params;
    // A solid colour has an argument list of its own, a single "color" without points or amounts.
    if (p.isSolid()) {
        arguments.push_back(makeColorArgument("color", p.color1[0], p.color1[1], p.color1[2]));
        return;
    }
    float dx, dy;
    p.direction(dx, dy);
    KernelArgument a;
    a.name = "amount1", a.type = ArgumentType::Float1, a.values[0].f = p.amount1;
    arguments.push_back(a);
    // push_back stored a copy, so the same object serves again with its type still Float1;
    // "direction" below reuses point likewise.
    a.name = "amount2", a.values[0].f = p.amount2;
    arguments.push_back(a);
    KernelArgument point;
    point.name = "point1", point.type = ArgumentType::Float2;
    point.values[0].f = p.point1[0], point.values[1].f = p.point1[1];
    arguments.push_back(point);
    point.name = "direction", point.values[0].f = dx, point.values[1].f = dy;
    arguments.push_back(point);
    arguments.push_back(makeColorArgument("color1", p.color1[0], p.color1[1], p.color1[2]));
    arguments.push_back(makeColorArgument("color2", p.color2[0], p.color2[1], p.color2[2]));
    arguments.push_back(makeColorArgument("color3", p.color3[0], p.color3[1], p.color3[2]));
    arguments.push_back(makeColorArgument("color4", p.color4[0], p.color4[1], p.color4[2]));
}

void RampFilter::processBand(const Rect &band, std::uintptr_t context) {
    BandArguments a = bandArguments(band, context, "RampFilter");
    Vek::Kernels::FillParams f;
    f.solid = params.isSolid();
    f.amount1 = params.amount1;
    f.amount2 = params.amount2;
    std::memcpy(f.color[0], params.color1, sizeof params.color1);
    std::memcpy(f.color[1], params.color2, sizeof params.color2);
    std::memcpy(f.color[2], params.color3, sizeof params.color3);
    std::memcpy(f.color[3], params.color4, sizeof params.color4);
    std::memcpy(f.point1, params.point1, sizeof params.point1);
    params.direction(f.direction[0], f.direction[1]);
    Vek::Kernels::fillRamp(a.output.format, a.output.ref, a.band, a.progress, f);
}

namespace {
// Amounts and points keep their zero defaults, so two solid filters of the same colour have equal
// parameters.
RampParams solidParams(float r, float g, float b) {
    RampParams p;
    for (float *c : {p.color1, p.color2, p.color3, p.color4})
        c[0] = r, c[1] = g, c[2] = b;
    return p;
}
} // namespace

SolidFilter::SolidFilter(float r, float g, float b) : RampFilter(solidParams(r, g, b)) {}

} // namespace Vek::IP
