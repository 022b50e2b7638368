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
    Unassigned = 1019,         // answered by neither driver
    FurtherIdentity = 1020,    // Q: text pointer out
    HasExtension = 1021,       // Q: argument = extension name
    DeviceCount = 1022,        // Q: usable devices; works without a context
    GlSharing = 1023,          // Q: sharing with OpenGL usable
    Reserved1024 = 1024,       // Q: reserved flag
    CompilesKernels = 1025,    // Q: compiles OpenCL C; C: the peer's image support
    IOSurfaceSharing = 1026,   // Q: surface sharing with images over buffers usable
    ImageFromBuffer = 1027,    // Q: buffers can be read as images
    OwnGlContext = 1028,       // Q: pointer out: the driver's own GL context record
    ImagesInUse = 1029,        // Q: image objects in use
    EventWait = 1030,          // Q: can wait for the event kind; C: waits for an EventRecord
    RunTiming = 1031,          // Q: float seconds of the last timed run; C: timing on/off
    HostHook0 = 1032,          // C: host hooks, one word each, 1032 to 1041
    HostHook1 = 1033,
    HostHook2 = 1034,
    HostHook3 = 1035,
    HostHook4 = 1036,
    HostHook5 = 1037,
    HostHook6 = 1038,
    HostHook7 = 1039,
    HostHook8 = 1040,
    HostHook9 = 1041,
    ImageSupport = 1042, // Q: 0 makes programs compile with FAKE_IMAGE_SUPPORT
    Asynchronous = 1043, // Q: commands are ordered by events
    Reserved1044 = 1044,
    Reserved1045 = 1045,
    SyncObjects = 1046, // Q: sync objects supported
    ThreadSafe = 1047,  // Q: the context may be used by several threads
    Reserved1048 = 1048,
    Reserved1049 = 1049,
    SwizzledPrograms = 1050,      // Q: programs may work in a swizzled channel order
    TakesGeneratedKernels = 1051, // Q: generated kernels taken without compiling OpenCL C
    ScaledPrograms = 1052,        // Q: programs take the conversion as arguments
    CreateUserEvent = 1053,       // Q: event out
    QueueMarker = 1054,           // Q: event out, completes when all queued work is done
    ReleaseEvent = 1055,          // Q: event in/out, released and nulled
    HostWaitEvent = 1056,         // C: the host waits for the event
    DeviceWaitEvent = 1057,       // C: later device work waits for the event
    CompleteUserEvent = 1058,     // C: marks a user event complete
    MaxWorkGroup = 1059,          // Q: three 64-bit work-item sizes out
    PoolLimit = 1060,             // Q/C: byte limit of the released-memory pool
    CacheNotification = 1061,     // Q/C: context cache built (1) or destroyed (-1); no context needed
    VectorWidthChar = 1062,       // Q: preferred vector widths, 64-bit out
    VectorWidthShort = 1063,
    VectorWidthHalf = 1064,
    VectorWidthFloat = 1065,
    ThreadGroupWidth = 1066,    // Q: 32 NVIDIA, 64 ATI or AMD, 8 Intel
    DeviceDescription = 1067,   // Q: five 32-bit words out
    IsObfuscated = 1068,        // Q: the text begins with "//OBFUSCATE"
    ObfuscateIdentifier = 1069, // Q: rewrites an identifier buffer (34 bytes) in place
    CapabilityLevel = 1070,     // Q: 32-bit out, reserved capability level
    Last = 1070,
};
} // namespace DriverQuery

// Access of a memory object (createImage, createHostMemory, createSharedMemory).
namespace AccessMode {
enum : int { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };
}

// What a memory object is (memoryInfo selector 6 and the common head's kind).
namespace MemoryKind {
enum : int { HostMemory = 0, MeshTarget = 1, Image = 2, GlDrawable = 3, Buffer = 4 };
}

// What the source pointer of createSharedMemory designates; 12 and 13 are unused and an
// unknown kind makes the slot answer null.
namespace SourceKind {
enum : int {
    GlDrawableDefault = 0,
    ClImage = 1,
    ClBuffer = 2,
    ClBufferWithStride = 3,
    ClBufferAsImage = 4,
    ClBufferWithStrideAsImage = 5,
    SharedMemory = 6,
    GlDrawable7 = 7,
    GlDrawable8 = 8,
    GlTexture = 9,
    GlBuffer = 10,
    GlRenderbuffer = 11,
    Unused12 = 12,
    Unused13 = 13,
    Surface = 14,
};
}

// What Driver::upload does with an object.
namespace UseCode {
enum : int { BackToHost = 2, DeviceReadWrite = 3, DeviceRead = 4, BufferAsImage = 5, GlCopyPass = 6 };
}

// Event kinds of query and control 1030.
namespace EventKind {
enum : int { WaitAll0 = 0, WaitAll = 1, Nothing = 2, ClEventWithContext = 3, ClEvent = 4, GlSync = 5 };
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

// The pointer argument of control 1030 for event kinds 3 and 4.
struct EventRecord {
    void *event = nullptr;
    void *clContext = nullptr;
};

} // namespace Vek::GPGPU
