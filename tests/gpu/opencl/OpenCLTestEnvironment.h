#pragma once

#include <string>

namespace Vek::Test {
// The private folder that POCL_CACHE_DIR, XDG_CONFIG_HOME and XDG_CACHE_HOME point into
// ("pocl", "config", "cache") for the whole test binary.
const std::string &openClTestRoot();
} // namespace Vek::Test
