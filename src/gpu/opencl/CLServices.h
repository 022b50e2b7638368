#pragma once

// Small operations of the OpenCL driver shared by its memory, copy and run code: the wait
// lists and event bookkeeping that order commands on memory objects, the host-side wait for
// an object, the brackets around device use of views and shared objects, making room after
// a failed allocation, the run timer and the calls whose form depends on the OpenCL version.

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/Driver.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLMemory.h"

namespace Vek::GPGPU::OpenCL {

// The events a command waits for, each held once with a reference for the life of the list.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList &) = delete;
    WaitList &operator=(const WaitList &) = delete;
    ~WaitList();
    void add(cl_event e);
    void addLastWrite(const CLMemory &m);
    void addReads(const CLMemory &m);
    void addPending(const CLDriverContext &c);
    cl_uint count() const { return static_cast<cl_uint>(events_.size()); }
    const cl_event *data() const { return events_.empty() ? nullptr : events_.data(); }

private:
    std::vector<cl_event> events_;
};

// One enqueued command and the objects it touches. A command that writes an object waits
// for its last write and its pending reads; one that reads it waits for its last write;
// both wait for the context's pending events. In the asynchronous mode the command's event
// becomes the last write of what it wrote and joins the pending reads of what it read.
class Command {
public:
    explicit Command(CLDriverContext &c);
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;
    ~Command();
    Command &reads(CLMemory &m);
    Command &writes(CLMemory &m);
    cl_uint count() const { return wait_.count(); }
    const cl_event *list() const { return wait_.data(); }
    // Where the command's event goes: null in the synchronous mode.
    cl_event *event() { return c_.Async ? &event_ : nullptr; }
    // After a successful enqueue: hands the event to the objects.
    void done();

private:
    CLDriverContext &c_;
    WaitList wait_;
    std::vector<CLMemory *> read_, written_;
    cl_event event_ = nullptr;
};

// Waits on the host until the object's pending work is done: its last write and pending
// reads in the asynchronous mode, the whole queue otherwise. Answers the status.
cl_int waitForObject(CLDriverContext &c, const CLMemory &m) noexcept;
// As waitForObject, throwing a failure.
void waitForObjectOrThrow(CLDriverContext &c, const CLMemory &m);

// Before device work on an object: an image that views a buffer is ordered after what was
// queued on it; objects shared with OpenGL have no OpenCL form on this platform.
void beginDeviceUse(CLDriverContext &c, CLMemory &m);
// After device work: views are ordered again; nothing for objects never begun.
void endDeviceUse(CLDriverContext &c, CLMemory &m) noexcept;
// Barriers that let everything queued on the object complete first; the last becomes the
// object's last write.
void orderImageBufferAccess(CLDriverContext &c, CLMemory &m);

// After a failed device allocation: the host's allocation hook, else the pool, frees at least
// bytes. Answers whether room was made.
bool makeRoom(CLDriverContext &c, Host *host, std::uint64_t bytes);

// With profiling asked for and available: waits for the run and keeps its duration.
void measureLastRun(CLDriverContext &c, cl_event event);

// The built program of a name in the context's program map; null when never built; throws
// "CL_BUILD_PROGRAM_FAILURE" when its build failed.
void *findBuiltProgram(CLDriverContext &c, const std::string &name);

cl_int enqueueMarkerVersioned(CLDriverContext &c, cl_uint count, const cl_event *list, cl_event *event);
cl_int enqueueBarrierVersioned(CLDriverContext &c, cl_uint count, const cl_event *list, cl_event *event);

} // namespace Vek::GPGPU::OpenCL
