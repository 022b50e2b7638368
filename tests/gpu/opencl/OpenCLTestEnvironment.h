#pragma once

#include <string>

namespace Vek::Test {
// The private folder that POCL_CACHE_DIR, XDG_CONFIG_HOME and XDG_CACHE_HOME point into
// ("pocl", "config", "cache") for the whole test binary.
const std::string &openClTestRoot();
// Set in the environment of a child process, it names the parent's folder, which the child
// then uses as it stands.
inline constexpr const char *kOpenClTestRootVariable = "QUELLIX_OPENCL_TEST_ROOT";
} // namespace Vek::Test
