/*
 * Builds the image and memory handles from objects the host creates, and defines the destructors
 * of the host interfaces.
 */
#include "graph/Layer.h"

namespace Vek::IP {

HostLayerBase::~HostLayerBase() = default;
Host::~Host() = default;
LayerImplement::~LayerImplement() = default;
MemoryImplement::~MemoryImplement() = default;

Layer::Layer(Host &host) : impl_(host.newLayer()) {}

Layer::Layer(Host &host, const HostLayerBase *hostLayer) : impl_(host.newLayerFrom(hostLayer)) {}

Layer::Layer(std::unique_ptr<LayerImplement> impl) : impl_(std::move(impl)) {}

Layer::~Layer() = default;

unsigned Layer::channelPosition(int i) const {
    unsigned order[4] = {0, 0, 0, 0};
    // An index outside 0 to 3 also gives 0, the same value as a real position 0.
    if (i < 0 || i > 3 || !impl_->channelOrder(order))
        return 0;
    return order[i];
}

Memory::Memory(Host &host, std::size_t size) : impl_(host.newMemory()) {
    impl_->allocate(size);
}

Memory::~Memory() = default;

} // namespace Vek::IP
