#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/gl/GLTestSupport.h"

namespace {

// Runs the probe with one more environment variable; answers what it printed.
std::string runProbe(const std::string &variable) {
    const Vek::Test::ChildRun run =
        Vek::Test::runWithVariables(VEK_GL_PROBE, {VEK_GL_PROBE}, {variable, "MESA_SHADER_CACHE_DISABLE=true"});
    if (!run.failure.empty())
        return run.failure;
    std::string text = run.output;
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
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
