#pragma once

// The integer codes graph nodes answer with and the driver is asked with. The virtual
// operations keep their int answers (a driver or a derived filter may hand back any
// number), so the codes are plain enumerators that convert to int; the numbers are part of
// the nodes' contract and never change.

namespace Vek::IP {

// fusionKind / fusionKindFor: a bit set.
namespace FusionKind {
enum : int {
    None = 0,
    Head = 1,   // may head a fused run
    Member = 2, // may be fused into a consumer's run
    HeadOrMember = Head | Member,
};
} // namespace FusionKind

// imageAccess: how the GPU kernel handles an image (-1 names the output).
namespace ImageAccess {
enum : int {
    Float4 = 1,      // four-channel float, converted on load and store
    LayerFormat = 2, // the layer's own format
};
inline constexpr int kOutputImage = -1;
} // namespace ImageAccess

// FilterSeparable::passMode.
namespace PassMode {
enum : int {
    Both = 0,   // the node runs both passes
    First = 1,  // only the first pass, along rows
    Second = 2, // only the second pass, along columns
};
} // namespace PassMode

// absorbInput: what the node did with the input offered to it.
namespace AbsorbResult {
enum : int {
    Nothing = 0,       // nothing done
    TakeInputs = 1,    // this node takes over the input's inputs; the input leaves the graph
    InputReplaces = 2, // the input takes this node's place
    Repointed = 3,     // this node re-pointed its inputs itself
};
} // namespace AbsorbResult

// gpuMode: where the node renders.
namespace GpuMode {
enum : int {
    Cpu = 0,
    Gpu = 1,
};
} // namespace GpuMode

// Numbers of the driver's query (Driver::query). A driver answers -1 for a number it does
// not know.
namespace DriverQuery {
enum : int {
    BuffersOnly = 1000,           // 1: the device uses buffers only, no images
    MaxInputImageSide = 1002,     // largest side of an image a kernel reads; 0 or less: no limit
    MaxOutputImageSide = 1003,    // largest side of an image a kernel writes; 0 or less: no limit
    MaxKernelImages = 1004,       // image arguments a kernel may read; 0 or less: no limit
    GlobalMemory = 1006,          // device global memory (64-bit bytes written to the result)
    CompilesKernels = 1025,       // 1: the driver compiles generated kernels
    ImageFromBuffer = 1027,       // 1: a buffer can be read as an image without a copy
    ImageSupport = 1042,          // more than 0: the devices have images
    SwizzledPrograms = 1050,      // 1: programs may read and write in a swizzled channel order
    TakesGeneratedKernels = 1051, // 1: generated kernels are taken without compiling them
};
} // namespace DriverQuery

} // namespace Vek::IP
