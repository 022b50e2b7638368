#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Runs the probe with one more environment variable; answers what it printed.
std::string runProbe(const std::string &variable) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.push_back(variable);
    env.emplace_back("MESA_SHADER_CACHE_DISABLE=true");
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = VEK_GL_PROBE;
    char *argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    close(out[0]);
    if (spawned != 0)
        return "spawn failed";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "probe did not exit cleanly";
    return text;
}

// No device: a display that does not initialise, or a GL below 3.2. Creation throws with
// the words of the failure, and binding the driver to a GPU context sets the OpenGL failure
// flag and disables the context instead of crashing.
TEST(GlMissingDevice, SetsTheFailureFlag) {
    char folder[] = "/tmp/quellix-gl-drivers-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    struct Case {
        std::string variable;
        const char *error;
    };
    const Case cases[] = {
        {std::string("LIBGL_DRIVERS_PATH=") + folder,
         "error=pbuffer error in CGLChoosePixelFormat: EGL_NOT_INITIALIZED"},
        {"MESA_GL_VERSION_OVERRIDE=3.1", "error=Unsupported OpenGL extension: GL_APPLE_float_pixels"},
        {"QUELLIX_UNUSED=1", "error=\n"},
    };
    for (const Case &k : cases) {
        const std::string out = runProbe(k.variable);
        EXPECT_NE(out.find(k.error), std::string::npos) << k.variable << "\n" << out;
        const bool works = k.variable.rfind("QUELLIX_UNUSED", 0) == 0;
        EXPECT_NE(out.find(works ? "flags=0 disabled=0 driver=1" : "flags=2 disabled=1 driver=0"), std::string::npos)
            << k.variable << "\n"
            << out;
    }
    std::filesystem::remove(folder);
}

} // namespace
