#pragma once

#include <cstddef>

namespace Vek::Host::FxPlug {

class Host;

// One block of host memory, 64-byte aligned, from the host's resources API.
class HostBuffer {
public:
    explicit HostBuffer(Host *host) : host(host) {}
    static HostBuffer withSize(Host *host, std::size_t size);
    HostBuffer(HostBuffer &&other) noexcept;
    HostBuffer &operator=(HostBuffer &&other) noexcept;
    HostBuffer(const HostBuffer &) = delete;
    HostBuffer &operator=(const HostBuffer &) = delete;
    ~HostBuffer() { free(); }

    // Frees the current block, then asks the host for one of at least size bytes; size 0
    // only frees. Throws std::bad_alloc when the host has no memory.
    void allocate(std::size_t size);
    void free() noexcept;

    void *data() const { return address; }
    std::size_t size() const { return size_; }

    Host *host;
    void *address = nullptr; // the first 64-byte-aligned byte of the block
    void *block = nullptr;   // as the host returned it
    std::size_t size_ = 0;   // as asked for
};

} // namespace Vek::Host::FxPlug
