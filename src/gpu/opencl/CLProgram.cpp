/*
 * Turns kernel text and an option string into a record with a built program and kernel, asking a
 * disk cache of binaries before the compiler. buildProgram hands over to build, which reuses an
 * earlier record's program, builds from source, or, where the context lacks images and the text
 * needs them, stores a template. buildTemplateVariant later calls build again with the pixel type
 * in the options and keeps the result in c.programs. Cached binaries stay provisional: `cached`
 * remembers their text and options, so that makeKernel or compileCachedProgramAgain can drop them
 * and compile instead. Errors are thrown, and the unfinished record releases what it holds.
 */
#include "gpu/opencl/CLProgram.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/Digest.h"
#include "gpu/DriverCodes.h"
#include "gpu/GpuLog.h"
#include "gpu/opencl/CLProgramCache.h"
#include "gpu/opencl/OpenCLDriver.h"

namespace Vek::GPGPU {

KernelRuns::~KernelRuns() {
    if (last_ != nullptr)
        OpenCL::cl().releaseEvent(last_);
}

// The new event is retained before the old one is released, so passing the event already held
// cannot drop its last reference. If the retain fails, the previous run stays in place and the
// next run still has something to wait for.
void KernelRuns::ran(cl_event run) noexcept {
    if (run == nullptr || OpenCL::cl().retainEvent(run) != CL_SUCCESS)
        return;
    if (last_ != nullptr)
        OpenCL::cl().releaseEvent(last_);
    last_ = run;
}

OpenCL_Program::~OpenCL_Program() {
    if (kernel != nullptr && OpenCL::cl().releaseKernel(kernel) != CL_SUCCESS)
        logGpuFailure("clReleaseKernel", "failed");
    if (program != nullptr && OpenCL::cl().releaseProgram(program) != CL_SUCCESS)
        logGpuFailure("clReleaseProgram", "failed");
}

namespace OpenCL {

namespace {

CLDriverContext &record(void *context) {
    return *static_cast<CLDriverContext *>(context);
}

// A text shorter than the prefix does not match: "BUILD" without its blank is not "BUILD ".
bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The drivers that must never run one kernel twice at once (see OpenCL_Program::kernelRuns).
bool runsEachKernelAlone(const CLDriverContext &c) {
    // Both conditions must hold. The version string has the form "OpenCL 1.2 PoCL ...", where the
    // platform's own part follows a blank, hence the blank in the searched word.
    return (c.deviceType & CL_DEVICE_TYPE_CPU) != 0 && c.deviceVersion.find(" PoCL") != std::string::npos;
}

std::string programDigestOf(const std::string &text, const std::string &options) {
    auto digest = Sha1::init();
    digest->update(text.data(), text.size());
    // The NUL keeps the border between text and options in the digest: without it "ab" with "c"
    // and "a" with "bc" would hash alike and share their kernel runs.
    const char separator = '\0';
    digest->update(&separator, 1);
    digest->update(options.data(), options.size());
    return Sha1::hex(*digest);
}

// The shared last run of a kernel in the context: every record that makes the same kernel of
// the same text and options gets the same one, so that their runs never overlap either.
std::shared_ptr<KernelRuns> kernelRunsFor(const CLDriverContext &c, const std::string &digest,
                                          const std::string &kernel) {
    // The map is shared by all contexts in the process, so the lock covers both the sweep and the
    // lookup. It holds weak pointers: the program records alone keep a KernelRuns alive, and its
    // event is released with the last of them.
    static std::mutex mutex;
    static std::map<std::pair<const CLDriverContext *, std::string>, std::weak_ptr<KernelRuns>> runs;
    const std::lock_guard lock(mutex);
    // Dead entries are swept on every call, which keeps the map from growing with each program
    // ever built. erase returns the next iterator, so the loop must not advance it again.
    for (auto i = runs.begin(); i != runs.end();)
        i = i->second.expired() ? runs.erase(i) : std::next(i);
    auto &slot = runs[{&c, digest + " " + kernel}];
    auto shared = slot.lock();
    if (!shared) {
        shared = std::make_shared<KernelRuns>();
        slot = shared;
    }
    return shared;
}

// Throws with the build log of the first device that reports a build error. When the build failed
// but no device says so, the status itself is raised at the end, so a failed build never returns
// normally.
void checkBuildStatus(CLDriverContext &c, cl_program program, cl_int status) {
    if (status == CL_SUCCESS)
        return;
    for (cl_device_id d : c.contextDevices()) {
        cl_build_status built = CL_BUILD_NONE;
        check(cl().getProgramBuildInfo(program, d, CL_PROGRAM_BUILD_STATUS, sizeof(built), &built, nullptr));
        if (built != CL_BUILD_ERROR)
            continue;
        std::size_t size = 0;
        check(cl().getProgramBuildInfo(program, d, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size));
        std::string log(size, '\0');
        if (size > 0)
            check(cl().getProgramBuildInfo(program, d, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr));
        // The reported size counts the terminating NUL, so the string is cut at its first NUL to
        // keep that byte out of the message.
        log.resize(std::strlen(log.c_str()));
        throw Vek::Exception("OpenCL compile error", log);
    }
    check(status);
}

// Compiles the text (the binary cache is not asked) and offers the binaries to the cache.
void compileText(CLDriverContext &c, OpenCL_Program &p, const std::string &text, const std::string &options) {
    const char *texts[] = {text.c_str()};
    cl_int status = CL_SUCCESS;
    // The program goes into the record before its status or build is checked, so a throw below
    // leaves it to the record's destructor. The null lengths argument means the text is read up to
    // its NUL.
    p.program = cl().createProgramWithSource(c.context, 1, texts, nullptr, &status);
    check(status);
    const auto devices = c.contextDevices();
    // Built without warnings: a compiler that warns also prints a count of its warnings on
    // the process's error stream (PoCL's clang does), and nothing of a successful build
    // belongs there. A failed build still has its errors in the log that checkBuildStatus
    // raises. The options that name the build (and its cache file) stay as they are.
    const std::string quiet = options + " -w";
    status = cl().buildProgram(p.program, static_cast<cl_uint>(devices.size()), devices.data(), quiet.c_str(), nullptr,
                               nullptr);
    checkBuildStatus(c, p.program, status);
    // Reached only after a successful build. It gets the options without " -w", the same ones
    // readProgramCache is asked with, or the stored binaries would not be found again.
    writeProgramCache(c, p.program, text, options);
}

void buildFromSource(CLDriverContext &c, OpenCL_Program &p, const std::string &source,
                     const std::string &compileOptions) {
    std::string text = source;
    if (!c.hasExtension("cl_nv_pragma_unroll") && text.find("#pragma unroll") != std::string::npos)
        text = stripPragmaUnroll(text);
    p.obfuscated = startsWith(text, "//OBFUSCATE");
    std::string options = compileOptions;
    const auto add = [&options](const std::string &piece) {
        if (!options.empty())
            options += ' ';
        options += piece;
    };
    if (!c.ImageSupport)
        add("-D FAKE_IMAGE_SUPPORT");
    // These let the compiler fuse multiply and add and flush denormals to zero, so results may
    // differ from strict float arithmetic in the last bits.
    add("-cl-mad-enable -cl-denorms-are-zero");
    if (p.obfuscated)
        options = rewriteDefineOptions(options);
    options += languageOption(c);
    // Must follow the last change to text and options, since the digest stands for exactly what is
    // compiled. Records made later from this program copy it instead of computing it again.
    p.programDigest = programDigestOf(text, options);

    purgeProgramCache(c);
    p.program = readProgramCache(c, text, options);
    if (p.program != nullptr) {
        // The kernel name stays empty until makeKernel has succeeded; for a "BUILD " request it
        // remains empty.
        p.cached = std::make_unique<OpenCL_Program::CachedBuild>(OpenCL_Program::CachedBuild{text, options, ""});
        return;
    }
    compileText(c, p, text, options);
}

// Makes the kernel from p.program, replacing one already there, and reads its work-group limits.
// It can throw after p.kernel is set, when a size check fails; the kernel then stays in the record
// for compileInstead or the destructor to release.
void createKernel(CLDriverContext &c, OpenCL_Program &p, const std::string &name) {
    if (p.kernel != nullptr) {
        cl().releaseKernel(p.kernel);
        p.kernel = nullptr;
    }
    // "all" keeps the first kernel the program lists. The call hands out a reference for each
    // kernel, so the others are released at once.
    if (name == "all") {
        cl_uint count = 0;
        check(cl().createKernelsInProgram(p.program, 0, nullptr, &count));
        if (count == 0)
            throw Vek::Exception("OpenCL error", "CL_INVALID_KERNEL_NAME");
        std::vector<cl_kernel> kernels(count);
        check(cl().createKernelsInProgram(p.program, count, kernels.data(), nullptr));
        p.kernel = kernels[0];
        for (std::size_t i = 1; i < kernels.size(); ++i)
            cl().releaseKernel(kernels[i]);
    } else {
        // Only the lookup uses the converted name. Callers pass the plain one on every attempt, so
        // a second try after compileInstead does not convert it twice.
        const std::string real = p.obfuscated && !name.empty() ? obfuscateIdentifier(name) : name;
        cl_int status = CL_SUCCESS;
        p.kernel = cl().createKernel(p.program, real.c_str(), &status);
        check(status);
    }
    p.kernelWorkGroupSize = 0;
    p.compileWorkGroupSize = {0, 0, 0};
    bool filled = false;
    for (cl_device_id d : c.contextDevices()) {
        size_t compile[3] = {0, 0, 0};
        size_t group = 0;
        cl().getKernelWorkGroupInfo(p.kernel, d, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof(compile), compile, nullptr);
        if (cl().getKernelWorkGroupInfo(p.kernel, d, CL_KERNEL_WORK_GROUP_SIZE, sizeof(group), &group, nullptr) ==
            CL_SUCCESS) {
            // A zero means the kernel fixes no size in that dimension. A fixed size beyond a limit
            // of the device could not run, so it is raised here as a build failure, which also
            // lets makeKernel replace cached binaries.
            for (int i = 0; i < 3; ++i)
                if (compile[i] != 0 &&
                    (compile[i] > group || compile[i] > c.maxWorkGroupSize || compile[i] > c.maxWorkItemSizes[i]))
                    throw Vek::Exception("OpenCL error", "CL_BUILD_PROGRAM_FAILURE");
            // The sizes come from the first device that answers; later devices are still checked
            // against their own group limit.
            if (!filled) {
                p.kernelWorkGroupSize = group;
                p.compileWorkGroupSize = {compile[0], compile[1], compile[2]};
                filled = true;
            }
        }
        // This query exists from OpenCL 1.1 on; below that, or when it fails, 32 is used.
        if (c.versionMajor > 1 || c.versionMinor >= 1) {
            size_t multiple = 0;
            p.preferredMultiple = cl().getKernelWorkGroupInfo(p.kernel, d, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                                                              sizeof(multiple), &multiple, nullptr) == CL_SUCCESS
                                      ? multiple
                                      : 32;
        } else {
            p.preferredMultiple = 32;
        }
    }
}

// Fills in a record that has text but no program or kernel. Non-empty sourceText and templateName
// are what isTemplate tests, and templateName begins the key of each variant in c.programs.
void makeTemplate(OpenCL_Program &p, const std::string &text, const std::string &options, const std::string &kernel) {
    p.sourceText = text;
    p.compileOptions = options;
    p.kernelName = kernel;
    p.templateName = templateName(text, options.c_str(), kernel.c_str());
}

// Drops binaries loaded from the disk cache: their file goes, and the text they stand for is
// compiled into the record (without its kernel).
void compileInstead(CLDriverContext &c, OpenCL_Program &p) {
    // Copied because the next line destroys the original. The cache file is dropped before
    // compileText runs, since that call stores new binaries for the same text and options.
    const OpenCL_Program::CachedBuild build = *p.cached;
    p.cached.reset();
    dropProgramCache(c, build.text, build.options);
    if (p.kernel != nullptr) {
        cl().releaseKernel(p.kernel);
        p.kernel = nullptr;
    }
    if (p.program != nullptr) {
        // Gives up this record's reference only. An earlier record sharing the program holds its
        // own and keeps working with it.
        cl().releaseProgram(p.program);
        p.program = nullptr;
    }
    compileText(c, p, build.text, build.options);
}

// Makes the record's kernel. Binaries from the disk cache without that kernel were stored for
// another build: they are dropped, the text compiles, and the kernel is made of that.
void makeKernel(CLDriverContext &c, OpenCL_Program &p, const std::string &name) {
    // Set before the first attempt and still right after a recompile, because text, options and
    // therefore the digest do not change.
    if (runsEachKernelAlone(c))
        p.kernelRuns = kernelRunsFor(c, p.programDigest, name);
    try {
        createKernel(c, p, name);
    } catch (const Vek::Exception &) {
        // A program compiled from text has nothing to fall back on, so its error goes to the
        // caller. compileInstead clears `cached`, so there is one retry at most.
        if (!p.cached)
            throw;
        compileInstead(c, p);
        createKernel(c, p, name);
        return;
    }
    if (p.cached)
        p.cached->kernel = name;
}

std::unique_ptr<OpenCL_Program> build(Host *host, CLDriverContext &c, const std::string &text, const char *options,
                                      const OpenCL_Program *earlier);

} // namespace

// Prefixes are recognised in the fixed order BUILD, BOUNDS=, KERNEL=; what remains is compile
// options. "BUILD KERNEL=blur -D N=4" gives buildOnly, kernel "blur" and options "-D N=4".
// "KERNEL=blur" alone leaves hasCompileOptions false. A BOUNDS= word is skipped, and null gives
// the defaults.
BuildOptions BuildOptions::parse(const char *text) {
    BuildOptions o;
    if (text == nullptr)
        return o;
    std::string rest(text);
    if (startsWith(rest, "BUILD ")) {
        o.buildOnly = true;
        rest.erase(0, 6);
    }
    if (startsWith(rest, "BOUNDS=")) {
        const std::size_t blank = rest.find(' ');
        if (blank == std::string::npos)
            return o;
        rest.erase(0, blank + 1);
    }
    if (startsWith(rest, "KERNEL=")) {
        const std::size_t blank = rest.find(' ', 7);
        o.hasKernel = true;
        if (blank == std::string::npos) {
            o.kernel = rest.substr(7);
            return o;
        }
        o.kernel = rest.substr(7, blank - 7);
        rest.erase(0, blank + 1);
    }
    o.hasCompileOptions = true;
    o.compileOptions = rest;
    return o;
}

std::string stripPragmaUnroll(const std::string &text) {
    static const std::string word = "#pragma unroll";
    std::string out = text;
    std::size_t at = 0;
    while ((at = out.find(word, at)) != std::string::npos) {
        std::size_t end = at + word.size();
        while (end < out.size() && !std::iscntrl(static_cast<unsigned char>(out[end])))
            ++end;
        if (end < out.size())
            ++end; // the control character that ends it goes too
        out.erase(at, end - at);
    }
    return out;
}

bool usesImageType(const CLDriverContext &c, const std::string &text, const std::string &compileOptions) {
    // A TYPEENUM option marks a variant made by buildTemplateVariant. Answering false sends it to
    // the compiler; otherwise build would make a template of it again and never produce a program.
    if (c.ImageSupport || compileOptions.find("-D TYPEENUM=") != std::string::npos)
        return false;
    std::string pattern = "image2d_t";
    std::size_t start = 0;
    // Here the type may appear under another name. After "#define ab image2d_t" the search is for
    // " ab ", starting behind that define so the define itself does not count. The blanks keep
    // "ab" from matching inside longer names. Macros with parameters are passed over, and without
    // such a define the plain word is searched.
    if (startsWith(text, "//OBFUSCATE")) {
        const auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
        std::size_t line = 0;
        while (line < text.size()) {
            std::size_t lineEnd = text.find('\n', line);
            if (lineEnd == std::string::npos)
                lineEnd = text.size();
            if (text.compare(line, 8, "#define ") == 0) {
                std::size_t p = line + 8;
                while (p < lineEnd && space(text[p]))
                    ++p;
                const std::size_t nameStart = p;
                while (p < lineEnd && !space(text[p]))
                    ++p;
                const std::string name = text.substr(nameStart, p - nameStart);
                if (name.find('(') == std::string::npos && p < lineEnd) {
                    while (p < lineEnd && space(text[p]))
                        ++p;
                    const std::size_t valueStart = p;
                    while (p < lineEnd && !space(text[p]))
                        ++p;
                    if (text.compare(valueStart, p - valueStart, "image2d_t") == 0 && p - valueStart == 9) {
                        pattern = " " + name + " ";
                        start = p;
                        break;
                    }
                }
            }
            line = lineEnd + 1;
        }
    }
    return text.find(pattern, start) != std::string::npos;
}

// The option brings its own leading blank because buildFromSource appends it directly. Versions
// above 1.1, even 3.0, get CL1.2 at most.
std::string languageOption(const CLDriverContext &c) {
    if (c.cVersionMajor < 1 || (c.cVersionMajor == 1 && c.cVersionMinor < 1))
        return "";
    if (c.cVersionMajor == 1 && c.cVersionMinor == 1)
        return " -cl-std=CL1.1";
    return kernelRelease() < "14.0" ? " -cl-std=CL1.1" : " -cl-std=CL1.2";
}

namespace {

std::unique_ptr<OpenCL_Program> build(Host *host, CLDriverContext &c, const std::string &text, const char *options,
                                      const OpenCL_Program *earlier) {
    auto p = std::make_unique<OpenCL_Program>();
    BuildOptions o = BuildOptions::parse(options);
    // The search prevents a second copy: a template's stored options already contain the define
    // when buildTemplateVariant passes them back through here.
    if (c.allDevicesGpu && o.compileOptions.find("-D USE_NATIVE=1") == std::string::npos)
        o.compileOptions = o.compileOptions.empty() ? "-D USE_NATIVE=1" : "-D USE_NATIVE=1 " + o.compileOptions;
    if (earlier != nullptr) {
        // The new record takes text and compile options from the earlier template and only the
        // kernel name from the request. Building the default variant now makes a compile error
        // appear here instead of at the first run; the variant stays in c.programs.
        if (earlier->isTemplate()) {
            makeTemplate(*p, earlier->sourceText, earlier->compileOptions, o.kernel);
            const Vek::IP::PixelFormat defaults; // 8-bit RGBA
            buildTemplateVariant(host, c, *p, defaults);
            return p;
        }
        // There is no default name here, unlike the "kmain" used for a build from text.
        if (!o.hasKernel || o.kernel.empty())
            throw Vek::Exception("OpenCL error", "CL_INVALID_KERNEL_NAME");
        // Each record releases its program in its destructor, so sharing one needs a reference of
        // its own.
        check(cl().retainProgram(earlier->program));
        p->program = earlier->program;
        p->obfuscated = earlier->obfuscated;
        p->programDigest = earlier->programDigest;
        if (earlier->cached)
            p->cached = std::make_unique<OpenCL_Program::CachedBuild>(*earlier->cached);
        // Binaries from the disk cache without this kernel: this record compiles the text
        // into a program of its own.
        makeKernel(c, *p, o.kernel);
        return p;
    }
    if (c.ImageSupport || !usesImageType(c, text, o.compileOptions)) {
        buildFromSource(c, *p, text, o.compileOptions);
        // A build-only record has no kernel; kernels are made from it by later "BUILT " requests.
        if (!o.buildOnly)
            makeKernel(c, *p, o.hasKernel && !o.kernel.empty() ? o.kernel : "kmain");
        return p;
    }
    makeTemplate(*p, text, o.compileOptions, o.kernel);
    return p;
}

} // namespace

OpenCL_Program *buildTemplateVariant(Host *host, CLDriverContext &c, const OpenCL_Program &templ,
                                     const Vek::IP::PixelFormat &format) {
    const std::string name = formatToString("%s_%d_%d", templ.templateName.c_str(), static_cast<int>(format.type),
                                            static_cast<int>(format.channels));
    const auto found = c.programs.find(name);
    if (found != c.programs.end()) {
        if (found->second == nullptr)
            throw Vek::Exception("OpenCL error", "CL_BUILD_PROGRAM_FAILURE");
        return static_cast<OpenCL_Program *>(found->second);
    }
    // The null entry is written before the build. If build throws, it stays and marks the variant
    // as failed, so later calls throw above without compiling again.
    c.programs[name] = nullptr;
    std::string options;
    // With kernel "blur" and options "-D N=4" this yields "KERNEL=blur -D N=4 -D TYPEENUM=... -D
    // CHANNELS=...". KERNEL= has to come first for parse to see it; without a name, build uses
    // "kmain".
    if (!templ.kernelName.empty())
        options = "KERNEL=" + templ.kernelName + " ";
    options += templ.compileOptions;
    if (!options.empty())
        options += ' ';
    options += formatToString("-D TYPEENUM=%d -D CHANNELS=%d", static_cast<int>(format.type),
                              static_cast<int>(format.channels));
    auto built = build(host, c, templ.sourceText, options.c_str(), nullptr);
    // The map and the caller share one pointer. Freeing the returned record while its entry
    // remains would leave later lookups with a dangling pointer.
    c.programs[name] = built.get();
    return built.release();
}

bool compileCachedProgramAgain(CLDriverContext &c, OpenCL_Program &p) {
    if (!p.cached)
        return false;
    // Read before compileInstead clears `cached`. The kernel made below is a new object, so
    // arguments set on the old one must be set again. A second call returns false, which ends a
    // caller's retry.
    const std::string kernel = p.cached->kernel;
    compileInstead(c, p);
    if (!kernel.empty())
        createKernel(c, p, kernel);
    return true;
}

void *buildProgram(Host *host, void *context, const char *text, const char *, const char *options,
                   const Vek::IP::KernelArgument *) {
    CLDriverContext &c = record(context);
    const std::string all = text != nullptr ? text : "";
    // For "BUILT KERNEL=blur" the option string is the rest of the text, and the options parameter
    // carries a pointer to an earlier program record instead of characters. The result belongs to
    // the caller until freeProgram.
    if (startsWith(all, "BUILT ")) {
        const std::string parsed = all.substr(6);
        return build(host, c, std::string(), parsed.c_str(), reinterpret_cast<const OpenCL_Program *>(options))
            .release();
    }
    return build(host, c, all, options, nullptr).release();
}

void freeProgram(Host *, void *, void *program) {
    // The temporary owner deletes the record at the end of this statement; null is allowed.
    std::unique_ptr<OpenCL_Program>(static_cast<OpenCL_Program *>(program));
}

// out may be null; otherwise it needs room for 8 bytes with RawBufferInputs and 4 with the other
// two. The returned int carries just the low 32 bits of RawBufferInputs. An unknown selector gives
// -1 and leaves out untouched.
int programInfo(Host *host, void *context, void *program, int selector, void *out) {
    auto *p = static_cast<OpenCL_Program *>(program);
    switch (selector) {
    case ProgramParameter::RawBufferInputs:
        if (out != nullptr)
            std::memcpy(out, &p->rawBufferInputs, sizeof(p->rawBufferInputs));
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(p->rawBufferInputs));
    case ProgramParameter::VariantFormatSource:
        if (out != nullptr)
            std::memcpy(out, &p->variantFormatSource, sizeof(p->variantFormatSource));
        return p->variantFormatSource;
    case ProgramParameter::ThreadGroupWidth: {
        const std::int32_t width = openCLDriver().query(host, context, DriverQuery::ThreadGroupWidth, nullptr);
        if (out != nullptr)
            std::memcpy(out, &width, sizeof(width));
        return width;
    }
    default:
        return -1;
    }
}

void programParameter(Host *, void *, void *program, int selector, std::int32_t value) {
    auto *p = static_cast<OpenCL_Program *>(program);
    if (selector == ProgramParameter::RawBufferInputs)
        p->rawBufferInputs = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    else if (selector == ProgramParameter::VariantFormatSource)
        p->variantFormatSource = value;
}

} // namespace OpenCL
} // namespace Vek::GPGPU
