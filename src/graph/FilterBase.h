#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "gpu/GpuTypes.h"
#include "gpu/ProgramSource.h"
#include "graph/FilterCodes.h"
#include "graph/HostInterfaces.h"
#include "graph/Layer.h"
#include "graph/LayerPair.h"

namespace Vek::IP {

struct ChainShape;

// A node of the image-processing graph. Every image operation is one: leaves that stand
// for existing images, filters, and the plain node that roots a graph while it is
// rewritten. Nodes are made with std::make_shared and held by std::shared_ptr; inputs are
// strong references and consumers plain back-pointers, so a graph has no ownership cycle
// and lives as long as somebody holds its output node.
//
// Invariant kept by every editing operation: each input lists this node in its consumers
// once per input position at which it is this node's input. Consumer counts decide output
// caching, absorption and fusion, so a missing or extra entry is a wrong result.
//
// A graph belongs to the render thread that built it; nothing here takes a lock.
//
// GPU operations take the context either as a plain pointer (questions that only read
// it; null means no context) or as a shared pointer (operations that may make GPU objects
// bound to it).
class FilterBase : public std::enable_shared_from_this<FilterBase> {
public:
    using Ptr = std::shared_ptr<FilterBase>;
    using ContextPtr = std::shared_ptr<GPGPUContext>;

    FilterBase() = default;
    FilterBase(const FilterBase &) = delete;
    FilterBase &operator=(const FilterBase &) = delete;

    // ---- Fields ----------------------------------------------------------------------
    // The destructor releases them in the reverse of this order (the program first, the
    // consumer list last), so their order is part of how a node lets go of its images.

    // Nodes that have this node as an input, one entry per input edge. Never owning.
    std::vector<FilterBase *> consumers;
    // Ordered inputs; position i is the filter's input i. Edit only through the
    // operations below, which keep the consumer lists symmetric.
    std::vector<Ptr> inputs;
    // The head's inputs before fusion, kept by kernel fusion.
    std::vector<Ptr> savedInputs;
    // Nodes merged into this node's fused chain (post-order, head last); non-empty marks
    // the head of a fused chain.
    std::vector<std::weak_ptr<FilterBase>> fusedMembers;
    // A fused member's own inputs while it belongs to a chain.
    std::vector<Ptr> memberInputs;
    // Identifier-safe name of the node or its fused chain.
    std::string chainName;
    // Node whose pixel format this node reports and follows.
    Ptr formatSource;
    // Union of all regions requested since planning began.
    Rect requestedRegion = Rect::empty();
    // Copy of the root's requested region taken by the memory planner.
    Rect savedRegion = Rect::empty();
    // Region the node must deliver; equal to requestedRegion after every request.
    Rect renderRegion = Rect::empty();
    // The format field. Named apart from the format() operation; it decides the output
    // format only for a node without inputs (and without a format source).
    PixelFormat storedFormat;
    // Peak memory of rendering the node with its inputs; orders the rendering of inputs.
    std::uint64_t peakMemory = 0;
    // GPU memory budget; 0 means the device's default.
    std::uint64_t gpuMemoryBudget = 0;
    // Output kept for further consumer edges.
    LayerPair cachedOutput;
    // Keeps a CPU layer alive while the GPU reads its memory directly.
    LayerPair uploadPair;
    // The node's GPU program.
    std::shared_ptr<GPGPUProgram> program;
    // Consumer edges served since the last request.
    std::uint64_t cacheUses = 0;
    // -1 undecided; 0 forces the CPU (set by the memory planner).
    std::int32_t gpuModeOverride = -1;

    // ---- Graph editing (not virtual) ---------------------------------------------------

    // Appends `in` as the last input; a null `in` changes nothing.
    void addInput(const Ptr &in);
    // Replaces the input at position i. One consumer entry of this node leaves the old
    // input (the one that belonged to position i): the old input may still be this node's
    // input at another position. Throws std::invalid_argument for a bad position or a
    // null node.
    void setInput(const Ptr &in, std::size_t i);
    // Unlinks consumer c: every entry c leaves the consumer list and every input position
    // of c that holds this node is removed. Throws std::bad_weak_ptr, before anything is
    // edited, when this node is not owned by a shared pointer.
    void removeConsumer(FilterBase *c);
    // Leaves every input's consumer list and drops all inputs.
    void detachInputs();
    // This node ends with exactly the former inputs of other, and other has none.
    void adoptInputs(FilterBase &other);
    // Every former consumer of other reads this node instead, and other leaves the graph.
    void takePlaceOf(FilterBase &other);
    // A plain node with the base behaviour everywhere: the temporary root of rewrites.
    static Ptr makeRoot();

