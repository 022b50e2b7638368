// Every OpenGL test binary links this file: Mesa's shader cache is off and PoCL's kernel
// cache and the user's settings and cache folders point at one private temporary folder, so
// that no test reads or writes the user's files; and the platform's compatibility context
// that stands for a host's own context.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/gl/GLTestSupport.h"

extern char **environ;

namespace {
struct Environment {
    Environment() {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        root = (std::filesystem::temp_directory_path() / "quellix-opengl-XXXXXX").string();
        if (mkdtemp(root.data()) == nullptr)
            std::abort();
        for (const char *sub : {"pocl", "config", "cache"})
            std::filesystem::create_directory(std::filesystem::path(root) / sub);
        setenv("POCL_CACHE_DIR", (root + "/pocl").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    }
    ~Environment() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root;
};
const Environment environment;
} // namespace

namespace Vek::Test {

HostGlContext::HostGlContext() {
    previous = CGLGetCurrentContext();
    const CGLPixelFormatAttribute attributes[] = {
        kCGLPFAColorSize, 32, kCGLPFAWindow, kCGLPFADrawableWidth, kDrawableSide, kCGLPFADrawableHeight,
        kDrawableSide,    0};
    CGLPixelFormatObj format = nullptr;
    int screens = 0;
    if (CGLChoosePixelFormat(attributes, &format, &screens) != kCGLNoError || format == nullptr)
        std::abort();
    const CGLError error = CGLCreateContext(format, nullptr, &context);
    CGLDestroyPixelFormat(format);
    if (error != kCGLNoError || CGLSetCurrentContext(context) != kCGLNoError)
        std::abort();
}

HostGlContext::~HostGlContext() {
    CGLSetCurrentContext(previous);
    CGLDestroyContext(context);
}

ChildRun runWithVariables(const std::string &path, const std::vector<std::string> &arguments,
                          const std::vector<std::string> &variables) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), variables.begin(), variables.end());
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildRun run;
    int out[2];
    if (pipe(out) != 0) {
        run.failure = "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, std::size_t(n));
    close(out[0]);
    if (spawned != 0) {
        run.failure = "spawn failed";
        return run;
    }
    waitpid(pid, &run.status, 0);
    return run;
}

} // namespace Vek::Test

// EGL, Mesa's drivers, the OpenCL loader, PoCL and their LLVM keep process-lifetime
// allocations they never free; so does the dynamic loader (its scope list, and the
// per-thread error texts that only thread-local storage points to).
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libEGL_mesa\nleak:swrast_dri\nleak:libLLVM\nleak:libOpenCL.so\nleak:libpocl\nleak:libclang\n"
           "leak:add_to_global_resize\nleak:_dlerror_run\nleak:_dl_exception_create\n";
}

// The leak checker's thread walk at exit reads the dynamic thread-local blocks of every
// thread, and after Mesa's drivers have loaded and unloaded, one of those entries points
// at unmapped memory: the checker crashes after every test has passed. Not scanning
// thread-local storage avoids that walk.
extern "C" const char *__lsan_default_options() {
    return "use_tls=0";
}
