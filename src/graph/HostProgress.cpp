/*
 * Passes progress reports on to the host; without one they are dropped.
 */
#include "graph/HostProgress.h"

#include "graph/HostInterfaces.h"

namespace Vek::Image {

void HostProgress::progress(std::int64_t done, std::int64_t total) {
    if (host_)
        host_->progress(context_, done, total);
}

} // namespace Vek::Image
