/*
 * Keeps device work in order through events, next to helpers for memory pressure, profiling and
 * program lookup. A memory object remembers the event of its last write and those of the reads
 * since; a new command collects them in a WaitList, is enqueued, and leaves its own event behind.
 * Readers wait for the last write alone, while writers also wait for the reads. Each stored handle
 * carries one reference, taken or handed over on entry and released on removal.
 */
#include "gpu/opencl/CLServices.h"

#include <algorithm>

#include "core/Exception.h"

namespace Vek::GPGPU::OpenCL {

// Takes over the caller's reference without adding one. Passing the handle already stored here
// needs a second reference, because reset releases the first.
void Event::adopt(cl_event e) noexcept {
    reset();
    event_ = e;
}

// The new reference is taken before adopt releases the old handle, so retaining the event already
// held keeps it alive. If the retain fails, the slot ends up empty.
void Event::retain(cl_event e) noexcept {
    if (e != nullptr && cl().retainEvent(e) != CL_SUCCESS)
        e = nullptr;
    adopt(e);
}

void Event::reset() noexcept {
    if (event_ != nullptr)
        cl().releaseEvent(event_);
    event_ = nullptr;
}

void Events::add(cl_event e) noexcept {
    if (e == nullptr || std::find(events_.begin(), events_.end(), e) != events_.end())
        return;
    if (cl().retainEvent(e) == CL_SUCCESS)
        events_.push_back(e);
}

void Events::clear() noexcept {
    for (cl_event e : events_)
        cl().releaseEvent(e);
    events_.clear();
}

WaitList::~WaitList() {
    for (cl_event e : events_)
        cl().releaseEvent(e);
}

// Unlike Events::add, this throws when a reference cannot be taken, because a wait missing from
// the list would let the command start too early.
void WaitList::add(cl_event e) {
    if (e == nullptr || std::find(events_.begin(), events_.end(), e) != events_.end())
        return;
    check(cl().retainEvent(e));
    events_.push_back(e);
}

void WaitList::addLastWrite(const CLMemory &m) {
    if (m.lastWrite)
        add(m.lastWrite->get());
}

void WaitList::addReads(const CLMemory &m) {
    if (m.reads)
        for (cl_event e : m.reads->list())
            add(e);
}

void WaitList::addPending(const CLDriverContext &c) {
    for (cl_event e : c.pendingEvents)
        add(e);
}

Command::Command(CLDriverContext &c) : c_(c) {
    wait_.addPending(c);
}

Command::~Command() {
    if (event_ != nullptr)
        cl().releaseEvent(event_);
}

Command &Command::reads(CLMemory &m) {
    wait_.addLastWrite(m);
    read_.push_back(&m);
    return *this;
}

Command &Command::writes(CLMemory &m) {
    wait_.addLastWrite(m);
    wait_.addReads(m);
    written_.push_back(&m);
    return *this;
}

// Objects are kept as pointers, so they must live until this call. One both read and written is
// recorded as written only, since its last write already stands for this command. Without an event
// nothing changes.
void Command::done() {
    if (event_ == nullptr)
        return;
    for (CLMemory *m : written_) {
        m->lastWrite->retain(event_);
        m->reads->clear();
    }
    for (CLMemory *m : read_)
        if (std::find(written_.begin(), written_.end(), m) == written_.end())
            m->reads->add(event_);
}

cl_int waitForObject(CLDriverContext &c, const CLMemory &m) noexcept {
    // Without Async, runs need not leave events to wait for, so the whole queue is finished.
    if (!c.Async)
        return c.queue != nullptr ? cl().finish(c.queue) : CL_SUCCESS;
    std::vector<cl_event> events;
    if (m.lastWrite && m.lastWrite->get() != nullptr)
        events.push_back(m.lastWrite->get());
    if (m.reads)
        for (cl_event e : m.reads->list())
            if (std::find(events.begin(), events.end(), e) == events.end())
                events.push_back(e);
    if (events.empty())
        return CL_SUCCESS;
    return cl().waitForEvents(static_cast<cl_uint>(events.size()), events.data());
}

void waitForObjectOrThrow(CLDriverContext &c, const CLMemory &m) {
    check(waitForObject(c, m));
}

namespace {

bool isGlShared(const CLMemory &m) {
    return m.sourceKind == SourceKind::GlTexture || m.sourceKind == SourceKind::GlBuffer ||
           m.sourceKind == SourceKind::GlRenderbuffer;
}

bool isBufferView(const CLMemory &m) {
    return m.sourceKind == SourceKind::ClBufferAsImage || m.sourceKind == SourceKind::ClBufferWithStrideAsImage;
}

} // namespace

namespace {

// Orders access to a view after earlier work and makes the barrier's event the view's last write.
// Where an earlier write is recorded, two barriers go in: the first covers what is queued, and the
// second also waits for the collected events. Before OpenCL 1.2 the barrier yields no event, so
// the last write becomes empty.
cl_int orderViewStatus(CLDriverContext &c, CLMemory &m) noexcept {
    const bool events = c.atLeast12();
    try {
        if (m.lastWrite->get() != nullptr) {
            WaitList wait;
            wait.addLastWrite(m);
            wait.addReads(m);
            wait.addPending(c);
            cl_event first = nullptr;
            if (const cl_int s = enqueueBarrierVersioned(c, 0, nullptr, events ? &first : nullptr))
                return s;
            if (first != nullptr) {
                wait.add(first);
                cl().releaseEvent(first);
            }
            m.lastWrite->reset();
            cl_event last = nullptr;
            const cl_int s = enqueueBarrierVersioned(c, wait.count(), wait.data(), events ? &last : nullptr);
            m.lastWrite->adopt(last);
            return s;
        }
        cl_event last = nullptr;
        const cl_int s = enqueueBarrierVersioned(c, 0, nullptr, events ? &last : nullptr);
        m.lastWrite->adopt(last);
        return s;
    } catch (const Vek::Exception &) {
        return CL_OUT_OF_HOST_MEMORY; // a wait list that could not take a reference
    }
}

} // namespace

void orderImageBufferAccess(CLDriverContext &c, CLMemory &m) {
    check(orderViewStatus(c, m));
}

void beginDeviceUse(CLDriverContext &c, CLMemory &m) {
    if (m.acquired)
        return;
    if (isGlShared(m))
        // The copy layer between OpenGL and OpenCL owns these kinds; no OpenCL object is
        // ever made of them on this platform.
        throw Vek::Exception("OpenCL error", "CL_INVALID_GL_OBJECT");
    if (isBufferView(m)) {
        orderImageBufferAccess(c, m);
        // Set only after the barrier succeeded, so a failed attempt is repeated at the next use.
        m.acquired = true;
    }
}

void endDeviceUse(CLDriverContext &c, CLMemory &m) noexcept {
    if (!m.acquired)
        return;
    // This function cannot throw, so a failed barrier is latched for a later raiseLatchedError;
    // the view counts as given back either way.
    if (isBufferView(m))
        c.latchError(orderViewStatus(c, m));
    m.acquired = false;
}

bool makeRoom(CLDriverContext &c, Host *host, std::uint64_t bytes) {
    // The host is asked first; if it declines or throws, the driver's own pool is tried.
    if (auto askHost = reinterpret_cast<AllocationHook>(hook(c, DriverQuery::AllocationFailureHook))) {
        try {
            if (askHost(host, &c, bytes, hook(c, DriverQuery::HookUserWord)))
                return true;
        } catch (...) {
        }
    }
    return c.pool.makeRoom(bytes, true);
}

void measureLastRun(CLDriverContext &c, cl_event event) {
    if (!c.profilingRequested || !c.queueProfiling || event == nullptr)
        return;
    check(cl().waitForEvents(1, &event));
    cl_ulong start = 0, end = 0;
    check(cl().getEventProfilingInfo(event, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr));
    check(cl().getEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof(start), &start, nullptr));
    // OpenCL reports nanoseconds: a difference of 2500000 becomes 0.0025 seconds.
    c.lastProfiledSeconds = static_cast<float>(static_cast<double>(end - start) * 1e-9);
}

