/*
 * Plays a GPU driver for tests: free functions fill a table of slots, and a slot finds its fake
 * from the context handle, goes through enter to be logged, held up or failed, and then answers
 * from what the test has set or from the fake's own records. One mutex guards the log and the
 * records, so slots may run on several threads. The answers and hooks are read without it and must
 * be set before those threads start.
 */
#include "support/FakeDriver.h"

#include <atomic>
#include <cstring>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/GpuHost.h"
#include "gpu/HostPixels.h"

namespace Vek::Test {

using Vek::GPGPU::Host;
using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

namespace {
// The newest fake; each fake remembers the one it displaced.
std::atomic<FakeDriver *> gActive{nullptr};

std::string num(long long v) {
    return std::to_string(v);
}

// A null context falls back to the newest fake and throws when there is none. Another value is
// cast unchecked, so it must come from context().
FakeDriver &fake(void *context) {
    FakeDriver *f = FakeDriver::of(context);
    if (!f)
        throw Vek::Exception("FakeDriver", "no fake driver");
    return *f;
}

void *createContext(Host *, const void *, const void *, const void *, int kind, const char *options) {
    FakeDriver &f = fake(nullptr);
    // Logged before the null answer, so a refused creation counts too. Without options the line
    // ends in a blank, which count("createContext") still matches.
    f.enter("createContext", "createContext " + num(kind) + " " + (options ? options : ""));
    return f.createReturnsNull ? nullptr : f.context();
}
void destroyContext(Host *, void *c) {
    // Has to come before fake(), which would route null to the newest fake and count a destruction
    // there.
    if (!c)
        return;
    FakeDriver &f = fake(c);
    // Counted before enter, so a destruction that is made to throw still counts.
    f.noteDestroyed();
    f.enter("destroyContext", "destroyContext");
}
void beginUse(Host *, void *c) {
    fake(c).enter("beginUse", "beginUse");
}
void makeCurrent(Host *, void *c) {
    fake(c).enter("makeCurrent", "makeCurrent");
}
void flush(Host *, void *c) {
    fake(c).enter("flush", "flush");
}
void releasePooled(Host *, void *c) {
    fake(c).enter("releasePooled", "releasePooled");
}
int query(Host *, void *c, int number, void *arg) {
    FakeDriver &f = fake(c);
    f.enter("query", "query " + num(number));
    // The hook replaces the map completely: numbers it does not know do not fall through to
    // queries.
    if (f.onQuery)
        return f.onQuery(number, arg);
    const auto it = f.queries.find(number);
    return it == f.queries.end() ? -1 : it->second;
}
void control(Host *, void *c, int number, std::int32_t value, void *) {
    fake(c).enter("control", "control " + num(number) + " " + num(value));
}
// No context is passed here, so the newest fake serves as the saved state, and restoreState finds
// its way back through that pointer.
void *saveState(Host *, void *) {
    FakeDriver &f = fake(nullptr);
    f.enter("saveState", "saveState");
    return &f;
}
void restoreState(Host *, void *state) {
    fake(state).enter("restoreState", "restoreState");
}
void clearCurrent(Host *, void *c) {
    fake(c).enter("clearCurrent", "clearCurrent");
}
bool formatSupported(Host *, void *c, const PixelFormat &format, int access) {
    FakeDriver &f = fake(c);
    f.enter("formatSupported", "formatSupported " + num(format.order) + " " + num(format.type) + " " + num(access));
    return f.onFormatSupported ? f.onFormatSupported(format, access) : true;
}
void *createImage(Host *host, void *c, const Rect &rect, const PixelFormat &format, int access) {
    FakeDriver &f = fake(c);
    f.enter("createImage", "createImage " + num(access));
    return f.makeMemory(host, rect, format, Vek::GPGPU::MemoryKind::Image);
}
void *createHostMemory(Host *host, void *c, const Rect &rect, const PixelFormat &format, void *pixels,
                       std::int64_t rowBytes) {
    FakeDriver &f = fake(c);
    f.enter("createHostMemory", "createHostMemory");
    // The record is registered first, then given pixels: the caller's own are wrapped, and null
    // means a block is allocated.
    auto *m = static_cast<FakeDriver::Memory *>(f.makeMemory(host, rect, format, Vek::GPGPU::MemoryKind::HostMemory));
    if (pixels)
        Vek::GPGPU::wrapHostPixels(host, c, m, pixels, std::int32_t(rowBytes));
    else
        Vek::GPGPU::allocateHostPixels(host, c, m);
    return m;
}
void *createSharedMemory(Host *host, void *c, const Rect &rect, const PixelFormat &format, void *source, int sourceKind,
                         int access) {
    FakeDriver &f = fake(c);
    // Noted before enter, so the source is kept even when the slot throws.
    f.noteSharedSource(source);
    f.enter("createSharedMemory", "createSharedMemory " + num(sourceKind) + " " + num(access));
    return f.makeMemory(host, rect, format, Vek::GPGPU::MemoryKind::Buffer);
}
void *createRenderTarget(Host *, void *c, const Rect &, const PixelFormat &) {
    fake(c).enter("createRenderTarget", "createRenderTarget");
    return nullptr;
}
void freeMemory(Host *host, void *c, void *memory) {
    FakeDriver &f = fake(c);
    // A throw from enter leaves the record in place, and liveMemory goes on counting it.
    f.enter("freeMemory", "freeMemory");
    f.freeMemory(host, memory);
}
void beginMemoryUse(Host *, void *c, void *) {
    fake(c).enter("beginMemoryUse", "beginMemoryUse");
}
void endMemoryUse(Host *, void *c, void *) {
    fake(c).enter("endMemoryUse", "endMemoryUse");
}
void upload(Host *, void *c, void *, int use) {
    fake(c).enter("upload", "upload " + num(use));
}
void copy(Host *host, void *c, const Rect &s, const Rect &d, void *sm, void *dm) {
    fake(c).enter("copy", "copy");
    // Pixels really move here, while upload and clear only log.
    Vek::GPGPU::copyHostPixels(host, c, s, d, static_cast<const FakeDriver::Memory *>(sm),
                               static_cast<FakeDriver::Memory *>(dm));
}
void clear(Host *, void *c, const Rect &, void *) {
    fake(c).enter("clear", "clear");
}
int memoryInfo(Host *, void *c, void *memory, int selector, void *) {
    fake(c).enter("memoryInfo", "memoryInfo " + num(selector));
    if (selector == Vek::GPGPU::MemoryInfo::ObjectKind && memory)
        return static_cast<FakeDriver::Memory *>(memory)->kind;
    return -1;
}
void memoryFlag(Host *, void *c, void *, int selector, std::int32_t value, void *arg) {
    FakeDriver &f = fake(c);
    // Noted before enter, as the source of a shared memory is.
    if (selector == Vek::GPGPU::MemoryFlag::DestinationQuad && arg)
        f.noteQuad(arg);
    f.enter("memoryFlag", "memoryFlag " + num(selector) + " " + num(value));
}
// A text beginning "BUILT " has a program handle for options, not a text.
std::string optionsText(const char *text, const char *options) {
    // Six characters are compared, the blank included. The options pointer must not be read as a
    // string in that case, so a fixed word takes its place.
    if (text && std::strncmp(text, "BUILT ", 6) == 0)
        return "<program>";
    return options ? options : "";
}

void *buildProgram(Host *, void *c, const char *text, const char *second, const char *options,
                   const KernelArgument *arguments) {
    FakeDriver &f = fake(c);
    f.enter("buildProgram", "buildProgram " + optionsText(text, options));
    return f.makeProgram(text, second, options, arguments, false);
}
// Differs from buildProgram only in the logged name and the variant flag of the record.
void *buildVariant(Host *, void *c, const char *text, const char *second, const char *options,
                   const KernelArgument *arguments) {
    FakeDriver &f = fake(c);
    f.enter("buildVariant", "buildVariant " + optionsText(text, options));
    return f.makeProgram(text, second, options, arguments, true);
}
void freeProgram(Host *, void *c, void *program) {
    FakeDriver &f = fake(c);
    f.enter("freeProgram", "freeProgram");
    f.freeProgram(program);
}
int programInfo(Host *, void *c, void *, int selector, void *) {
    fake(c).enter("programInfo", "programInfo " + num(selector));
    return -1;
}
void programParameter(Host *, void *c, void *, int selector, std::int32_t value) {
    fake(c).enter("programParameter", "programParameter " + num(selector) + " " + num(value));
}
int runProgram(Host *, void *c, void *program, const Rect &, void *, void *const *, int inputCount,
               const KernelArgument *, void *) {
    FakeDriver &f = fake(c);
    f.enter("runProgram", "runProgram " + num(inputCount));
    // The hook sees only the program handle, so a test tells programs apart by it.
    return f.onRun ? f.onRun(program) : 0;
}
int runVariant(Host *, void *c, void *program, const Rect &, void *, void *, void *const *, int inputCount,
               const KernelArgument *, void *) {
    FakeDriver &f = fake(c);
    f.enter("runVariant", "runVariant " + num(inputCount));
    return f.onRun ? f.onRun(program) : 0;
}

// Filled by position, so the order must be that of Driver's members. Neighbours with the same
// signature, such as beginMemoryUse and endMemoryUse, could be swapped without a compile error.
const Driver kTable{
    createContext,
    destroyContext,
    beginUse,
    makeCurrent,
    flush,
    releasePooled,
    query,
    control,
    saveState,
    restoreState,
    clearCurrent,
    formatSupported,
    createImage,
    createHostMemory,
    createSharedMemory,
    createRenderTarget,
    freeMemory,
    beginMemoryUse,
    endMemoryUse,
    upload,
    copy,
    clear,
    memoryInfo,
    memoryFlag,
    buildProgram,
    buildVariant,
    freeProgram,
    programInfo,
    programParameter,
    runProgram,
    runVariant,
};
} // namespace

FakeDriver::FakeDriver() : previous_(gActive.exchange(this)) {}

FakeDriver::~FakeDriver() {
    // A local copy, because a failed compare_exchange_strong writes the value it found into its
    // first argument. The previous fake returns only if this one is still the newest, so nested
    // fakes must end in reverse order.
    FakeDriver *self = this;
    gActive.compare_exchange_strong(self, previous_);
}

const Driver &FakeDriver::table() {
    return kTable;
}

FakeDriver *FakeDriver::of(void *context) {
    return context ? static_cast<FakeDriver *>(context) : gActive.load();
}

// The lock covers only the log entry. A hook may therefore block or call calls() and count()
// without a deadlock, and another thread can already see the call that is being held.
void FakeDriver::enter(const std::string &slot, const std::string &line) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(line);
    }
    if (beforeSlot)
        beforeSlot(slot);
    // Compares the bare slot name, so "query" fails queries of every number.
    if (throwIn.count(slot))
        throw Vek::Exception("FakeDriver", slot);
}