    // ---- Questions answered without virtual dispatch ----------------------------------

    // Sum of passCount over this node and every node reachable from it, each once.
    std::uint64_t graphPassCount();
    // Intersection of the inputs' bounds, infinite bounds skipped; not normalised.
    Rect inputBoundsIntersection();
    // Whether this node heads a fused chain.
    bool isFused() const { return !fusedMembers.empty(); }

    // ---- Virtual operations ------------------------------------------------------------

    // Progress passes this node reports.
    virtual unsigned passCount();
    // Asked with one of this node's inputs, which has a single consumer; answers an
    // AbsorbResult: Nothing, TakeInputs (this node takes over the input's inputs),
    // InputReplaces (the input takes this node's place) or Repointed (this node re-pointed
    // its inputs itself). May edit this node or the input first.
    virtual int absorbInput(const Ptr &input);
    // Same kind of node: equal names.
    virtual bool sameType(FilterBase &other);
    // Whether this node computes the same result as `other` from the same inputs, so the
    // rewrite may merge the two. The default compares names only: every filter that
    // carries parameters must override it and compare them, or two nodes with different
    // parameters are merged.
    virtual bool equals(FilterBase &other);
    // Non-zero when this node must not see input i outside that input's domain.
    virtual int inputKind(int input);
    // Whether this node, heading a fused run, takes the run walked so far (Fusion.h), which
    // ends in the node about to join. The default takes any run.
    virtual bool acceptsChain(const GPGPUContext *ctx, const ChainShape &chain);
    // FusionKind bits: Head (may head a fused run), Member (may be fused into a consumer).
    virtual int fusionKind();
    virtual int fusionKindFor(const GPGPUContext *ctx);
    // May rewire this node's own inputs to a subgraph; must leave the node in the graph.
    // format is null on the CPU path.
    virtual void expand(Host &host, const ContextPtr &ctx, const PixelFormat *format);
    virtual std::string mangleName(Host &host, const GPGPUContext *ctx, const PixelFormat &format,
                                   const std::string &name, bool obfuscate);
    virtual void generateKernelSource(Host &host, const ContextPtr &ctx, const PixelFormat &format);
    // GPU dispatch of a fused chain; inputMemory holds one device memory object per
    // input (null when the node has none).
    virtual void dispatchFused(Host &host, GPGPULayer &target, void *const *inputMemory);
    virtual std::uint64_t memoryEstimate(const GPGPUContext *ctx);
    virtual void planningHook();
    virtual bool formatOk(const PixelFormat &format);
    virtual PixelFormat outputFormat(const PixelFormat &inputFormat);
    virtual bool outputAsBuffer(const GPGPUContext *ctx);
    virtual bool gpuUsable(const GPGPUContext *ctx);
    // GpuMode::Cpu or GpuMode::Gpu: where this node renders.
    virtual int gpuMode(const GPGPUContext *ctx);
    // Output caching across consumer edges. The flag ends false when the image handed
    // over is shared and must not be overwritten by the consumer.
    virtual bool fetchCached(LayerPair &out, bool &outFlag);
    virtual void storeCached(LayerPair &pair, bool &outFlag);
    virtual void skip();
    virtual void consumerStarting();
    virtual void consumerDone();
    virtual bool isLastConsumer();
    virtual void renderCpu(Host &host, Layer *like, LayerPair &out, bool &outFlag);
    virtual void renderGpu(Host &host, const ContextPtr &ctx, Layer *like, LayerPair &out, bool &outFlag);
    virtual bool renderFused(Host &host, const ContextPtr &ctx, Layer *like, LayerPair &out, bool &outFlag,
                             std::vector<LayerPair> &inputResults);
    // Whether input i's image may share the output's buffer.
    virtual bool supportsInPlace(int input);
    virtual bool supportsInPlaceOn(const GPGPUContext *ctx, int input);
    virtual bool imagesAlways();
    // ImageAccess of image i (ImageAccess::kOutputImage the output): Float4 (four-channel
    // float) or LayerFormat (the layer's own format).
    virtual int imageAccess(int image);
    virtual ProgramSource programSource(Host &host, const ContextPtr &ctx, const PixelFormat &format);
    virtual void kernelArguments(std::vector<KernelArgument> &arguments);
    virtual std::uint64_t extraGpuMemory(const GPGPUContext *ctx, const Rect &region, const PixelFormat &format);
    virtual ~FilterBase();
    virtual const char *name();
    virtual std::string nameString();
    // Extent of the node's image.
    virtual Rect bounds();
    // The bounds rule as text for the GPU kernel generator ("bounds1" = input 0's).
    virtual std::string boundsExpression();
    // Region needed of input i to produce `region`.
    virtual Rect inputRegion(const Rect &region, int input);
    // Format the node delivers: from its format source, else from input 0, else the
    // stored field.
    virtual PixelFormat format();
    // Format requested of input i when this node is asked for `format`.
    virtual PixelFormat inputFormat(const PixelFormat &format, int input);
    virtual void setFormat(const PixelFormat &format);
    // Index of an input this node passes through unchanged, or -1.
    virtual int identityInput();
    // Rewrites the graph under a temporary root and requests the region, without
    // rendering. Throws std::bad_weak_ptr when this node has no owner.
    virtual void planRegion(Host &host, const Rect &region, const PixelFormat &format);
    // Widens the requested region to cover `region` and asks the inputs for what the
    // whole requested region needs; starts a new caching cycle.
    virtual void requestRegion(const Rect &region, const PixelFormat &format);
    // Throws "Input region mismatch." unless available covers needed.
    virtual void checkInputRegion(const Rect &available, const Rect &needed);
    // Checks the rendered inputs against the regions this node requested of them.
    virtual void checkInputs(const std::vector<LayerPair> &inputPairs, bool gpu);
    virtual void allocateOutput(Layer &layer, const Layer *like, const PixelFormat &format, const Rect &region);
    virtual void allocateOutputByFormat(Layer &layer, const Layer *like, const Rect &region);
    // A leaf's layer when it still has to be fetched (fetching it now), else null.
    virtual Layer *pendingLeafLayer();
    virtual bool isLeaf();
    virtual Layer *leafLayer();
    // leafLayer when its data rectangle is infinite or contains renderRegion, else null.
    virtual Layer *leafLayerIfCovers();
    virtual LayerPair leafPair();
    // Whether the CPU has a kernel for the whole run `chain` that this node heads.
    virtual bool fuseCpu(Host &host, const PixelFormat &format, const ChainShape &chain);
    // inputLayers holds one layer per input in input order, or is null without inputs.
    virtual void processCpuFused(Host &host, Layer *output, Layer *const *inputLayers);
    virtual void processCpu(Host &host, Layer *output, Layer *const *inputLayers);
    virtual void buildGpuProgram(Host &host, const ContextPtr &ctx, const PixelFormat &format);
    virtual void dispatchGpu(Host &host, GPGPULayer &target, void *const *inputMemory);

