/*
 * Fills the driver table for OpenGL, pointing entries either straight at the Vek::GL functions or
 * at the small adapters here, which mainly manage the thread's current CGL context. A use starts
 * with beginUse, which stores the caller's context in the driver record and picks the working one;
 * flush ends it by releasing cached objects and making the stored context current again. saveState
 * and restoreState are a separate pair that keeps its context in a heap record, not in the driver
 * record.
 */
#include "gpu/gl/OpenGLDriver.h"

#include <memory>

#include "gpu/gl/GLDriverContext.h"
#include "gpu/gl/GLMemory.h"
#include "gpu/gl/GLProgram.h"
#include "gpu/gl/GLTransfer.h"

namespace Vek::GPGPU {

namespace {

using Vek::GL::record;

void *createContext(Host *host, const void *, const void *, const void *device, int kind, const char *options) {
    return Vek::GL::createContext(host, device, kind, options);
}

// The caller's context is read before the switch, since afterwards the working one would be
// remembered instead. A context in slot 3 wins over hostContext; with neither, working keeps its
// old value and the current context stays.
void beginUse(Host *, void *context) {
    Vek::GL::GLDriverContext &c = record(context);
    c.remembered.context = CGLGetCurrentContext();
    if (c.slots[3].context != nullptr)
        c.working = {c.slots[3].context, c.slots[3].screen};
    else if (c.hostContext.context != nullptr)
        c.working = c.hostContext;
    else
        return;
    Vek::GL::makeCurrent(c.working.context);
}

void makeCurrent(Host *, void *context) {
    Vek::GL::makeWorkingCurrent(record(context));
}

void flush(Host *host, void *context) {
    Vek::GL::GLDriverContext &c = record(context);
    Vek::GL::makeWorkingCurrent(c);
    c.pool.drain();
    // Emptying the member first keeps the loop independent of whatever freeProgram does to
    // c.builtIns; the explicit clear is needed because a moved-from container has unspecified
    // contents.
    auto programs = std::move(c.builtIns);
    c.builtIns.clear();
    for (auto &entry : programs)
        if (entry.second.program != nullptr)
            openGLDriver().freeProgram(host, context, static_cast<Vek::GL::Program *>(entry.second.program));
    Vek::GL::makeCurrent(c.remembered.context);
}

// Unlike flush, this keeps the built-in programs and leaves the working context current.
void releasePooled(Host *, void *context) {
    Vek::GL::GLDriverContext &c = record(context);
    Vek::GL::makeWorkingCurrent(c);
    c.pool.drain();
}

// The caller owns the record until it passes it to restoreState, which deletes it, so each saved
// state may be restored once. With no context current the record is still non-null and holds a
// null context.
void *saveState(Host *, void *) {
    return std::make_unique<Vek::GL::ContextRecord>(Vek::GL::ContextRecord{CGLGetCurrentContext(), 0}).release();
}

void restoreState(Host *, void *state) {
    std::unique_ptr<Vek::GL::ContextRecord> saved(static_cast<Vek::GL::ContextRecord *>(state));
    if (!saved)
        return;
    try {
        Vek::GL::makeCurrent(saved->context);
    } catch (...) {
        // The caller's context comes back whatever the context being left still had pending.
        CGLSetCurrentContext(saved->context);
    }
}

void clearCurrent(Host *, void *) {
    Vek::GL::makeCurrent(nullptr);
}

bool formatSupported(Host *, void *, const Vek::IP::PixelFormat &, int) {
    return true;
}

int programInfo(Host *, void *, void *, int, void *) {
    return -1;
}

void programParameter(Host *, void *, void *, int, std::int32_t) {}

Driver makeTable() {
    Driver d;
    d.createContext = createContext;
    d.destroyContext = Vek::GL::destroyContext;
    d.beginUse = beginUse;
    d.makeCurrent = makeCurrent;
    d.flush = flush;
    d.releasePooled = releasePooled;
    d.query = Vek::GL::query;
    d.control = Vek::GL::control;
    d.saveState = saveState;
    d.restoreState = restoreState;
    d.clearCurrent = clearCurrent;
    d.formatSupported = formatSupported;
    d.createImage = Vek::GL::createImage;
    d.createHostMemory = Vek::GL::createHostMemory;
    d.createSharedMemory = Vek::GL::createSharedMemory;
    d.createRenderTarget = Vek::GL::createRenderTarget;
    d.freeMemory = Vek::GL::freeMemory;
    d.beginMemoryUse = Vek::GL::beginMemoryUse;
    d.endMemoryUse = Vek::GL::endMemoryUse;
    d.upload = Vek::GL::upload;
    d.copy = Vek::GL::copy;
    d.clear = Vek::GL::clear;
    d.memoryInfo = Vek::GL::memoryInfo;
    d.memoryFlag = Vek::GL::memoryFlag;
    d.buildProgram = Vek::GL::buildProgram;
    d.buildVariant = Vek::GL::buildVariant;
    d.freeProgram = Vek::GL::freeProgram;
    d.programInfo = programInfo;
    d.programParameter = programParameter;
    d.runProgram = Vek::GL::runProgram;
    d.runVariant = Vek::GL::runVariant;
    return d;
}

} // namespace

// The table is built on the first call, and later calls return the same object, so comparing
// addresses identifies this driver.
const Driver &openGLDriver() {
    static const Driver table = makeTable();
    return table;
}

} // namespace Vek::GPGPU