std::vector<std::string> FakeDriver::calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}

std::size_t FakeDriver::count(const std::string &call) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::size_t n = 0;
    // The added blank keeps numbers whole: "query 10" matches "query 10" but not "query 1050",
    // while "query" matches both.
    for (const auto &c : calls_)
        if (c == call || c.rfind(call + " ", 0) == 0)
            ++n;
    return n;
}

// Live records and the count of destroyed contexts stay as they are.
void FakeDriver::clearCalls() {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.clear();
    sharedSources_.clear();
    quads_.clear();
}

void *FakeDriver::makeMemory(Host *, const Rect &rect, const PixelFormat &format, int kind) {
    auto m = std::make_unique<Memory>();
    m->rect = rect;
    m->format = format;
    m->kind = kind;
    // The handle is the record's own address, taken before the move empties m.
    void *handle = m.get();
    std::lock_guard<std::mutex> g(mutex_);
    memory_[handle] = std::move(m);
    return handle;
}

// Null and unknown handles are ignored, so a second free of the same handle does nothing.
void FakeDriver::freeMemory(Host *host, void *memory) {
    if (!memory)
        return;
    std::unique_ptr<Memory> record;
    {
        std::lock_guard<std::mutex> g(mutex_);
        const auto it = memory_.find(memory);
        if (it == memory_.end())
            return;
        // Taken out of the map under the lock, so that the pixels are freed after it is released.
        record = std::move(it->second);
        memory_.erase(it);
    }
    // With a block, ownership passes to freeHostPixels, hence release(). Without one the
    // unique_ptr deletes the record on return.
    if (record->block)
        Vek::GPGPU::freeHostPixels(host, this, record.release());
}

