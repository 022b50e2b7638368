#pragma once

// The numbers and code values that cross the driver table. They are part of the drivers'
// contract: a new capability is a new number, never a new slot, and no number ever changes
// its meaning. A driver answers -1 to a query it does not know and ignores a control it does
// not handle; callers treat every answer below 1 as no or unknown.

#include <cstdint>

#include "core/SampleType.h"

namespace Vek::GPGPU {

// Numbered queries (Driver::query) and controls (Driver::control), 1000 to 1070.
namespace DriverQuery {
enum : int {
    First = 1000,
    BuffersOnly = 1000,        // Q: 1 when the context keeps images in buffers
    TransferBufferSize = 1001, // C: size in bytes of the transfer pixel buffer
    MaxImageWidth = 1002,      // Q: largest image width
    MaxImageHeight = 1003,     // Q: largest image height
    MaxKernelImages = 1004,    // Q: image inputs a kernel may read
    MaxKernelOutputs = 1005,   // Q: image outputs a kernel may write
    GlobalMemory = 1006,       // Q: bytes; 64-bit value to the argument, answer capped at INT_MAX
    ConstantMemory = 1007,     // Q: as GlobalMemory, constant-buffer size
    LocalMemory = 1008,        // Q: as GlobalMemory, work-group memory
    MemoryLimit = 1009,        // Q: a further cap on the GPU memory budget
    RowAlignment = 1010,       // Q/C: row alignment in pixels of images over buffers
    VendorClass = 1011,        // Q: 2, 1 or 0, for shader choices
    LinearFilter8 = 1012,      // Q: linear filtering of 8-bit normalised images works
    LinearFilter16 = 1013,     // Q: the same for 16-bit normalised images
    LinearFilterHalf = 1014,   // Q: the same for half-float images
    LinearFilterFloat = 1015,  // Q: the same for float (and signed) images
    VendorName = 1016,         // Q: text pointer out
    VersionText = 1017,        // Q: text pointer out
    DeviceName = 1018,         // Q: text pointer out
    Unassigned = 1019,         // no meaning: answered by neither driver
    FurtherIdentity = 1020,    // Q: text pointer out
    HasExtension = 1021,       // Q: argument = extension name
    DeviceCount = 1022,        // Q: usable devices; works without a context
    GlSharing = 1023,          // Q: sharing with OpenGL usable
    // Reserved flags that nobody asks, named by the query they stand beside: both drivers
    // answer 0 where the name ends in Reserved; only the OpenCL driver answers, 1 or 0, where
    // it ends in On or Off.
    GlSharingReserved = 1024, // Q: 0 from both drivers
    CompilesKernels = 1025,   // Q: compiles OpenCL C; C: the peer's image support
    IOSurfaceSharing = 1026,  // Q: surface sharing with images over buffers usable
    ImageFromBuffer = 1027,   // Q: buffers can be read as images
    OwnGlContext = 1028,      // Q: pointer out: the driver's own GL context record
    ImagesInUse = 1029,       // Q: image objects in use
    EventWait = 1030,         // Q: can wait for the event kind; C: waits for an EventRecord
    RunTiming = 1031,         // Q: float seconds of the last timed run; C: timing on/off
    // C: the host's memory hooks, one word each; the user word is the last argument of every
    // hook. A supplier and its disposer stand side by side.
    AllocationFailureHook = 1032,   // asked to make room when a device allocation fails
    GlTextureSupplier = 1033,       // supplies an OpenGL texture where the driver would make an image
    FallbackImageDisposer = 1034,   // disposes of supplied images without ImageDisposer or BufferDisposer
    GlBufferSupplier = 1035,        // supplies an OpenGL buffer where the driver would make a buffer
    FallbackBufferDisposer = 1036,  // disposes of supplied buffers without BufferDisposer
    ImageSupplier = 1037,           // supplies an OpenCL image, tried first
    ImageDisposer = 1038,           // disposes of supplied images, tried first
    BufferSupplier = 1039,          // supplies an OpenCL buffer with its row stride
    BufferDisposer = 1040,          // disposes of supplied buffers, and of images without ImageDisposer
    HookUserWord = 1041,            // passed to every hook
    ImageSupport = 1042,            // Q: 0 makes programs compile with FAKE_IMAGE_SUPPORT
    Asynchronous = 1043,            // Q: commands are ordered by events
    AsynchronousReservedOn = 1044,  // Q: 1 from OpenCL, unanswered by OpenGL
    AsynchronousReservedOff = 1045, // Q: 0 from OpenCL, unanswered by OpenGL
    SyncObjects = 1046,             // Q: sync objects supported
    ThreadSafe = 1047,              // Q: the context may be used by several threads
    ThreadSafeReserved = 1048,      // Q: 0 from both drivers
    ThreadSafeReservedOff = 1049,   // Q: 0 from OpenCL, unanswered by OpenGL
    SwizzledPrograms = 1050,        // Q: programs may work in a swizzled channel order
    TakesGeneratedKernels = 1051,   // Q: generated kernels taken without compiling OpenCL C
    ScaledPrograms = 1052,          // Q: programs take the conversion as arguments
    CreateUserEvent = 1053,         // Q: event out
    QueueMarker = 1054,             // Q: event out, completes when all queued work is done
    ReleaseEvent = 1055,            // Q: event in/out, released and nulled
    HostWaitEvent = 1056,           // C: the host waits for the event
    DeviceWaitEvent = 1057,         // C: later device work waits for the event
    CompleteUserEvent = 1058,       // C: marks a user event complete
    MaxWorkGroup = 1059,            // Q: three 64-bit work-item sizes out
    PoolLimit = 1060,               // Q/C: byte limit of the released-memory pool
    CacheNotification = 1061,       // Q/C: context cache built (1) or destroyed (-1); no context needed
    VectorWidthChar = 1062,         // Q: preferred vector widths, 64-bit out
    VectorWidthShort = 1063,
    VectorWidthHalf = 1064,
    VectorWidthFloat = 1065,
    ThreadGroupWidth = 1066,    // Q: 32 NVIDIA, 64 ATI or AMD, 8 Intel
    DeviceDescription = 1067,   // Q: five 32-bit words out
    IsObfuscated = 1068,        // Q: the text begins with "//OBFUSCATE"
    ObfuscateIdentifier = 1069, // Q: rewrites an identifier buffer (34 bytes) in place
    // Q: 32-bit out: the level of inline PTX assembly the device takes. On an NVIDIA device the
    // optical flow uses the assembly unless the driver answers a level below 3; neither driver
    // answers.
    AsmPtxLevel = 1070,
    Last = 1070,
};
} // namespace DriverQuery

// Access of a memory object (createImage, createHostMemory, createSharedMemory).
namespace AccessMode {
enum : int { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };
}

// What a memory object is (MemoryInfo::ObjectKind and the common head's kind).
namespace MemoryKind {
enum : int { HostMemory = 0, MeshTarget = 1, Image = 2, GlDrawable = 3, Buffer = 4 };
}

// What the source pointer of createSharedMemory designates, and where a memory object's
// device objects came from (MemoryInfo::ObjectSourceKind). 12 and 13 are no kind: an unknown
// kind makes the slot answer null.
namespace SourceKind {
enum : int {
    // No source: an object the driver made itself. The OpenGL driver takes it as
    // GlScreenDrawable.
    None = 0,
    ClImage = 1,                   // {OpenCL image, a word kept with it}
    ClBuffer = 2,                  // an OpenCL buffer; none: the driver makes one
    ClBufferWithStride = 3,        // {OpenCL buffer, row stride in bytes}
    ClBufferAsImage = 4,           // an OpenCL buffer to be read as an image
    ClBufferWithStrideAsImage = 5, // {OpenCL buffer, row stride} to be read as an image
    SharedMemory = 6,              // another memory object of the context: its device objects
    GlScreenDrawable = 7,          // a {CGL context, virtual screen}'s drawable; none: the current one's
    GlContextDrawable = 8,         // a CGL context's drawable; none: the current context's
    GlTexture = 9,                 // {GL texture name, GL texture target}
    GlBuffer = 10,                 // a GL buffer name
    GlRenderbuffer = 11,           // a GL renderbuffer name
    Surface = 14,                  // an IOSurface plane
};
}

// Selectors of Driver::memoryInfo. The OpenGL driver answers the first four, writing two
// 64-bit words, the OpenCL driver the others.
namespace MemoryInfo {
enum : int {
    DestinationQuad = 0,    // the four doubles of the corners the object is drawn at
    GlTextureName = 1,      // {texture name, texture target} of an image with a texture
    GlBufferName = 2,       // {buffer name, 0} of a buffer object
    GlRenderbufferName = 3, // {renderbuffer name, GL_RENDERBUFFER} of an image with a renderbuffer
    DeviceObject = 4,       // the OpenCL image or buffer
    DeviceBuffer = 5,       // the OpenCL buffer: a buffer's own, or the one an image view lies over
    ObjectKind = 6,         // the MemoryKind, answered
    ObjectSourceKind = 7,   // the SourceKind, answered
    ReadsAsImage = 8,       // 1 for an image, and for a buffer that stands in for one without images
    LastWriteEvent = 1030,  // the EventRecord of the last write to the object; answers 0
};
}

// Selectors of Driver::memoryFlag.
namespace MemoryFlag {
enum : int {
    DestinationQuad = 0,        // OpenGL: the corners to draw at, four doubles through the pointer
    OrderImageBufferAccess = 9, // OpenCL, asynchronous: orders the view's and the buffer's work
    ViewSync = 10,              // OpenCL, asynchronous: value non-zero: later uses sync the view first
    WaitForObject = 1030,       // OpenCL: waits until the object's pending device work is done
};
}

// Selectors of Driver::programParameter, which Driver::programInfo reads back.
namespace ProgramParameter {
enum : int {
    RawBufferInputs = 1, // bit i: input i is bound as the buffer it is; sign-extended to 64 bits
    // The format a program's variant is made for: input k's from 1, 0 the output's, below 0
    // the narrowest of the run's images.
    VariantFormatSource = 2,
    ThreadGroupWidth = 3, // programInfo only: the context's query ThreadGroupWidth
};
}

// What Driver::upload does with an object.
namespace UseCode {
enum : int { BackToHost = 2, DeviceReadWrite = 3, DeviceRead = 4, BufferAsImage = 5, GlCopyPass = 6 };
}

// Event kinds of query and control EventWait.
namespace EventKind {
enum : int {
    WaitAll = 0,            // no event: wait for all work queued
    WaitAllAlias = 1,       // waits as WaitAll does, but no driver says it can
    Nothing = 2,            // nothing to wait for
    ClEventWithContext = 3, // an EventRecord {OpenCL event, OpenCL context}
    ClEvent = 4,            // an EventRecord {OpenCL event}
    GlSync = 5,             // the pointer argument is an OpenGL sync object
};
}

// KernelArgument::type: what the argument's values hold. A list of arguments ends with End.
namespace ArgumentType {
enum : std::int32_t {
    End = 0,
    Float1 = 1, // one to four floats
    Float2 = 2,
    Float3 = 3,
    Float4 = 4,
    Int1 = 5, // one to four 32-bit integers
    Int2 = 6,
    Int3 = 7,
    Int4 = 8,
    Text = 9,  // a text, its address in the first eight bytes
    Flag = 10, // a one-byte flag
};
}

// The pointer argument of control EventWait for event kinds 3 and 4.
struct EventRecord {
    void *event = nullptr;
    void *clContext = nullptr;
};

} // namespace Vek::GPGPU
