#pragma once

// The integer codes graph nodes answer with and the driver is asked with. The virtual
// operations keep their int answers (a driver or a derived filter may hand back any
// number), so the codes are plain enumerators that convert to int; the numbers are part of
// the nodes' contract and never change.

#include "gpu/DriverCodes.h"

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
    Raw = 0,         // the stored values, unconverted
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

// Numbers of the driver's queries and controls, and the sample and kernel-argument types
// that cross the driver table: the GPU layer's own lists.
namespace DriverQuery = Vek::GPGPU::DriverQuery;
namespace SampleType = Vek::GPGPU::SampleType;
namespace ArgumentType = Vek::GPGPU::ArgumentType;

} // namespace Vek::IP