void *FakeDriver::makeProgram(const char *text, const char *second, const char *options,
                              const KernelArgument *arguments, bool variant) {
    // The hook's handle gets no record: livePrograms does not count it.
    if (onBuild)
        return onBuild(text ? text : "", optionsText(text, options));
    auto p = std::make_unique<Program>();
    p->text = text ? text : "";
    p->secondText = second ? second : "";
    p->options = p->text.rfind("BUILT ", 0) == 0 ? "<program>" : (options ? options : "");
    p->variant = variant;
    // The list ends at the first entry with a null name; a null list gives no arguments.
    for (const KernelArgument *a = arguments; a && a->name; ++a)
        p->arguments.push_back(*a);
    void *handle = p.get();
    std::lock_guard<std::mutex> g(mutex_);
    programs_[handle] = std::move(p);
    return handle;
}

void FakeDriver::freeProgram(void *program) {
    std::lock_guard<std::mutex> g(mutex_);
    // Erasing an unknown handle does nothing, so handles from onBuild may come here too.
    programs_.erase(program);
}

void FakeDriver::noteDestroyed() {
    std::lock_guard<std::mutex> g(mutex_);
    ++destroyed_;
}

void FakeDriver::noteSharedSource(const void *source) {
    std::lock_guard<std::mutex> g(mutex_);
    // Only the address is kept, for a test to compare.
    sharedSources_.push_back(source);
}

