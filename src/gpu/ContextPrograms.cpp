// Programs of a GPU context: naming, the per-context cache with its failure marks, text
// assembly and the compile options of the context's pixel conversion.

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/DriverCodes.h"
#include "gpu/GpuTypes.h"

namespace Vek::IP {

namespace {
constexpr const char *kFakeImageSupport = "FAKE_IMAGE_SUPPORT";

// A text shorter than the word does not match.
bool startsWith(const std::string &text, const char *word) {
    return text.compare(0, std::strlen(word), word) == 0;
}

KernelArgument argument(const char *name, std::int32_t type) {
    KernelArgument a;
    a.name = name;
    a.type = type;
    return a;
}
} // namespace

void prependWord(std::string &text, const char *word) {
    text = std::string(word) + " " + text;
}

// Returns true when the name is known, even as a failure: without throwIfFailed the holder is then
// null, so callers must check it. An unknown name returns false and leaves the holder untouched.
bool GPGPUContext::findProgram(std::shared_ptr<GPGPUProgram> &holder, const std::string &name, bool throwIfFailed) {
    const auto it = programs.find(prefix + name);
    if (it == programs.end())
        return false;
    holder = it->second;
    if (!holder && throwIfFailed)
        throw Vek::Exception("Previous build failure", name);
    return true;
}

void GPGPUContext::markFailed(const std::string &name) {
    // A null entry is the failure mark, distinct from a missing entry, which means the program was
    // not tried yet.
    programs[prefix + name] = nullptr;
}

void GPGPUContext::storeProgram(const std::shared_ptr<GPGPUProgram> &program, const std::string &name) {
    programs[prefix + name] = program;
}

std::string GPGPUContext::mapIdentifier(const std::string &identifier, bool obfuscated) {
    if (!obfuscated || !driver)
        return identifier;
    // The driver writes its answer over the identifier in place. The buffer has at least 34 bytes,
    // and more for longer names: an 18-character name gets 34, a 40-character one 41. The zero
    // fill terminates the input.
    std::vector<char> buffer(std::max<std::size_t>(34, identifier.size() + 1), 0);
    std::memcpy(buffer.data(), identifier.data(), identifier.size());
    if (driver->query(host, driverContext, Vek::GPGPU::DriverQuery::ObfuscateIdentifier, buffer.data()) >= 1) {
        // Ends the string even if the driver filled the whole buffer.
        buffer.back() = 0;
        return std::string(buffer.data());
    }
    return identifier;
}

// Must run before assembledText, since it acts only while the text is still empty; defines added
// after assembly would come too late.
void ProgramSource::defineImageSupport(ProgramSource &source, GPGPUContext &context) {
    if (!source.text.empty() || !source.table)
        return;
    const int images = context.driver ? context.driver->query(context.host, context.driverContext,
                                                              Vek::GPGPU::DriverQuery::ImageSupport, nullptr)
                                      : -1;
    // Only an answer of exactly 0 counts as lacking images. Without a driver the value is -1 and
    // the define is false.
    const bool fake = images == 0;
    source.defines[kFakeImageSupport] = fake;
    // The define is also stored under the driver's name for it, so source text that uses either
    // spelling finds it.
    source.defines[context.mapIdentifier(kFakeImageSupport, true)] = fake;
}

// Fills source.text on first use and returns a reference to it, so later calls do no work. The
// table is tried first and the compressed stream only if the text is still empty.
const std::string &ProgramSource::assembledText(ProgramSource &source) {
    if (source.text.empty() && source.table) {
        if (const char *joined = joinCompressedTable(source))
            source.text = joined;
    }
    if (source.text.empty() && source.compressed.stream) {
        source.compressed.inflate();
        if (const char *bytes = source.compressed.data()) {
            const std::size_t n = std::size_t(source.compressed.length());
            const void *zero = std::memchr(bytes, 0, n);
            // The text ends at the first zero byte when there is one, so a terminator or padding
            // after it does not become part of the source.
            source.text.assign(bytes, zero ? std::size_t(static_cast<const char *>(zero) - bytes) : n);
        }
    }
    return source.text;
}

// Returns true when the name was already in the cache and false after a fresh build, so false does
// not mean failure; a failing build is expected to throw. The context must have a driver.
bool GPGPUContext::buildProgram(std::shared_ptr<GPGPUProgram> &holder, const std::string &name, const std::string &text,
                                const std::string &secondText, const char *buildString, bool convert,
                                bool throwIfFailed) {
    using namespace Vek::GPGPU;
    if (findProgram(holder, name, throwIfFailed))
        return true;
    if (!holder)
        holder = std::make_shared<GPGPUProgram>();
    // Until the build completes the name stays marked failed, so a throwing build is not
    // tried again.
    markFailed(name);
    std::string options;
    std::vector<KernelArgument> arguments;
    const char *build = buildString;
    // Pixel conversion reaches the program in one of two ways, depending on the driver: as an
    // argument list next to the text, or as defines added to the build string. If the driver
    // supports neither, the build string is passed on as it came.
    if (convert && (swizzling || scaling)) {
        const float s = pixelScaleOf(format);
        const int o = format.order;
        if (driver->query(host, driverContext, DriverQuery::ScaledPrograms, nullptr) >= 1) {
            // Order 27 is binary 00 01 10 11, the channels in their own places, so it needs no
            // argument, and neither does a scale of 1.
            if (s != 1.0f || o != 27) {
                arguments.push_back(argument("pixel_order", 5));
                arguments.back().values[0].i = o;
            }
            if (s != 1.0f) {
                arguments.push_back(argument("pixel_scale", 1));
                arguments.back().values[0].f = s;
                if (format.type == GPGPU::SampleType::U16 && format.max == 32768) {
                    arguments.push_back(argument("pixel_clamp", 10));
                    arguments.back().values[0].i = 1;
                }
            }
            if (!arguments.empty())
                arguments.push_back(KernelArgument());
        } else if (driver->query(host, driverContext, DriverQuery::SwizzledPrograms, nullptr) >= 1 &&
                   !startsWith(text, "BUILT ")) {
            // Texts starting with "BUILT " do not get here: their build string is the handle of a
            // built program, and adding options would spoil it.
            if (buildString)
                options = buildString;
            if (!options.empty())
                options += ' ';
            static constexpr char letters[] = "xyzw";
            if (o != 27) {
                // Each channel takes two bits, the first in the highest. Order 108 is 01 10 11 00,
                // which gives the indices 1, 2, 3, 0 and the letters yzwx. The order must be below
                // 256, because the top index is not masked.
                const int idx[4] = {o >> 6, (o >> 4) & 3, (o >> 2) & 3, o & 3};
                options += formatToString("-D PIXEL_SWIZZLE=%c%c%c%c", letters[idx[0]], letters[idx[1]],
                                          letters[idx[2]], letters[idx[3]]);
                // The inverse order undoes the first one: for yzwx the places become 3, 0, 1, 2,
                // written wxyz. This needs an order that names each channel once.
                int inv[4] = {0, 0, 0, 0};
                for (int k = 0; k < 4; ++k)
                    inv[idx[k]] = k;
                options += ' ';
                options += formatToString("-D PIXEL_SWIZZLE1=%c%c%c%c", letters[inv[0]], letters[inv[1]],
                                          letters[inv[2]], letters[inv[3]]);
            }
            if (format.max != 0 && format.type >= GPGPU::SampleType::U8 && format.type <= GPGPU::SampleType::S16 &&
                s != 1.0f) {
                if (!options.empty())
                    options += ' ';
                // The second f is a literal suffix that makes the number a float constant: a scale
                // of 2 is written 2.000000f.
                options += formatToString("-D PIXEL_SCALE=%ff", double(s));
                if (format.type == GPGPU::SampleType::U16 && format.max == 32768)
                    options += " -D PIXEL_CLAMP";
            }
            // Points into options, which is declared at function level so that it outlives the
            // driver call below.
            build = options.c_str();
        }
    }
    holder->context = this;
    const KernelArgument *args = arguments.empty() ? nullptr : arguments.data();
    if (!secondText.empty())
        holder->driverProgram =
            driver->buildVariant(host, driverContext, text.c_str(), secondText.c_str(), build, args);
    else
        holder->driverProgram = driver->buildProgram(host, driverContext, text.c_str(), "", build, args);
    // Replaces the failure mark set above. If the driver call throws, this line is not reached and
    // the mark stays.
    storeProgram(holder, name);
    return false;
}

bool GPGPUContext::obtainProgram(std::shared_ptr<GPGPUProgram> &holder, ProgramSource &source, const char *buildString,
                                 bool convert, bool throwIfFailed, bool splitKernels) {
    // The calls made by obtainKernelProgram pass splitKernels as false, which keeps the two
    // methods from calling each other without end.
    if (!source.kernel.empty() && splitKernels)
        return obtainKernelProgram(holder, source, buildString, convert, throwIfFailed);
    ProgramSource::defineImageSupport(source, *this);
    std::string name = source.name;
    // The build string is part of the cache name, so "blur" built with "-D R=2" is kept as
    // "blur:-D R=2", apart from other options. For a "BUILT " text it is a program handle and is
    // left out.
    if (buildString && !startsWith(source.text, "BUILT "))
        name += std::string(":") + buildString;
    // Looked up before the text is assembled, so a cached program costs no decompression.
    if (findProgram(holder, name, throwIfFailed))
        return true;
    const std::string text = ProgramSource::assembledText(source);
    return buildProgram(holder, name, text, source.secondText, buildString, convert, throwIfFailed);
}

// Gets one kernel in two steps: the whole program is built or found first, then the kernel is
// taken from it under a name of its own. Returns true only if both were already cached.
bool GPGPUContext::obtainKernelProgram(std::shared_ptr<GPGPUProgram> &holder, const ProgramSource &source,
                                       const char *buildString, bool convert, bool throwIfFailed) {
    std::string kernel = source.kernel;
    const std::string build = buildString ? buildString : "";
    std::string rest = build;
    if (startsWith(build, "KERNEL=")) {
        // "KERNEL=abc -D X" has its blank at 10, so the three characters from 7 on, "abc", are
        // added to the kernel name and " -D X" remains for the whole program.
        const std::size_t blank = build.find(' ', 7);
        kernel += build.substr(7, blank == std::string::npos ? std::string::npos : blank - 7);
        rest = blank == std::string::npos ? std::string() : build.substr(blank);
    }
    if (kernel.empty() || kernel == "kmain") {
        // The source is const here while obtainProgram fills in defines and text, so it works on a
        // copy.
        ProgramSource copy(source);
        return obtainProgram(holder, copy, buildString, convert, throwIfFailed, false);
    }
    std::shared_ptr<GPGPUProgram> whole;
    std::string wholeString = rest;
    prependWord(wholeString, "BUILD");
    ProgramSource wholeSource(source);
    const bool r1 = obtainProgram(whole, wholeSource, wholeString.c_str(), convert, throwIfFailed, false);
    // Without a built whole program there is nothing to take the kernel from. This happens when an
    // earlier failure is found and throwIfFailed is off; the holder is then left as it was.
    if (!whole || !whole->driverProgram)
        return r1;
    // The kernel is taken from the built whole program, whose handle is the build string.
    ProgramSource kernelSource(source.name + "_" + kernel, "BUILT KERNEL=" + kernel + " ");
    const bool r2 = obtainProgram(holder, kernelSource, static_cast<const char *>(whole->driverProgram), convert,
                                  throwIfFailed, false);
    return r1 && r2;
}

} // namespace Vek::IP
