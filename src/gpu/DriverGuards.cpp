#include "gpu/DriverGuards.h"

namespace Vek::GPGPU {

DriverStateSaver::DriverStateSaver(const Driver *d, Host *h) : driver(d), host(h) {
    if (driver && host)
        state = driver->saveState(host, nullptr);
}

void DriverStateSaver::reset(const Driver *d, Host *h) {
    if (d == driver && h == host)
        return;
    if (driver && host && state)
        driver->restoreState(host, state);
    driver = d;
    host = h;
    state = nullptr;
    if (driver && host)
        state = driver->saveState(host, nullptr);
}

void DriverStateSaver::restore() noexcept {
    if (!driver && !host)
        return;
    if (driver && host && state) {
        try {
            driver->restoreState(host, state);
        } catch (...) {
        }
    }
    driver = nullptr;
    host = nullptr;
    state = nullptr;
}

DriverWorkScope::DriverWorkScope(const Driver *d, Host *h, void *c, bool makeCurrent, bool pool)
    : driver(d), host(h), context(c), releasePool(pool) {
    if (driver && host && context && makeCurrent)
        driver->beginUse(host, context);
}

void DriverWorkScope::end() {
    if (!driver || !host || !context)
        return;
    void *const c = context;
    context = nullptr;
    if (releasePool)
        driver->releasePooled(host, c);
    driver->flush(host, c);
}

DriverWorkScope::~DriverWorkScope() {
    try {
        end();
    } catch (...) {
    }
}

MemoryUseScope::MemoryUseScope(const Driver *d, Host *h, void *c, void *m) : driver(d), host(h), context(c), memory(m) {
    driver->beginMemoryUse(host, context, memory);
}

MemoryUseScope::~MemoryUseScope() {
    if (!driver || !host || !memory)
        return;
    void *const m = memory;
    memory = nullptr;
    try {
        driver->endMemoryUse(host, context, m);
    } catch (...) {
    }
}

void GpuMemoryGuard::release() noexcept {
    void *const m = memory;
    memory = nullptr;
    if (m && driver) {
        try {
            driver->freeMemory(host, context, m);
        } catch (...) {
        }
    }
}

void DriverContextGuard::release() noexcept {
    void *const c = context;
    context = nullptr;
    if (c && driver) {
        try {
            driver->destroyContext(host, c);
        } catch (...) {
        }
    }
}

void DriverEventGuard::release() noexcept {
    if (event && driver) {
        try {
            driver->query(host, context, DriverQuery::ReleaseEvent, &event);
        } catch (...) {
        }
    }
    event = nullptr;
}

int runDriverProgram(const Driver *driver, Host *host, void *context, void *program, const Vek::IP::Rect &output,
                     void *outputMemory, void *const *inputs, int inputCount, const Vek::IP::KernelArgument *arguments,
                     void *work) {
    return driver->runProgram(host, context, program, output, outputMemory, inputs, inputCount, arguments, work);
}

} // namespace Vek::GPGPU
