// Every OpenCL test binary links this file: before any test runs, PoCL's kernel cache and
// the user's settings and cache folders point at one private temporary folder, so tests
// never read or write the user's files and start from an empty cache.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpu/opencl/OpenCLTestEnvironment.h"

#include <stdexcept>

#include "gpu/DeviceConfig.h"
#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"

namespace {

// Made at static initialisation, before PoCL or the ICD loader read the environment;
// removed at exit, also when the binary only lists its tests.
struct Root {
    Root() {
        // A child process started by a test works in its parent's folder.
        if (const char *given = std::getenv(Vek::Test::kOpenClTestRootVariable)) {
            path = given;
            owned = false;
            return;
        }
        path = (std::filesystem::temp_directory_path() / "quellix-opencl-XXXXXX").string();
        if (mkdtemp(path.data()) == nullptr)
            std::abort();
        for (const char *sub : {"pocl", "config", "cache"})
            std::filesystem::create_directory(std::filesystem::path(path) / sub);
        setenv("POCL_CACHE_DIR", (path + "/pocl").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (path + "/cache").c_str(), 1);
        // PoCL's compiler gives a thread an alternate signal stack of its own, which the
        // address checker of a sanitized child would unmap as its own when that thread
        // ends: programs this test starts (the host program rendering on worker threads)
        // keep the checker off alternate stacks.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan.empty() ? asan : asan + ":").append("use_sigaltstack=0").c_str(), 1);
    }
    ~Root() {
        std::error_code ignored;
        if (owned)
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    bool owned = true;
};

const Root root;

} // namespace

namespace Vek::Test {
const std::string &openClTestRoot() {
    return root.path;
}

void removeDeviceFile() {
    if (auto folder = Vek::GPGPU::SettingsFolder::open(Vek::GPGPU::SettingsKind::Config))
        folder->removeFile(Vek::GPGPU::kDeviceFileName);
}

void withoutImages() {
    Vek::GPGPU::CLDriverContext probe(nullptr, 0, "config=test context=no", false);
    bool off = false;
    Vek::GPGPU::Config block(Vek::GPGPU::kDeviceFileName, 6);
    block.addTextMatch("Name", probe.name);
    block.addTextMatch("Vendor", probe.vendor);
    block.addTextMatch("Driver", probe.driver);
    block.addBool("ImageSupport", &off);
    // Also linked into benchmarks, which have no test framework: a failed write throws,
    // which fails the calling test.
    if (!block.write())
        throw std::runtime_error("the device file could not be written");
}
} // namespace Vek::Test

// The ICD loader, PoCL, Mesa's EGL and drivers (host textures) and their LLVM keep
// process-lifetime allocations they never free; so do the dynamic loader (also the
// dependency list of a library those open, whose stack ends in the loader) and, in the
// host program's tests, the media libraries' dependencies (GLib, SRT), whose blocks only
// thread-local storage points to.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libOpenCL.so\nleak:libpocl\nleak:libLLVM\nleak:libclang\nleak:libEGL_mesa\nleak:swrast_dri\n"
           "leak:add_to_global_resize\nleak:_dl_map_object_deps\nleak:_dlerror_run\nleak:_dl_exception_create\n"
           "leak:libglib-2.0\nleak:libsrt\n";
}

// The leak checker's exit-time thread walk reads every thread's dynamic thread-local
// blocks, and after PoCL's compiler libraries have loaded, one entry may point at unmapped
// memory: the checker then crashes after every test has passed. Not scanning thread-local
// storage avoids that walk; the dynamic loader's own per-thread blocks are suppressed above.
extern "C" const char *__lsan_default_options() {
    return "use_tls=0";
}

// The same for this binary, whose renders may start OpenCL on worker threads.
extern "C" const char *__asan_default_options() {
    return "use_sigaltstack=0";
}
