/*
 * Chooses the plug-in library's path, where an empty QUELLIX_PLUGIN counts as unset, and collects
 * the frame times a render needs, count first, then values.
 */
#include "Instance.h"

#include <cstdlib>

namespace Vek::App {

std::string pluginPath() {
    if (const char *p = std::getenv("QUELLIX_PLUGIN"); p && *p)
        return p;
    return QUELLIX_PLUGIN_PATH;
}

std::vector<double> Instance::schedule(double time) {
    const std::uint32_t n = filter_->numberOfFramesToScheduleAtRenderTime(time);
    std::vector<double> times(n);
    if (n)
        filter_->schedule(n, times.data(), time);
    return times;
}

} // namespace Vek::App
