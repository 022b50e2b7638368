#pragma once

// The table of operations through which everything above a GPU driver reaches it. Two
// process-wide constant instances exist (OpenCL and OpenGL); a context holds a pointer to
// the table it uses next to the driver context it made with it. Code above the drivers asks
// the table what it can do (its numbered queries) rather than which instance it is, so a
// further driver needs no edit there. The slot order is fixed: a new capability becomes a
// new query number (DriverCodes.h), never a new slot.
//
// Handles are opaque: a driver context, a memory object and a program are the driver's own
// records behind void pointers. Every memory record begins with DriverMemoryHead, which the
// shared host-pixel helpers read. Operations fail by throwing Vek::Exception.

#include <cstdint>

#include "core/PixelFormat.h"
#include "core/Rect.h"
#include "gpu/DriverCodes.h"
#include "gpu/ProgramSource.h"

namespace Vek::GPGPU {
class Host;

// The fields every driver's memory record starts with.
struct DriverMemoryHead {
    DriverMemoryHead() = default;
    DriverMemoryHead(const DriverMemoryHead &) = delete;
    DriverMemoryHead &operator=(const DriverMemoryHead &) = delete;
    // Drivers derive their records from the head; a record is deleted through it.
    virtual ~DriverMemoryHead() = default;

    void *pixels = nullptr; // host pixel (rect.x0, rect.y0); null without host pixels
    void *block = nullptr;  // the host block owning the pixels; null when borrowed
    Vek::IP::Rect rect{0, 0, 0, 0};
    Vek::IP::PixelFormat format;
    std::int32_t rowBytes = 0;
    std::int32_t kind = 0; // MemoryKind
};
} // namespace Vek::GPGPU

struct Driver {
    using Host = Vek::GPGPU::Host;
    using Rect = Vek::IP::Rect;
    using PixelFormat = Vek::IP::PixelFormat;
    using KernelArgument = Vek::IP::KernelArgument;

    // 0: a new driver context, or null (the OpenGL driver without the GL level it needs).
    // The two descriptors are read by neither driver.
    void *(*createContext)(Host *host, const void *hostContext, const void *format, const void *device, int deviceKind,
                           const char *options) = nullptr;
    void (*destroyContext)(Host *host, void *context) = nullptr;              // 1: null does nothing
    void (*beginUse)(Host *host, void *context) = nullptr;                    // 2
    void (*makeCurrent)(Host *host, void *context) = nullptr;                 // 3
    void (*flush)(Host *host, void *context) = nullptr;                       // 4: reports latched errors
    void (*releasePooled)(Host *host, void *context) = nullptr;               // 5
    int (*query)(Host *host, void *context, int number, void *arg) = nullptr; // 6
    void (*control)(Host *host, void *context, int number, std::int32_t value, void *arg) = nullptr;     // 7
    void *(*saveState)(Host *host, void *context) = nullptr;                                             // 8
    void (*restoreState)(Host *host, void *state) = nullptr;                                             // 9
    void (*clearCurrent)(Host *host, void *context) = nullptr;                                           // 10
    bool (*formatSupported)(Host *host, void *context, const PixelFormat &format, int access) = nullptr; // 11
    void *(*createImage)(Host *host, void *context, const Rect &rect, const PixelFormat &format,
                         int access) = nullptr; // 12
    void *(*createHostMemory)(Host *host, void *context, const Rect &rect, const PixelFormat &format, void *pixels,
                              std::int64_t rowBytes) = nullptr; // 13
    void *(*createSharedMemory)(Host *host, void *context, const Rect &rect, const PixelFormat &format, void *source,
                                int sourceKind, int access) = nullptr; // 14
    void *(*createRenderTarget)(Host *host, void *context, const Rect &rect,
                                const PixelFormat &format) = nullptr;               // 15
    void (*freeMemory)(Host *host, void *context, void *memory) = nullptr;          // 16: null does nothing
    void (*beginMemoryUse)(Host *host, void *context, void *memory) = nullptr;      // 17
    void (*endMemoryUse)(Host *host, void *context, void *memory) = nullptr;        // 18
    void (*upload)(Host *host, void *context, void *memory, int useCode) = nullptr; // 19
    void (*copy)(Host *host, void *context, const Rect &source, const Rect &destination, void *sourceMemory,
                 void *destinationMemory) = nullptr;                                               // 20
    void (*clear)(Host *host, void *context, const Rect &rect, void *memory) = nullptr;            // 21
    int (*memoryInfo)(Host *host, void *context, void *memory, int selector, void *out) = nullptr; // 22
    void (*memoryFlag)(Host *host, void *context, void *memory, int selector, std::int32_t value,
                       void *arg) = nullptr; // 23
    // 24 and 25: a built program. The arguments, when given, carry the pixel conversion of
    // drivers that take it as program arguments (query ScaledPrograms).
    void *(*buildProgram)(Host *host, void *context, const char *text, const char *secondText, const char *options,
                          const KernelArgument *arguments) = nullptr;
    void *(*buildVariant)(Host *host, void *context, const char *text, const char *secondText, const char *options,
                          const KernelArgument *arguments) = nullptr;
    void (*freeProgram)(Host *host, void *context, void *program) = nullptr; // 26: null does nothing
    int (*programInfo)(Host *host, void *context, void *program, int selector, void *out) = nullptr; // 27
    void (*programParameter)(Host *host, void *context, void *program, int selector,
                             std::int32_t value) = nullptr; // 28
    // 29: runs the program over the output rectangle; the argument list ends with type 0.
    int (*runProgram)(Host *host, void *context, void *program, const Rect &output, void *outputMemory,
                      void *const *inputs, int inputCount, const KernelArgument *arguments, void *work) = nullptr;
    // 30: as 29 with a mesh memory object after the output memory.
    int (*runVariant)(Host *host, void *context, void *program, const Rect &output, void *outputMemory, void *mesh,
                      void *const *inputs, int inputCount, const KernelArgument *arguments, void *work) = nullptr;
};

static_assert(sizeof(Driver) == 31 * sizeof(void (*)()), "the driver table has 31 slots");

namespace Vek::GPGPU {

// Whether the driver builds OpenCL C programs, the language the filters' program texts (the
// packed program tables and the options they are built with) are written in. A filter asks
// this before it describes or builds a program; a driver that answers no gets no program and
// the filter renders on the CPU. A null driver, or one without queries, answers no.
inline bool buildsOpenClPrograms(const Driver *driver, Host *host, void *context) {
    return driver != nullptr && driver->query != nullptr &&
           driver->query(host, context, DriverQuery::CompilesKernels, nullptr) > 0;
}

} // namespace Vek::GPGPU
