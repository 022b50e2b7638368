#pragma once

#include <vector>

#include "graph/Filter.h"

namespace Vek::IP {

// Parameters of a four-stop linear gradient. Colours are red, green, blue on the float
// scale (1 = white); points are in the layers' pixel coordinates.
struct RampParams {
    float amount1 = 0.0f;
    float amount2 = 0.0f;
    float color1[3] = {};
    float color2[3] = {};
    float color3[3] = {};
    float color4[3] = {};
    float point1[2] = {};
    float point2[2] = {};

    // All four stop colours equal, component by component (a NaN makes a ramp).
    bool isSolid() const;
    // (point2 - point1) / |point2 - point1|^2, or (0, 0) when the points coincide.
    void direction(float &x, float &y) const;
    friend bool operator==(const RampParams &a, const RampParams &b);
};

// A generated image without inputs over the whole plane: a four-stop linear gradient, or one
// solid colour when all stops are equal; alpha is 1.
class RampFilter : public Filter {
public:
    explicit RampFilter(const RampParams &params);
    ~RampFilter() override;

    bool equals(FilterBase &other) override;
    int fusionKind() override;
    bool supportsInPlace(int input) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void kernelArguments(std::vector<KernelArgument> &arguments) override;
    const char *name() override;
    void processBand(const Rect &band, std::uintptr_t context) override;

    RampParams params;
};

// One colour everywhere: a ramp whose four stops are (r, g, b).
class SolidFilter final : public RampFilter {
public:
    SolidFilter(float r, float g, float b);
};

} // namespace Vek::IP
