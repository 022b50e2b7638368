#pragma once

// Scope objects that pair driver operations. Their releasing side swallows exceptions, so
// they may run while another exception unwinds; only DriverWorkScope::end reports.

#include <cstdint>

#include "gpu/Driver.h"

namespace Vek::GPGPU {

// Saves the calling thread's driver state and puts it back.
class DriverStateSaver {
public:
    DriverStateSaver() = default;
    DriverStateSaver(const Driver *driver, Host *host);
    DriverStateSaver(const DriverStateSaver &) = delete;
    DriverStateSaver &operator=(const DriverStateSaver &) = delete;
    ~DriverStateSaver() { restore(); }

    // Restores the saved state and saves it again for a new driver and host; nothing when
    // both are the ones already held.
    void reset(const Driver *driver, Host *host);
    void restore() noexcept;

    const Driver *driver = nullptr;
    Host *host = nullptr;
    void *state = nullptr;
};

// One unit of work on a driver context: beginUse, then releasePooled (when asked) and flush.
class DriverWorkScope {
public:
    DriverWorkScope(const Driver *driver, Host *host, void *context, bool makeCurrent, bool releasePool);
    DriverWorkScope(const DriverWorkScope &) = delete;
    DriverWorkScope &operator=(const DriverWorkScope &) = delete;
    ~DriverWorkScope();

    // Once only; the exception of releasePooled or flush passes, and the scope counts as
    // ended anyway.
    void end();

    const Driver *driver;
    Host *host;
    void *context;
    bool releasePool;
};

// beginMemoryUse on construction, endMemoryUse on destruction.
class MemoryUseScope {
public:
    MemoryUseScope(const Driver *driver, Host *host, void *context, void *memory);
    MemoryUseScope(const MemoryUseScope &) = delete;
    MemoryUseScope &operator=(const MemoryUseScope &) = delete;
    ~MemoryUseScope();

    const Driver *driver;
    Host *host;
    void *context;
    void *memory;
};

// Frees a memory object when released or destroyed.
class GpuMemoryGuard {
public:
    GpuMemoryGuard(const Driver *driver, Host *host, void *context) : driver(driver), host(host), context(context) {}
    GpuMemoryGuard(const GpuMemoryGuard &) = delete;
    GpuMemoryGuard &operator=(const GpuMemoryGuard &) = delete;
    ~GpuMemoryGuard() { release(); }
    void release() noexcept;

    const Driver *driver;
    Host *host;
    void *context;
    void *memory = nullptr;
};

// Destroys a driver context when released or destroyed.
class DriverContextGuard {
public:
    DriverContextGuard(const Driver *driver, Host *host) : driver(driver), host(host) {}
    DriverContextGuard(const DriverContextGuard &) = delete;
    DriverContextGuard &operator=(const DriverContextGuard &) = delete;
    ~DriverContextGuard() { release(); }
    void release() noexcept;

    const Driver *driver;
    Host *host;
    void *context = nullptr;
};

// Releases an event (query ReleaseEvent) when released or destroyed.
class DriverEventGuard {
public:
    DriverEventGuard(const Driver *driver, Host *host, void *context) : driver(driver), host(host), context(context) {}
    DriverEventGuard(const DriverEventGuard &) = delete;
    DriverEventGuard &operator=(const DriverEventGuard &) = delete;
    ~DriverEventGuard() { release(); }
    void release() noexcept;

    const Driver *driver;
    Host *host;
    void *context;
    void *event = nullptr;
};

// Driver::runProgram with everything after the driver passed unchanged.
int runDriverProgram(const Driver *driver, Host *host, void *context, void *program, const Vek::IP::Rect &output,
                     void *outputMemory, void *const *inputs, int inputCount, const Vek::IP::KernelArgument *arguments,
                     void *work);

} // namespace Vek::GPGPU
