/*
 * Stores built OpenCL binaries on disk under a digest of devices, options and text, and turns them
 * back into programs. Reading and writing both start from digestsFor, which gives the file name
 * and the identity the file must carry, so the two sides agree only while they hash the same
 * strings in the same order. The writer lays out digests, sizes and binaries in the sequence in
 * which the reader consumes and checks them. Exceptions from the reader, the writer, the drop and
 * the purge end inside this code, so their callers see a miss or nothing.
 */
#include "gpu/opencl/CLProgramCache.h"

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/Digest.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLProgram.h"

namespace Vek::GPGPU::OpenCL {

namespace {

// Asks twice, first for the size and then for the characters. The reported size counts the
// terminating zero, so "ABC" arrives as 4 characters and is cut to 3; without the cut the zero
// would enter the digests.
std::string deviceText(cl_device_id d, cl_device_info what) {
    std::size_t size = 0;
    check(cl().getDeviceInfo(d, what, 0, nullptr, &size));
    std::string text(size, '\0');
    if (size > 0)
        check(cl().getDeviceInfo(d, what, size, text.data(), nullptr));
    text.resize(std::strlen(text.c_str()));
    return text;
}

struct Digests {
    std::string name;
    std::array<std::uint8_t, 20> identity{};
};

// The driver version goes into the identity but not into the name. After a driver update the same
// build therefore maps to the same file, whose old identity no longer matches, and the next write
// replaces it instead of leaving a second file beside it.
Digests digestsFor(const std::vector<cl_device_id> &devices, const std::string &text, const std::string &options) {
    auto name = Sha1::init();
    auto identity = Sha1::init();
    static const std::string machine = "AMD64 64-bit";
    for (cl_device_id d : devices) {
        const std::string vendor = deviceText(d, CL_DEVICE_VENDOR), device = deviceText(d, CL_DEVICE_NAME),
                          driver = deviceText(d, CL_DRIVER_VERSION);
        for (Sha1 *s : {name.get(), identity.get()}) {
            s->update(machine.data(), machine.size());
            s->update(vendor.data(), vendor.size());
            s->update(device.data(), device.size());
        }
        identity->update(driver.data(), driver.size());
    }
    name->update(options.data(), options.size());
    name->update(text.data(), text.size());
    const std::array<std::uint8_t, 20> nameDigest = name->final();
    identity->update(nameDigest.data(), nameDigest.size());
    std::string hex;
    for (std::uint8_t b : nameDigest)
        hex += formatToString("%02x", b);
    return {hex, identity->final()};
}

// Assembles the value from the highest byte down, so the result does not depend on the host's byte
// order. writeWord is its mirror and stores 0x0102 as 02 01 followed by six zero bytes.
std::uint64_t readWord(std::FILE *f) {
    std::uint8_t b[8];
    readExactly(f, b, 8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

void writeWord(std::FILE *f, std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    writeExactly(f, b, 8);
}

cl_program loadFromFile(CLDriverContext &c, const std::string &text, const std::string &options) {
    const auto devices = c.contextDevices();
    if (devices.empty())
        return nullptr;
    const Digests digests = digestsFor(devices, text, options);
    auto folder = SettingsFolder::open(SettingsKind::Cache, kProgramCacheFolder);
    if (!folder)
        return nullptr;
    const auto fileSize = folder->fileSize(digests.name);
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(folder->openForReading(digests.name, true), std::fclose);
    if (!file || !fileSize)
        return nullptr;
    std::array<std::uint8_t, 20> identity{}, content{};
    readExactly(file.get(), identity.data(), identity.size());
    if (identity != digests.identity)
        return nullptr;
    readExactly(file.get(), content.data(), content.size());
    const std::uint64_t count = readWord(file.get());
    // Binaries are matched to devices by position, so a count that differs from the context's
    // devices is a miss. Past this point count equals a real container size, and 8 * count cannot
    // wrap.
    if (count == 0 || count != devices.size())
        return nullptr;
    // Sizes are checked against what the file holds before anything is allocated, and
    // their sum may not wrap.
    std::vector<std::size_t> sizes(devices.size());
    std::uint64_t total = 0;
    if (*fileSize < 48 + 8 * count)
        return nullptr;
    const std::uint64_t room = *fileSize - 48 - 8 * count;
    for (auto &size : sizes) {
        const std::uint64_t s = readWord(file.get());
        // Testing s against room first keeps room - s from wrapping. With two devices and a file
        // of 1064 bytes, room is 1000: sizes 600 and 500 fail at the second, because 600 > 1000 -
        // 500.
        if (s > room || total > room - s)
            return nullptr;
        total += s;
        size = static_cast<std::size_t>(s);
    }
    if (total == 0)
        return nullptr;
    std::vector<std::uint8_t> binaries(static_cast<std::size_t>(total));
    readExactly(file.get(), binaries.data(), binaries.size());
    // This local hides the function check, which is why the status below is tested through
    // OpenCL::check.
    auto check = Sha1::init();
    check->update(binaries.data(), binaries.size());
    if (check->final() != content)
        return nullptr;
    std::vector<const unsigned char *> pointers;
    std::size_t at = 0;
    for (std::size_t s : sizes) {
        pointers.push_back(binaries.data() + at);
        at += s;
    }
    cl_int status = CL_SUCCESS;
    cl_program program = cl().createProgramWithBinary(c.context, static_cast<cl_uint>(devices.size()), devices.data(),
                                                      sizes.data(), pointers.data(), nullptr, &status);
    OpenCL::check(status);
    const std::string buildOptions = "-cl-mad-enable -cl-denorms-are-zero" + languageOption(c);
    status = cl().buildProgram(program, static_cast<cl_uint>(devices.size()), devices.data(), buildOptions.c_str(),
                               nullptr, nullptr);
    // The caller owns a returned program, so one that fails to build has to be released here.
    if (status != CL_SUCCESS) {
        cl().releaseProgram(program);
        return nullptr;
    }
    return program;
}

} // namespace

std::string programCacheName(const CLDriverContext &c, const std::string &text, const std::string &options) {
    return digestsFor(c.contextDevices(), text, options).name;
}

void purgeProgramCacheAt(std::time_t now) {
    try {
        auto folder = SettingsFolder::open(SettingsKind::Cache, kProgramCacheFolder);
        if (!folder)
            return;
        SettingsFileLock lock(*folder, kProgramCacheLock);
        // The lock file's name is passed along so that the purge can spare it. The cutoff is an
        // absolute time: with now at 20000000 it is 4232000.
        folder->purgeOldFiles(now - kProgramCacheAge, kProgramCacheLock);
    } catch (...) {
    }
}

void purgeProgramCache(CLDriverContext &c) {
    if (!c.cacheEnabled || !c.purgePending)
        return;
    // Cleared before the purge runs, so a purge that fails is not tried again for this context.
    c.purgePending = false;
    purgeProgramCacheAt(std::time(nullptr));
}

cl_program readProgramCache(CLDriverContext &c, const std::string &text, const std::string &options) {
    if (!c.cacheEnabled)
        return nullptr;
    try {
        return loadFromFile(c, text, options);
    } catch (...) {
        return nullptr;
    }
}

void writeProgramCache(CLDriverContext &c, cl_program program, const std::string &text, const std::string &options) {
    if (!c.cacheEnabled)
        return;
    try {
        const auto devices = c.contextDevices();
        const Digests digests = digestsFor(devices, text, options);
        std::vector<std::size_t> sizes(devices.size());
        check(cl().getProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizes.size() * sizeof(std::size_t), sizes.data(),
                                  nullptr));
        std::uint64_t total = 0;
        for (std::size_t s : sizes)
            total += s;
        std::vector<std::uint8_t> binaries(static_cast<std::size_t>(total));
        // The binaries query takes an array of pointers to buffers the caller owns, one per
        // binary, each aimed into the single block at the running offset.
        std::vector<unsigned char *> pointers;
        std::size_t at = 0;
        for (std::size_t s : sizes) {
            pointers.push_back(binaries.data() + at);
            at += s;
        }
        check(cl().getProgramInfo(program, CL_PROGRAM_BINARIES, pointers.size() * sizeof(unsigned char *),
                                  pointers.data(), nullptr));
        SettingsFile holder;
        if (!openCacheFileForWriting(holder, kProgramCacheFolder, digests.name))
            return;
        auto content = Sha1::init();
        content->update(binaries.data(), binaries.size());
        const auto contentDigest = content->final();
        writeExactly(holder.file, digests.identity.data(), digests.identity.size());
        writeExactly(holder.file, contentDigest.data(), contentDigest.size());
        writeWord(holder.file, sizes.size());
        for (std::size_t s : sizes)
            writeWord(holder.file, s);
        writeExactly(holder.file, binaries.data(), binaries.size());
        holder.commit(); // renamed into place whole
    } catch (...) {
    }
}

void dropProgramCache(CLDriverContext &c, const std::string &text, const std::string &options) {
    try {
        const std::string name = programCacheName(c, text, options);
        if (auto folder = SettingsFolder::open(SettingsKind::Cache, kProgramCacheFolder))
            folder->removeFile(name);
    } catch (...) {
    }
}

} // namespace Vek::GPGPU::OpenCL