void FakeDriver::noteQuad(const void *corners) {
    std::array<double, 4> q;
    // Copies 32 bytes at once, so later changes to the caller's corners do not show.
    std::memcpy(q.data(), corners, sizeof q);
    std::lock_guard<std::mutex> g(mutex_);
    quads_.push_back(q);
}

std::vector<const void *> FakeDriver::sharedSources() const {
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while slots go on adding.
    return sharedSources_;
}

std::vector<std::array<double, 4>> FakeDriver::quads() const {
    std::lock_guard<std::mutex> g(mutex_);
    return quads_;
}

int FakeDriver::destroyedContexts() const {
    std::lock_guard<std::mutex> g(mutex_);
    return destroyed_;
}

std::size_t FakeDriver::liveMemory() const {
    std::lock_guard<std::mutex> g(mutex_);
    // Zero once each object the fake made has been freed, which is how a test finds a leak.
    return memory_.size();
}

std::size_t FakeDriver::livePrograms() const {
    std::lock_guard<std::mutex> g(mutex_);
    return programs_.size();
}

// The handle is only looked up, never dereferenced, so a stale one gives null. The returned
// pointer lasts until freeProgram removes that record.
const FakeDriver::Program *FakeDriver::program(void *handle) const {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = programs_.find(handle);
    return it == programs_.end() ? nullptr : it->second.get();
}

} // namespace Vek::Test
