/*
 * Passes progress reports on to a host when one is set; the base class ignores them.
 */
#include "graph/Progress.h"

#include "graph/HostInterfaces.h"

namespace Vek::Image {

Progress::~Progress() = default;

void Progress::progress(std::int64_t, std::int64_t) {}

void HostProgress::progress(std::int64_t done, std::int64_t total) {
    if (host_)
        host_->progress(context_, done, total);
}

} // namespace Vek::Image