    // ---- Steps of the CPU and GPU renders --------------------------------------------
    //
    // renderCpu is these steps in order; a filter that renders its inputs its own way (a
    // temporal filter that accumulates into one input's image) overrides renderCpu and
    // runs the same steps around its own work, so caching, statistics and the checks stay
    // the same for every node:
    //   fetchCached -> startInputs -> renderInputs (inputRenderOrder, and for each input:
    //   offerDonor, render, keepDonor) -> prepareCpuOutput -> startNodeStats ->
    //   processCpuOutput -> finishRender.
    // renderGpu runs the same input, statistics and finishing steps with its context around
    // its own program build and computeGpuOutput. Where a step takes a context, null stands
    // for the CPU render.

    // One render of this node, handed from step to step.
    struct NodeRender {
        // One result per input, in input order.
        std::vector<LayerPair> results;
        // The input whose image becomes this node's output (the node then works in place on
        // it); results.size() while there is none.
        std::size_t donor = 0;
        // The donor was handed a view of the output's own memory and rendered into it.
        bool inPlace = false;
        // The output is a view of this leaf's own image: nothing to process.
        bool leafView = false;

        bool hasDonor() const { return donor < results.size(); }
    };

    // Whether input i may give this node its image to work in place on: both regions have
    // pixels, the input's image is not a leaf's (on the CPU a leaf that covers its region,
    // on the GPU any leaf), it is in this node's format, this node works in place on input
    // i, and this node is the input's only consumer. Says nothing about the regions being
    // equal.
    bool mayDonate(std::size_t i, const GPGPUContext *ctx);
    // Whether input i may render straight into the output's memory: the output already has
    // CPU pixels that hold all of the input's region in its format and this node is not a
    // fused head; on the GPU also only when this node computes on the CPU into an output
    // without a GPU image, the format being the one the context keeps the output in (`like`
    // stands in for an output layer that is not valid).
    bool takesInPlace(std::size_t i, const LayerPair &out, const GPGPUContext *ctx, const Layer *like);
    // Empty results, consumerStarting on every input; donor none.
    NodeRender startInputs(Host &host);
    // Before input i renders: when it may donate and no donor is chosen yet, it renders
    // straight into the output's memory when takesInPlace allows it (result i becomes a view
    // of it), or becomes the donor when its region equals this node's. Answers whether input
    // i is now the donor.
    bool offerDonor(std::size_t i, const LayerPair &out, NodeRender &r, const GPGPUContext *ctx, const Layer *like);
    // After input i rendered: an image it shares with others (flag false) cannot be
    // overwritten, so it stops being the donor.
    void keepDonor(std::size_t i, bool ownImage, NodeRender &r);
    // Renders every input in inputRenderOrder, on the GPU through ctx (on the CPU when it is
    // null), offering each the output as above.
    void renderInputs(Host &host, const ContextPtr &ctx, Layer *like, const LayerPair &out, NodeRender &r);
    // Gives the output pair memory unless it has some: a view of this leaf's image (flag
    // false), the donor's image, a copy-sized image for a leaf that does not cover its
    // region, or a fresh image in this node's format.
    void prepareCpuOutput(Host &host, Layer *like, LayerPair &out, bool &outFlag, NodeRender &r);
    // Resets level 0 of the render statistics and sets level 1's weight (unless held).
    void startNodeStats(Host &host);
    // Checks the inputs and the output and runs processCpu (processCpuFused for a fused
    // head) when the output is this node's to write and has pixels.
    void processCpuOutput(Host &host, LayerPair &out, bool outFlag, NodeRender &r);
    // storeCached, consumerDone on every input, progress and level 1's count.
    void finishRender(Host &host, LayerPair &out, bool &outFlag);

