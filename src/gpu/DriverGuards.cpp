/*
 * Each scope object pairs an opening driver call with its closing one. Closing steps run through
 * quietly, so destructors never throw, while reset, end and the constructors let driver exceptions
 * pass. Where a handle could be closed twice, it is cleared around the closing call, which makes a
 * second release do nothing.
 */
#include "gpu/DriverGuards.h"

namespace Vek::GPGPU {

namespace {
// The releasing side runs while another exception may be unwinding: a failing driver call
// there is dropped.
template <class Call> void quietly(Call call) noexcept {
    try {
        call();
    } catch (...) {
    }
}
} // namespace

DriverStateSaver::DriverStateSaver(const Driver *d, Host *h) : driver(d), host(h) {
    if (driver && host)
        state = driver->saveState(host, nullptr);
}

void DriverStateSaver::reset(const Driver *d, Host *h) {
    if (d == driver && h == host)
        return;
    // The old state goes back through the driver and host that saved it, before either is
    // replaced. If this throws, the members still describe the old binding.
    if (driver && host && state)
        driver->restoreState(host, state);
    driver = d;
    host = h;
    // Cleared before the new save, so that a throwing saveState leaves nothing for the destructor
    // to restore.
    state = nullptr;
    if (driver && host)
        state = driver->saveState(host, nullptr);
}

void DriverStateSaver::restore() noexcept {
    if (!driver && !host)
        return;
    if (driver && host && state)
        quietly([&] { driver->restoreState(host, state); });
    driver = nullptr;
    host = nullptr;
    state = nullptr;
}

DriverWorkScope::DriverWorkScope(const Driver *d, Host *h, void *c, bool makeCurrent, bool pool)
    : driver(d), host(h), context(c), releasePool(pool) {
    // Skipping beginUse does not skip the closing side: end still flushes.
    if (driver && host && context && makeCurrent)
        driver->beginUse(host, context);
}

void DriverWorkScope::end() {
    if (!driver || !host || !context)
        return;
    void *const c = context;
    // Cleared before the driver calls, so when one throws, the destructor's own end finds no
    // context and does not repeat them. A throwing releasePooled also skips the flush.
    context = nullptr;
    if (releasePool)
        driver->releasePooled(host, c);
    driver->flush(host, c);
}

DriverWorkScope::~DriverWorkScope() {
    quietly([&] { end(); });
}

MemoryUseScope::MemoryUseScope(const Driver *d, Host *h, void *c, void *m) : driver(d), host(h), context(c), memory(m) {
    // If this throws, the object was never constructed and endMemoryUse does not run.
    driver->beginMemoryUse(host, context, memory);
}

MemoryUseScope::~MemoryUseScope() {
    if (!driver || !host || !memory)
        return;
    void *const m = memory;
    memory = nullptr;
    quietly([&] { driver->endMemoryUse(host, context, m); });
}

void GpuMemoryGuard::release() noexcept {
    void *const m = memory;
    memory = nullptr;
    if (m && driver)
        quietly([&] { driver->freeMemory(host, context, m); });
}

void DriverContextGuard::release() noexcept {
    void *const c = context;
    context = nullptr;
    if (c && driver)
        quietly([&] { driver->destroyContext(host, c); });
}

void DriverEventGuard::release() noexcept {
    // The query receives the address of the handle, so the member is cleared only afterwards.
    if (event && driver)
        quietly([&] { driver->query(host, context, DriverQuery::ReleaseEvent, &event); });
    event = nullptr;
}

int runDriverProgram(const Driver *driver, Host *host, void *context, void *program, const Vek::IP::Rect &output,
                     void *outputMemory, void *const *inputs, int inputCount, const Vek::IP::KernelArgument *arguments,
                     void *work) {
    return driver->runProgram(host, context, program, output, outputMemory, inputs, inputCount, arguments, work);
}

} // namespace Vek::GPGPU
