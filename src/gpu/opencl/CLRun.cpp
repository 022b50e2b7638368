/*
 * Runs a compiled kernel over a rectangle of work, with input images and an output. runProgram is
 * the entry: it hands over to runOnce, which picks the template variant, gets the memory ready on
 * the device, binds the arguments, chooses the work sizes and enqueues. Ordering rests on events:
 * a WaitList gathers what the run must follow, and the run's own event is then stored on the
 * memories so that later work can follow it. Binding order matters throughout, because argument
 * positions come solely from the sequence of calls on one Binder.
 */
#include "gpu/opencl/CLRun.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/DriverCodes.h"
#include "gpu/opencl/CLMemory.h"
#include "gpu/opencl/CLServices.h"

namespace Vek::GPGPU::OpenCL {

using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::Rect;

namespace {

constexpr const char *kRunPlace = "Driver_OpenCL_RunProgram";

// A multiple of 0 means no rounding, which lets callers pass a local size that has not been
// chosen. For 1000 and 64, 1063 / 64 gives 16, and the result is 1024.
std::uint64_t roundUp(std::uint64_t v, std::uint64_t to) {
    return to == 0 ? v : (v + to - 1) / to * to;
}

bool startsWith(const char *text, const char *prefix) {
    return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
bool named(const KernelArgument &a, const char *name) {
    return a.name != nullptr && std::strcmp(a.name, name) == 0;
}

// Hands out argument positions by counting calls, so one call more or less shifts all the
// arguments after it.
class Binder {
public:
    explicit Binder(cl_kernel kernel) : kernel_(kernel) {}
    void raw(std::size_t size, const void *value) { check(cl().setKernelArg(kernel_, position_++, size, value)); }
    void memory(cl_mem object) { raw(sizeof(cl_mem), &object); }
    void int32(std::int32_t v) { raw(sizeof(v), &v); }
    void local(std::size_t bytes) { raw(bytes, nullptr); }

private:
    cl_kernel kernel_;
    cl_uint position_ = 0;
};

// Gives the kernel the object and its bounds, and for a buffer also the row pitch in pixels, so a
// buffer takes three positions and other kinds two. Rows of 4096 bytes with 16-byte pixels give a
// pitch of 256; a pixel size of 0 gives 0 rather than a division by zero.
void bindImage(Binder &b, const CLMemory &m) {
    b.memory(m.object);
    const std::int32_t bounds[4] = {m.rect.x0, m.rect.y0, m.rect.x1, m.rect.y1};
    b.raw(sizeof(bounds), bounds);
    if (m.kind == MemoryKind::Buffer) {
        const std::int64_t pixel = m.format.channels * PixelFormat::sampleBytes(m.format.type);
        b.int32(static_cast<std::int32_t>(pixel > 0 ? m.rowBytes / pixel : 0));
    }
}

// Picks the format a template is specialised for. A positive source names an input counted from 1
// and falls back to the output's format if that input is absent; 0 takes the output's format. A
// negative source starts from the output and moves to an input whose type is lower or whose
// channels are more numerous, comparing each with the format held so far. Null inputs are
// tolerated because this runs before prepareRunMemory rejects them.
PixelFormat variantFormat(const OpenCL_Program &p, const CLMemory &output, void *const *inputs, int count) {
    const int v = p.variantFormatSource;
    if (v > 0 && v - 1 < count && inputs[v - 1] != nullptr)
        return static_cast<const CLMemory *>(inputs[v - 1])->format;
    PixelFormat f = output.format;
    if (v < 0)
        for (int i = 0; i < count; ++i) {
            const auto *in = static_cast<const CLMemory *>(inputs[i]);
            if (in != nullptr && (in->format.type < f.type || in->format.channels > f.channels))
                f = in->format;
        }
    return f;
}

// Whether the two objects share a device object (the backing buffers compare only when both
// views have one).
bool sharesMemory(const CLMemory &a, const CLMemory &b) {
    return &a == &b || (a.object != nullptr && a.object == b.object) ||
           (a.backing != nullptr && a.backing == b.backing);
}

void prepareRunMemory(Host *host, CLDriverContext &c, CLMemory &output, void *const *inputs, int count,
                      const OpenCL_Program &p) {
    if (output.access == AccessMode::ReadOnly)
        throw Vek::Exception(kRunPlace, "output is read-only");
    for (int i = 0; i < count; ++i) {
        if (inputs[i] == nullptr)
            throw Vek::Exception(kRunPlace, "missing input");
        auto *in = static_cast<CLMemory *>(inputs[i]);
        if (in->kind != MemoryKind::HostMemory)
            beginDeviceUse(c, *in);
    }
    // Without image support this test is skipped, so a run on plain buffers may work in place.
    if (c.ImageSupport)
        for (int i = 0; i < count; ++i)
            if (sharesMemory(*static_cast<const CLMemory *>(inputs[i]), output))
                throw Vek::Exception(kRunPlace, "output is an input");
    for (int i = 0; i < count; ++i) {
        auto *in = static_cast<CLMemory *>(inputs[i]);
        const bool raw = (p.rawBufferInputs & (1ull << (i & 63))) != 0;
        const bool view =
            in->sourceKind == SourceKind::ClBufferAsImage || in->sourceKind == SourceKind::ClBufferWithStrideAsImage;
        // Anything but a buffer is uploaded. A buffer is uploaded too when the device has images,
        // unless the program takes this input raw; a raw input that is a buffer view still goes
        // through if the program asks for prepared views.
        if (in->kind != MemoryKind::Buffer || (c.ImageSupport && (!raw || (view && p.prepareBufferViews))))
            upload(host, &c, in, UseCode::DeviceRead);
    }
    // An input with nothing to show still needs an object to bind: one pixel far outside
    // every image, which kernels read as outside the input.
    for (int i = 0; i < count; ++i) {
        auto *in = static_cast<CLMemory *>(inputs[i]);
        if ((in->kind != MemoryKind::Image && in->kind != MemoryKind::Buffer) || in->rect.hasPixels() ||
            in->object != nullptr)
            continue;
        in->rect = Rect{INT32_MIN, INT32_MIN, INT32_MIN + 1, INT32_MIN + 1};
        if (in->kind == MemoryKind::Image && c.ImageSupport) {
            createDeviceMemory(host, c, *in, AccessMode::ReadWrite);
        } else {
            // The flag belongs to the shared context, so it is put back on both paths; left false,
            // later runs would treat the device as having no images.
            const bool images = c.ImageSupport;
            c.ImageSupport = false; // a pitched buffer whatever the device
            try {
                createDeviceMemory(host, c, *in, AccessMode::ReadWrite);
            } catch (...) {
                c.ImageSupport = images;
                throw;
            }
            c.ImageSupport = images;
        }
    }
}

} // namespace

// Starts from the work rectangle, lets named arguments override it, checks the given group sizes
// against the limits, then fills in group sizes still at 0. For 1000 x 600 with a preferred
// multiple of 64 and all limits at 256, x becomes 1024 in groups of 64; y becomes 640 in groups of
// 4, since 256 / 64 leaves 4 for it.
WorkSizes chooseWorkSizes(const Rect &work, const OpenCL_Program &p, std::uint64_t maxGroup,
                          const std::array<std::uint64_t, 3> &maxItems, const KernelArgument *arguments) {
    WorkSizes s;
    const std::uint64_t w = static_cast<std::uint64_t>(std::max<std::int64_t>(0, work.width()));
    const std::uint64_t h = static_cast<std::uint64_t>(std::max<std::int64_t>(0, work.height()));
    s.global = {w, h, 1};
    for (const KernelArgument *a = arguments; a != nullptr && a->type != ArgumentType::End; ++a) {
        const bool g = named(*a, "global"), l = named(*a, "local");
        if ((!g && !l) || a->type < ArgumentType::Int1 || a->type > ArgumentType::Int3)
            continue;
        auto &target = g ? s.global : s.local;
        const int n = a->type - 4;
        // Sizes past the first n keep their earlier values, and n also sets how many dimensions
        // are enqueued.
        for (int d = 0; d < n; ++d)
            target[static_cast<std::size_t>(d)] = static_cast<std::uint64_t>(static_cast<std::int64_t>(a->values[d].i));
        s.dimensions = n;
    }
    const auto &compile = p.compileWorkGroupSize;
    const bool required = compile[0] != 0 || compile[1] != 0 || compile[2] != 0;
    // A group size compiled into the kernel overrides a "local" argument, as OpenCL refuses to
    // enqueue such a kernel with another size.
    if (required)
        s.local = compile;
    const std::uint64_t K = p.kernelWorkGroupSize, D = maxGroup, Pm = p.preferredMultiple;
    for (int d = 0; d < s.dimensions; ++d) {
        const std::uint64_t v = s.local[static_cast<std::size_t>(d)];
        if (v == 0)
            continue;
        const auto l0 = static_cast<unsigned long>(s.local[0]), l1 = static_cast<unsigned long>(s.local[1]),
                   l2 = static_cast<unsigned long>(s.local[2]);
        if (v > K)
            throw Vek::Exception(
                "OpenCL error",
                formatToString("Invalid work group size (%lu,%lu,%lu) > CL_KERNEL_WORK_GROUP_SIZE (%lu)", l0, l1, l2,
                               static_cast<unsigned long>(K)));
        if (v > D)
            throw Vek::Exception(
                "OpenCL error",
                formatToString("Invalid work group size (%lu,%lu,%lu) > CL_DEVICE_MAX_WORK_GROUP_SIZE (%lu)", l0, l1,
                               l2, static_cast<unsigned long>(D)));
        if (v > maxItems[static_cast<std::size_t>(d)])
            throw Vek::Exception(
                "OpenCL error",
                formatToString("Invalid work group size (%lu,%lu,%lu) > CL_DEVICE_MAX_WORK_ITEM_SIZES (%lu,%lu,%lu)",
                               l0, l1, l2, static_cast<unsigned long>(maxItems[0]),
                               static_cast<unsigned long>(maxItems[1]), static_cast<unsigned long>(maxItems[2])));
    }
    s.global[0] = roundUp(s.global[0], s.local[0]);
    s.global[1] = roundUp(s.global[1], s.local[1]);
    if (!required) {
        // A group size is picked only where the global size is large enough or still equals the
        // work. An explicit "global" of 100 on wider work, with a multiple of 64, is below 256 and
        // stays at 100, so a small size set by the caller is not padded.
        if (s.local[0] == 0 && (s.global[0] >= 4 * Pm || s.global[0] == w)) {
            s.global[0] = roundUp(s.global[0], Pm);
            std::uint64_t l = std::min({maxItems[0], Pm, D});
            if (K != 0)
                l = std::min(l, K);
            s.local[0] = l;
            s.global[0] = roundUp(s.global[0], l);
        }
        if (s.local[1] == 0 && (s.global[1] >= 4 * Pm || s.global[1] == h)) {
            s.global[1] = roundUp(s.global[1], Pm);
            std::uint64_t l = std::min({maxItems[1], Pm, D});
            if (K != 0)
                l = std::min(l, K);
            // A group holds the product of its sides, so y gets only what x has left of the device
            // and kernel limits.
            if (s.local[0] != 0) {
                l = std::min(l, D / s.local[0]);
                if (K != 0)
                    l = std::min(l, K / s.local[0]);
            }
            s.local[1] = l;
            s.global[1] = roundUp(s.global[1], l);
        }
        // OpenCL takes either all group sizes or none. Once one is set, the others become 1; if
        // all are still 0, runOnce passes a null pointer and the OpenCL implementation chooses.
        if (s.local[0] != 0 || s.local[1] != 0 || s.local[2] != 0)
            for (auto &l : s.local)
                if (l == 0)
                    l = 1;
    }
    return s;
}

namespace {
// Whether the run writes input i.
bool writes(std::uint64_t writeMask, int i) {
    // The mask has 64 bits and a shift by 64 or more is undefined, so inputs from index 64 on
    // count as not written.
    return i < 64 && (writeMask >> i & 1) != 0;
}

// Binds one integer argument: group-local memory, a temporary buffer sized by the work,
// the mask of the inputs that are written, or the value itself.
void bindIntArgument(Host *host, CLDriverContext &c, Binder &bind, const KernelArgument &a, const WorkSizes &sizes,
                     WaitList &wait, std::vector<CLMemory *> &temporaries, std::uint64_t &writeMask) {
    const auto &v = a.values;
    const std::uint64_t bytes =
        a.type == ArgumentType::Int1 ? static_cast<std::uint64_t>(v[0].i) : static_cast<std::uint64_t>(v[0].i) * v[1].i;
    if (named(a, "localmem")) {
        bind.local(bytes);
    } else if (startsWith(a.name, "globalmem")) {
        std::uint64_t size = bytes;
        // The suffix scales the size by a global dimension after rounding: 16 for "globalmem1"
        // with a global height of 640 makes 10240. Other suffixes leave the size as given.
        if (named(a, "globalmem0"))
            size *= sizes.global[0];
        else if (named(a, "globalmem1"))
            size *= sizes.global[1];
        else if (named(a, "globalmem2"))
            size *= sizes.global[2];
        PixelFormat one;
        one.channels = 1;
        auto *m =
            static_cast<CLMemory *>(createSharedMemory(host, &c, Rect{0, 0, static_cast<std::int32_t>(size), 1}, one,
                                                       nullptr, SourceKind::ClBuffer, AccessMode::ReadWrite));
        // Listed right after creation, so that the guard in runOnce frees it even if a later step
        // throws.
        temporaries.push_back(m);
        wait.addLastWrite(*m);
        wait.addReads(*m);
        bind.memory(m->object);
    } else if (a.type == ArgumentType::Int1 && startsWith(a.name, "outputs")) {
        // The count includes the output itself, so 3 means the first two inputs are written and
        // the mask is binary 11. Nothing is bound here, and the argument position does not move.
        // From n = 64 up all bits are set directly, since shifting by 64 is undefined.
        const std::int64_t n = static_cast<std::int64_t>(v[0].i) - 1;
        writeMask = n <= 0 ? 0 : n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    } else if (a.type == ArgumentType::Int1 && startsWith(a.name, "writemask")) {
        writeMask = static_cast<std::uint64_t>(static_cast<std::int64_t>(v[0].i));
    } else if (a.type == ArgumentType::Int1) {
        bind.int32(v[0].i);
    } else {
        bind.raw(2 * sizeof(std::int32_t), v);
    }
}

// Binds the arguments after the images, in their order; the work sizes are no argument.
// Returns the mask of the inputs the run writes.
std::uint64_t bindArguments(Host *host, CLDriverContext &c, Binder &bind, const KernelArgument *arguments,
                            const WorkSizes &sizes, WaitList &wait, std::vector<CLMemory *> &temporaries) {
    std::uint64_t writeMask = 0;
    for (const KernelArgument *a = arguments; a != nullptr && a->type != ArgumentType::End; ++a) {
        if (named(*a, "global") || named(*a, "local"))
            continue;
        const auto &v = a->values;
        switch (a->type) {
        case ArgumentType::Float1:
            bind.raw(sizeof(float), &v[0].f);
            break;
        case ArgumentType::Float2:
            bind.raw(2 * sizeof(float), v);
            break;
        case ArgumentType::Float3: {
            // OpenCL gives a three-component vector the size of four, so passing 12 bytes would be
            // refused as a wrong argument size.
            const float f4[4] = {v[0].f, v[1].f, v[2].f, 1.0f};
            bind.raw(sizeof(f4), f4);
            break;
        }
        case ArgumentType::Float4:
            bind.raw(4 * sizeof(float), v);
            break;
        case ArgumentType::Int1:
        case ArgumentType::Int2:
            bindIntArgument(host, c, bind, *a, sizes, wait, temporaries, writeMask);
            break;
        case ArgumentType::Int3: {
            const std::int32_t i4[4] = {v[0].i, v[1].i, v[2].i, 1};
            bind.raw(sizeof(i4), i4);
            break;
        }
        case ArgumentType::Int4:
            bind.raw(4 * sizeof(std::int32_t), v);
            break;
        default:
            break;
        }
    }
    return writeMask;
}

// The run waits for every input's last write, and for the reads of those it writes.
void waitForInputs(void *const *inputs, int inputCount, std::uint64_t writeMask, WaitList &wait) {
    for (int i = 0; i < inputCount; ++i) {
        const auto *in = static_cast<const CLMemory *>(inputs[i]);
        wait.addLastWrite(*in);
        if (writes(writeMask, i)) {
            if (in->access == AccessMode::ReadOnly)
                throw Vek::Exception(kRunPlace, "input is read-only");
            wait.addReads(*in);
        } else if (in->access == AccessMode::WriteOnly) {
            throw Vek::Exception(kRunPlace, "input is write-only");
        }
    }
}

// The inputs and temporaries keep the run's event: as their last write where the run
// wrote them, as a read elsewhere.
void holdRunEvent(cl_event event, void *const *inputs, int inputCount, std::uint64_t writeMask,
                  const std::vector<CLMemory *> &temporaries) {
    for (int i = 0; i < inputCount; ++i) {
        auto *in = static_cast<CLMemory *>(inputs[i]);
        if (writes(writeMask, i)) {
            // The run waited for these reads, so its event stands for them from now on.
            in->reads->clear();
            in->lastWrite->retain(event);
        } else {
            in->reads->add(event);
        }
    }
    for (CLMemory *t : temporaries) {
        t->reads->clear();
        t->lastWrite->retain(event);
    }
}

int runOnce(Host *host, void *context, void *program, const Rect &work, void *outputMemory, void *const *inputs,
            int inputCount, const KernelArgument *arguments) {
    CLDriverContext &c = *static_cast<CLDriverContext *>(context);
    auto *output = static_cast<CLMemory *>(outputMemory);
    if (!work.hasPixels() || output == nullptr || output->object == nullptr)
        return 0;
    if (output->kind != MemoryKind::HostMemory) {
        beginDeviceUse(c, *output);
        // beginDeviceUse orders a buffer view only when it is first taken into use; with viewSync
        // set, the barrier is repeated for each run.
        if (output->viewSync)
            orderImageBufferAccess(c, *output);
    }
    const OpenCL_Program *p = static_cast<const OpenCL_Program *>(program);
    if (p->isTemplate())
        p = buildTemplateVariant(host, c, *p, variantFormat(*p, *output, inputs, inputCount));
    prepareRunMemory(host, c, *output, inputs, inputCount, *p);

    Binder bind(p->kernel);
    bindImage(bind, *output);
    for (int i = 0; i < inputCount; ++i)
        bindImage(bind, *static_cast<const CLMemory *>(inputs[i]));
    // The sizes come before the named arguments are bound because "globalmem0" to "globalmem2"
    // buffers are scaled by the final global size.
    const WorkSizes sizes = chooseWorkSizes(work, *p, c.maxWorkGroupSize, c.maxWorkItemSizes, arguments);

    // The wait list takes its own references, so the output's stored events may be dropped further
    // down while the enqueue still uses them.
    WaitList wait;
    wait.addLastWrite(*output);
    wait.addReads(*output);
    wait.addPending(c);
    if (p->kernelRuns && p->kernelRuns->last() != nullptr)
        wait.add(p->kernelRuns->last());
    // Temporary buffers go back through the driver at the end, whatever happens.
    std::vector<CLMemory *> temporaries;
    // Declared after the list it refers to, so it runs before the list is destroyed. Exceptions
    // stop in the destructor, since one escaping it would end the process.
    struct Release {
        Host *host;
        CLDriverContext &c;
        std::vector<CLMemory *> &list;
        ~Release() {
            for (CLMemory *t : list)
                try {
                    freeMemory(host, &c, t);
                } catch (...) {
                }
        }
    } release{host, c, temporaries};
    const std::uint64_t writeMask = bindArguments(host, c, bind, arguments, sizes, wait, temporaries);
    waitForInputs(inputs, inputCount, writeMask, wait);

    size_t global[3], local[3];
    for (int d = 0; d < 3; ++d) {
        global[d] = static_cast<size_t>(sizes.global[static_cast<std::size_t>(d)]);
        local[d] = static_cast<size_t>(sizes.local[static_cast<std::size_t>(d)]);
    }
    const bool anyLocal = local[0] != 0 || local[1] != 0 || local[2] != 0;
    // Without Async or profiling no event is requested; waitForObject then finishes the whole
    // queue instead of waiting for events.
    const bool wantEvent = c.Async || c.profilingRequested;
    if (wantEvent)
        output->lastWrite->reset();
    cl_event event = nullptr;
    const cl_int status =
        cl().enqueueNDRangeKernel(c.queue, p->kernel, static_cast<cl_uint>(sizes.dimensions), nullptr, global,
                                  anyLocal ? local : nullptr, wait.count(), wait.data(), wantEvent ? &event : nullptr);
    output->reads->clear();
    check(status);
    if (p->kernelRuns)
        p->kernelRuns->ran(event);
    // The output holds the run's event as its last write; the local reference goes with it.
    output->lastWrite->adopt(event);
    // The event is only borrowed from here on: it stays alive because the output's lastWrite now
    // owns the reference.
    measureLastRun(c, event);
    if (c.Async && event != nullptr)
        holdRunEvent(event, inputs, inputCount, writeMask, temporaries);
    // Errors kept back by code that may not throw, such as endDeviceUse, surface here, after the
    // run's events have been recorded.
    c.raiseLatchedError();
    return 0;
}

// Whether a failed run was refused for the kernel's arguments or group size: nothing was
// enqueued then, so the run may be made again.
bool refusedForArguments(const Vek::Exception &e) {
    // Compares the whole text, so the messages chooseWorkSizes builds for a group size over a
    // limit do not match and are not retried.
    for (const char *status :
         {"CL_INVALID_ARG_INDEX", "CL_INVALID_ARG_VALUE", "CL_INVALID_ARG_SIZE", "CL_INVALID_KERNEL_ARGS",
          "CL_INVALID_MEM_OBJECT", "CL_INVALID_SAMPLER", "CL_INVALID_WORK_GROUP_SIZE"})
        if (std::strcmp(e.what(), (std::string("OpenCL error: ") + status).c_str()) == 0)
            return true;
    return false;
}
} // namespace

int runProgram(Host *host, void *context, void *program, const Rect &work, void *outputMemory, void *const *inputs,
               int inputCount, const KernelArgument *arguments, void *) {
    try {
        return runOnce(host, context, program, work, outputMemory, inputs, inputCount, arguments);
    } catch (const Vek::Exception &e) {
        // Binaries from the disk cache whose kernel does not take the program's arguments
        // were stored for another build: the text compiles and the run is made again.
        CLDriverContext &c = *static_cast<CLDriverContext *>(context);
        auto *p = static_cast<OpenCL_Program *>(program);
        if (!refusedForArguments(e))
            throw;
        if (p->isTemplate())
            p = buildTemplateVariant(host, c, *p,
                                     variantFormat(*p, *static_cast<CLMemory *>(outputMemory), inputs, inputCount));
        if (!compileCachedProgramAgain(c, *p))
            throw;
    }
    // The original program goes in again, not the variant, since runOnce resolves the template
    // itself. This call stands outside the try block, so a second refusal reaches the caller.
    return runOnce(host, context, program, work, outputMemory, inputs, inputCount, arguments);
}

int runVariant(Host *, void *, void *, const Rect &, void *, void *, void *const *, int, const KernelArgument *,
               void *) {
    return 0;
}

} // namespace Vek::GPGPU::OpenCL
