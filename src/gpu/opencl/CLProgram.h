#pragma once

// The OpenCL driver's programs: a program text and an option string built into a program
// with one kernel, or, on a device without image objects, kept as a template whose
// variants are compiled per pixel type when a run needs them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "gpu/Driver.h"
#include "gpu/opencl/CLDriverContext.h"

namespace Vek::GPGPU {

// The last run of one kernel in a context, shared by every program record that makes the same
// kernel of the same program text and options there (PoCL's CPU devices only, see
// OpenCL_Program::kernelRuns).
class KernelRuns {
public:
    KernelRuns() = default;
    KernelRuns(const KernelRuns &) = delete;
    KernelRuns &operator=(const KernelRuns &) = delete;
    ~KernelRuns();
    // The last run, or null; what the next run waits for.
    cl_event last() const { return last_; }
    // A run was enqueued (a reference of its own is taken).
    void ran(cl_event run) noexcept;

private:
    cl_event last_ = nullptr;
};

struct OpenCL_Program {
    OpenCL_Program() = default;
    OpenCL_Program(const OpenCL_Program &) = delete;
    OpenCL_Program &operator=(const OpenCL_Program &) = delete;
    ~OpenCL_Program();

    cl_program program = nullptr;
    cl_kernel kernel = nullptr;
    std::uint64_t kernelWorkGroupSize = 0;
    std::array<std::uint64_t, 3> compileWorkGroupSize{0, 0, 0};
    std::uint64_t preferredMultiple = 32;
    std::uint64_t rawBufferInputs = 0;
    std::int32_t variantFormatSource = -1;
    bool obfuscated = false;
    bool prepareBufferViews = true;
    std::string sourceText, templateName, compileOptions, kernelName;

    // While the program is binaries loaded from the disk cache: the text and options they
    // stand for and the kernel made of them, so that binaries whose kernel cannot be made or
    // run can be dropped and the text compiled instead.
    struct CachedBuild {
        std::string text, options, kernel;
    };
    std::unique_ptr<CachedBuild> cached;
    // On PoCL's CPU devices, runs of one kernel never overlap: their drivers count a kernel's
    // loaded code by group size alone and abort when runs of it on grids of different widths
    // do (two running while a third, on a grid wider than any before it, ends), which an
    // out-of-order queue allows. Each run of the kernel waits for the one before; null elsewhere.
    std::shared_ptr<KernelRuns> kernelRuns;
    // SHA-1 of the program text and options the program was built from (hex), which names its
    // kernels' runs.
    std::string programDigest;

    bool isTemplate() const { return !sourceText.empty() && !templateName.empty(); }
};

namespace OpenCL {

// What an option string of a build asks for.
struct BuildOptions {
    bool buildOnly = false; // "BUILD ": no kernel
    bool hasKernel = false;
    std::string kernel;
    bool hasCompileOptions = false;
    std::string compileOptions;

    static BuildOptions parse(const char *text);
};

// Every "#pragma unroll" removed with the rest of its line, its line end included.
std::string stripPragmaUnroll(const std::string &text);
// Whether a text must become a template on a context without images.
bool usesImageType(const CLDriverContext &c, const std::string &text, const std::string &compileOptions);
// The language option for the context's OpenCL C version ("" below 1.1).
std::string languageOption(const CLDriverContext &c);

// The variant of a template for the pixel format, built on first use; a variant whose
// build failed fails at once afterwards.
OpenCL_Program *buildTemplateVariant(Host *host, CLDriverContext &c, const OpenCL_Program &templ,
                                     const Vek::IP::PixelFormat &format);

// A program whose binaries came from the disk cache and whose kernel cannot run: the file is
// deleted, the text compiled and the kernel made again. False (nothing done) for a program
// that did not come from the cache or was compiled since; a failing compile throws.
bool compileCachedProgramAgain(CLDriverContext &c, OpenCL_Program &p);

// Driver slots 24 to 28.
void *buildProgram(Host *host, void *context, const char *text, const char *secondText, const char *options,
                   const Vek::IP::KernelArgument *arguments);
void freeProgram(Host *host, void *context, void *program);
int programInfo(Host *host, void *context, void *program, int selector, void *out);
void programParameter(Host *host, void *context, void *program, int selector, std::int32_t value);

} // namespace OpenCL
} // namespace Vek::GPGPU
