#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FormatList.h"
#include "core/ImageRef.h"
#include "core/PixelFormat.h"
#include "core/Progress.h"
#include "core/Rect.h"
#include "graph/FilterBase.h"
#include "graph/HostInterfaces.h"
#include "graph/HostProgress.h"
#include "graph/Layer.h"

namespace Vek::IP {

// One image as a CPU pixel kernel takes it: the memory reference and the kernel instance
// (format suffix) the layer's samples need.
struct KernelImage {
    // Empty (no pixels, null base) for an input that has nothing to read: a missing input,
    // one whose region has no pixels. Kernels read an empty image as zero.
    ImageRef ref;
    FormatSuffix format = FormatSuffix::F32R0; // meaningful only when hasPixels()
    std::int32_t pixelBytes = 0;

    bool hasPixels() const { return ref.base != nullptr; }
};

// Everything a kernel call for one band needs, made by Filter::bandArguments.
struct BandArguments {
    KernelImage output;
    std::vector<KernelImage> inputs; // one per input, in input order
    Rect band;                       // the rows to write, inside the output's data rectangle
    Vek::Image::HostProgress progress;

    // Input i's reference; an empty reference for an input the node does not have, so a
    // kernel with an optional input may be handed it as is.
    const ImageRef &in(std::size_t i) const {
        static const ImageRef none;
        return i < inputs.size() ? inputs[i].ref : none;
    }
};

// Base of every pixel filter: processCpu fans the output's rows out in bands over the
// host's worker threads, one band per worker, and each band calls processBand.
//
// Writing a filter on it
// ----------------------
// 1. Derive from Filter and override processBand. Keep per-render state out of the
//    object beyond what is here: bands run at once on several threads.
// 2. In processBand, ask for the kernel arguments and call the kernel (not const: the
//    kernel reports through a.progress):
//
//        void MyFilter::processBand(const Rect &band, std::uintptr_t context) {
//            BandArguments a = bandArguments(band, context, "MyFilter");
//            myKernel(a.output.format)(a.output.ref, a.in(0), a.in(1), a.band, a.progress, weight);
//        }
//
//    bandArguments checks what every kernel relies on and throws Vek::Exception with
//    `where` as the place otherwise: the output has CPU pixel memory in one of the fifteen
//    formats, with pixels of the size its depth says; every input with pixels has CPU
//    memory (an input on a texture is refused, never read as zero) and meets the input
//    rule below. An input without pixels comes back empty (KernelImage::hasPixels false,
//    a.in(i) an empty reference), and kernels read it as zero.
// 3. Input rule (last argument):
//      InputRule::SameFormat    (default) every input in the output's format: the usual
//                               case, one kernel instance for all images;
//      InputRule::SamePixelSize inputs whose pixels have the output's size, samples moved
//                               as stored (a copy such as ExtendFilter);
//      InputRule::AnyFormat     each input in any of the fifteen formats; the filter
//                               reads inputs[i].format and chooses (an accumulator in
//                               float that reads frames of the host's format).
// 4. The progress in the arguments reports to the host with the band's context: only
//    band 0's reports reach the user, every band's report checks for a cancel (and throws
//    Vek::Interrupted there). Kernels report after groups of rows, never per pixel.
// 5. Filters that allocate scratch per band do so inside processBand with a scope object,
//    so a cancel or a failure in another band frees it.
//
// The helper reads outputLayer / inputLayers / inputCount as they are at the time of the
// call, so a derived class that runs several passes (FilterSeparable) points them at its
// intermediate image and the same helper serves each pass.
class Filter : public FilterBase {
public:
    Filter();
    ~Filter() override;

    void processCpu(Host &host, Layer *output, Layer *const *inputs) override;

    // Processes the rows of `band` for every column of the output's data rectangle. Runs on
    // a worker thread, concurrently with the other bands of the node; `context` is the
    // worker's number (0 for the first) and goes to the band's HostProgress, so that only
    // band 0 reports while every band checks for a cancel. A band may have no rows.
    virtual void processBand(const Rect &band, std::uintptr_t context) = 0;

    enum class InputRule { SameFormat, SamePixelSize, AnyFormat };

    // The kernel arguments of one band (see the class comment). Thread-safe: it only reads.
    BandArguments bandArguments(const Rect &band, std::uintptr_t context, const char *where,
                                InputRule rule = InputRule::SameFormat) const;

    // Valid from the start of processCpu until it returns; written before the bands start
    // and only read by them (per-format band routines outside the class read them too).
    Host *host = nullptr;
    Layer *outputLayer = nullptr;
    Layer *const *inputLayers = nullptr; // one per input in input order; null without inputs
    std::size_t inputCount = 0;          // entries of inputLayers

protected:
    // Runs processBand over row bands of the current output (the host chooses the count).
    void runRowBands();
};

// The kernel view of one layer, checked as bandArguments checks the output: CPU memory,
// one of the fifteen formats, pixels of the size the depth says. `where` names the caller
// in the error.
KernelImage kernelImageOf(const Layer &layer, const char *where);

} // namespace Vek::IP
