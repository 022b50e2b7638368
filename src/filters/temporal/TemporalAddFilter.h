#pragma once

#include <string>
#include <vector>

#include "graph/Filter.h"

namespace Vek::IP {

// Accumulates frames into a premultiplied float running sum: adds input 0, weighted by w
// and by its own alpha. Its form follows its inputs:
//   1 input   "TemporalAdd1"         starts a sum
//   2 inputs  "TemporalAdd2"         adds onto the float sum in input 1
//   3 inputs  "TemporalMultAddMask"  (multiply on) the frame onto the sum masked by input 2
//             "TemporalAddMask"      (multiply off) float input 0 weighted by w plus the sum
//                                    masked by input 2
// On the CPU a run of up to five TemporalAdd2 nodes fuses into one chain kernel. The output
// is four-channel float in the frame's channel order.
class TemporalAddFilter final : public Filter {
public:
    TemporalAddFilter(const FilterBase::Ptr &in0, float w);
    // Multiply on; a null in1 is not appended.
    TemporalAddFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1, float w);
    // Null optional inputs are not appended, so a null in1 makes the mask input 1.
    TemporalAddFilter(const FilterBase::Ptr &in0, const FilterBase::Ptr &in1, const FilterBase::Ptr &mask,
                      bool multiply, float w);
    ~TemporalAddFilter() override;

    float weight() const { return w_; }
    bool multiply() const { return multiply_; }
    // Set by fuseCpu: the fused chain ends in an unweighted running sum.
    bool tail() const { return tail_; }

    int absorbInput(const Ptr &input) override;
    bool equals(FilterBase &other) override;
    bool acceptsChain(const GPGPUContext *ctx, const std::string &chain) override;
    int fusionKind() override;
    // The generic fused-kernel generator, unchanged.
    void generateKernelSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    PixelFormat outputFormat(const PixelFormat &format) override;
    bool supportsInPlace(int input) override;
    int imageAccess(int image) override;
    ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) override;
    void kernelArguments(std::vector<KernelArgument> &arguments) override;
    const char *name() override;
    PixelFormat inputFormat(const PixelFormat &format, int input) override;
    bool fuseCpu(Host &host, const PixelFormat &format) override;
    void processBand(const Rect &band, std::uintptr_t context) override;

    // The fused chains the CPU renders, in the order fuseCpu compares them; the first four
    // weight every layer, the others end in the unweighted running sum.
    static const std::vector<std::string> &cpuChains();

private:
    // The inputs that decide the form: the saved inputs of a fused head, else the inputs.
    std::size_t formInputCount() const;
    void processFusedBand(BandArguments &arguments);

    float w_;
    bool multiply_;
    bool tail_ = false;
};

} // namespace Vek::IP