// A null entry in the map records a failed build and throws at each lookup, while null returned to
// the caller means the name has no entry.
void *findBuiltProgram(CLDriverContext &c, const std::string &name) {
    const auto found = c.programs.find(name);
    if (found == c.programs.end())
        return nullptr;
    if (found->second == nullptr)
        throw Vek::Exception("OpenCL error", "CL_BUILD_PROGRAM_FAILURE");
    return found->second;
}

cl_int enqueueMarkerVersioned(CLDriverContext &c, cl_uint count, const cl_event *list, cl_event *event) {
    if (c.atLeast12() && cl().enqueueMarkerWithWaitList != nullptr)
        return cl().enqueueMarkerWithWaitList(c.queue, count, list, event);
    return cl().enqueueMarker(c.queue, event);
}

// The older call takes no wait list; it holds back later commands until everything queued before
// has finished. It gives no event either, so the caller's handle is set to null rather than left
// unset.
cl_int enqueueBarrierVersioned(CLDriverContext &c, cl_uint count, const cl_event *list, cl_event *event) {
    if (c.atLeast12() && cl().enqueueBarrierWithWaitList != nullptr)
        return cl().enqueueBarrierWithWaitList(c.queue, count, list, event);
    if (event != nullptr)
        *event = nullptr;
    return cl().enqueueBarrier(c.queue);
}

} // namespace Vek::GPGPU::OpenCL
