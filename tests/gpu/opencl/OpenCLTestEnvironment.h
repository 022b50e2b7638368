#pragma once

#include <string>

namespace Vek::Test {
// The private folder that POCL_CACHE_DIR, XDG_CONFIG_HOME and XDG_CACHE_HOME point into
// ("pocl", "config", "cache") for the whole test binary.
const std::string &openClTestRoot();
// Set in the environment of a child process, it names the parent's folder, which the child
// then uses as it stands.
inline constexpr const char *kOpenClTestRootVariable = "QUELLIX_OPENCL_TEST_ROOT";
// Removes the device file from the private settings folder.
void removeDeviceFile();
// Writes a device file block that takes image support away from PoCL's device, so that
// every object is a buffer and kernels may write their inputs.
void withoutImages();
} // namespace Vek::Test
