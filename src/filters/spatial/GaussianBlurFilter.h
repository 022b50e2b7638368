#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "graph/FilterSeparable.h"

namespace Vek::IP {

// Standard deviations of a blur per axis, plus a value carried along and compared but
// never computed with.
struct GaussianParams {
    float sigmaX = 0.0f;
    float sigmaY = 0.0f;
    float spare = 0.0f;

    GaussianParams() = default;
    GaussianParams(float x, float y, float s) : sigmaX(x), sigmaY(y), spare(s) {}
    friend bool operator==(const GaussianParams &a, const GaussianParams &b) {
        return a.sigmaX == b.sigmaX && a.sigmaY == b.sigmaY && a.spare == b.spare;
    }
};

// Separable Gaussian blur with a sigma and a derivative order per axis. On the CPU it is
// always split into an x-pass node feeding a y-pass node; on the GPU it stays whole while
// its memory fits the device's budget.
class GaussianBlurFilter : public FilterSeparable {
public:
    GaussianBlurFilter(const FilterBase::Ptr &input, const GaussianParams &params, int orderX, int orderY);
    ~GaussianBlurFilter() override;

    int absorbInput(const Ptr &input) override;
    bool equals(FilterBase &other) override;
    void expand(Host &host, const ContextPtr &ctx, const PixelFormat *format) override;
    bool imagesAlways() override;
    int imageAccess(int image) override;
    std::uint64_t extraGpuMemory(const GPGPUContext *ctx, const Rect &region, const PixelFormat &format) override;
    const char *name() override;
    Rect inputRegion(const Rect &region, int input) override;
    int identityInput() override;
    bool supportsInPlace(int input) override;
    void processCpu(Host &host, Layer *output, Layer *const *inputs) override;
    void buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    // The option string of the GPU programs from the build settings (lockStep, haveSubgroups)
    // that buildGpuProgram takes from the driver's answers.
    std::string gpuOptions() const;
    void processBand(const Rect &band, std::uintptr_t context) override;
    void processSecondPassBand(const Rect &band, std::uintptr_t context) override;
    void dispatchFirstPass(Host &host, GPGPULayer &output, void *target, void *const *inputs) override;
    void dispatchSecondPass(Host &host, GPGPULayer &output, void *target, void *const *inputs) override;
    // One GPU pass (1: x, 2: y) into the target memory.
    void runGpuPass(int pass, GPGPULayer &output, void *target, void *const *inputs);

    // GPU programs "GaussBlock0" .. "GaussBlock2" and "GaussBlock3_Hi"; "GaussBlock3" is
    // the node's own program holder.
    std::shared_ptr<GPGPUProgram> block0, block1, block2, block3Hi;
    GaussianParams params;
    std::int32_t orderX = 0;
    std::int32_t orderY = 0;
    bool hiPass = false;
    std::int32_t workGroupWidth = 32;
    bool lockStep = false;
    bool haveSubgroups = false;
};

// The input minus its blur, as four-channel float samples in units of the input's white
// level, so that negative differences survive.
class GaussianHiPassFilter final : public GaussianBlurFilter {
public:
    GaussianHiPassFilter(const FilterBase::Ptr &input, const GaussianParams &params);
    ~GaussianHiPassFilter() override;

    PixelFormat outputFormat(const PixelFormat &inputFormat) override;
    const char *name() override;
};

} // namespace Vek::IP
