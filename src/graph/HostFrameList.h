#pragma once

#include <cstddef>

#include "graph/HostInterfaces.h"

namespace Vek::IP {

// The render's list of input frames as the host bridge keeps it: one entry per frame-list
// position, empty until the frame is fetched. The bridge binds the list to its host and
// parameter store when it builds it, so fetching needs nothing but the position.
class HostFrameList {
public:
    virtual ~HostFrameList();

    virtual std::size_t size() const = 0;
    // The host layer at a position, or null while the frame is not fetched.
    virtual const HostLayerBase *frame(std::size_t position) const = 0;
    // Asks the host for the frame at the position when it is not fetched yet; otherwise
    // does nothing. Host failures pass on (for example std::invalid_argument "Invalid
    // layer" when the frame's image parameter cannot be resolved).
    virtual void fetch(std::size_t position) = 0;
    // Releases the frame at the position and leaves the entry empty.
    virtual void release(std::size_t position) = 0;
};

} // namespace Vek::IP
