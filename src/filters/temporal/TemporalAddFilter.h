#pragma once

#include <optional>
#include <vector>

#include "graph/Filter.h"
#include "graph/Fusion.h"
#include "kernels/temporal_chain/TemporalChainArgs.h"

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
    // Set by fuseCpu: the chain kernel of the fused run.
    const Kernels::TemporalChainShape &fusedShape() const { return shape_; }
    // The fused run ends in the unweighted running sum.
    bool tail() const { return shape_.end == Kernels::ChainEnd::RunningSum; }

    int absorbInput(const Ptr &input) override;
    bool equals(FilterBase &other) override;
    bool acceptsChain(const GPGPUContext *ctx, const ChainShape &chain) override;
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
    bool fuseCpu(Host &host, const PixelFormat &format, const ChainShape &chain) override;
    void processBand(const Rect &band, std::uintptr_t context) override;

    // The chain kernel for a run of temporal adds, or nothing when it has none: a run of two
    // to five steps, each but the last a TemporalAdd2 that takes a layer as input 0 and the
    // next step as input 1; the last a TemporalAdd1 (every layer weighted) or a TemporalAdd2
    // whose input 1 is the running sum. `whole`: the run is complete, with the last step's
    // outside inputs; otherwise it ends in the step about to join (what acceptsChain sees).
    static std::optional<Kernels::TemporalChainShape> chainShape(const ChainShape &chain, bool whole);

private:
    // The inputs that decide the form: the saved inputs of a fused head, else the inputs.
    std::size_t formInputCount() const;
    void processFusedBand(BandArguments &arguments);

    float w_;
    bool multiply_;
    Kernels::TemporalChainShape shape_;
};

} // namespace Vek::IP