    // ---- Graph-wide passes (static; a null root does nothing) -------------------------

    // Merges equal nodes, removes pass-through nodes and lets nodes absorb their inputs.
    static void optimiseGraph(const Ptr &root);
    // Lets composite nodes replace their work by a subgraph.
    static void expandGraph(const Ptr &root, Host &host, const ContextPtr &ctx, const PixelFormat *format);
    // Cuts consumer links that point from outside the graph into it.
    static void pruneConsumers(const Ptr &root);

    // Kernel fusion and memory planning (built with the CPU renderer).
    static bool fuseGraph(const Ptr &root, Host &host, const ContextPtr &ctx, const PixelFormat &format);
    bool fuseKernels(Host &host, const ContextPtr &ctx, const PixelFormat &format);
    void dissolveChain(Host &host);
    // Bytes of the node's output over its requested region (channels x bytes per channel x
    // pixels), in 64 bits; a region without pixels needs none.
    std::uint64_t bytes();
    std::uint64_t memoryBudget(const GPGPUContext *ctx);
    std::uint64_t estimatePeak(const GPGPUContext *ctx);
    // Input positions in the order they are best rendered: largest S + peak(x) - bytes(x)
    // first, S being the bytes of all input images; ties keep input order.
    std::vector<std::size_t> inputRenderOrder();
    static void planMemory(const Ptr &root, const GPGPUContext *ctx);
    static void resetPlan(const Ptr &root);
    static void runPlanningHooks(const Ptr &root);
    static void saveRegions(const Ptr &root);
    static void resetRegions(const Ptr &root);

    // The compute step of renderGpu once the inputs are rendered: gives the output pair its
    // image (a leaf's own, the donor's or a fresh one) and computes the node on the GPU
    // (mode GpuMode::Gpu) or on the CPU. A GPU step that fails while the context allows the
    // CPU to take over leaves with an internal marker that renderGpu answers by running
    // this step again on the CPU.
    void computeGpuOutput(Host &host, const ContextPtr &ctx, Layer *like, LayerPair &out, bool &outFlag,
                          std::vector<LayerPair> &results, std::size_t donor, int mode);

    // GPU transfer helpers (built with the GPU renderer).
    void downloadToCpu(Host &host, const ContextPtr &ctx, Layer *like, LayerPair &pair, bool force);
    void uploadToGpu(const ContextPtr &ctx, Layer *like, LayerPair &pair, bool force);
    std::shared_ptr<GPGPULayer> gpuLayerOfLeaf(const ContextPtr &ctx);
    void returnInputResults(std::vector<LayerPair> &results);
    // The region grown by a margin rectangle and clipped to input i's bounds.
    Rect grownInputRegion(const Rect &region, const Rect &margin, int input);
};

// The infinite rectangle.
inline Rect makeInfiniteRect() {
    return Rect::infinite();
}

// A four-float kernel argument holding a colour with alpha 1.
KernelArgument makeColorArgument(const char *name, float red, float green, float blue);

} // namespace Vek::IP
