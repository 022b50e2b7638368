#pragma once

// Helpers for the benchmarks that run nodes through the test host: images filled with
// ordinary sample values, and the memcpy reference each of them sets next to its figures,
// run through the same host's parallel loop (one contiguous slice per band), so that it uses
// the same threads in the same program.

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "graph/BandRunner.h"
#include "graph/HostInterfaces.h"
#include "graph/Layer.h"

namespace Vek::Bench {

// Renders that allocate their intermediate images (the optical flow's planes, every node's
// output in a graph) ask the test host for fresh memory each time. The C library hands
// large blocks straight back to the system when freed, so every frame would touch new pages
// again, which on a virtual machine costs more than the pixel work of the nodes; a host
// recycles its image memory instead. Keeps freed blocks in the process for reuse, unless
// VEK_BENCH_FRESH_MEMORY is set (to see the cost of fresh pages). Call before allocating.
inline bool keepFreedMemory() {
    if (std::getenv("VEK_BENCH_FRESH_MEMORY"))
        return false;
    // The largest threshold the allocator accepts (32 MiB: a 1080p float image fits).
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 * 1024 * 1024);
    return true;
}

// Smooth texture plus a little per-pixel noise: float samples in [0, 1] (never the
// denormals or NaNs that a byte pattern makes of a float image), 8-bit and 16-bit samples
// over most of their range.
inline float ordinarySample(std::int64_t x, std::int64_t y, int c) {
    const unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^ unsigned(c) * 83492791u;
    const float smooth = float((x * 7 + y * 3 + c * 50) % 512) / 511.0f;
    return 0.1f + 0.7f * smooth + 0.2f * float(h % 1000u) / 1000.0f;
}

inline void fillOrdinary(IP::Layer &layer) {
    const IP::Rect r = layer.dataRect();
    const int channels = layer.channels(), bytes = layer.bytesPerChannel();
    const float white = bytes == 4 ? 1.0f : float(layer.whiteLevel());
    for (std::int64_t y = r.y0; y < r.y1; ++y) {
        std::uint8_t *p = layer.pixelAddress(r.x0, y);
        for (std::int64_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < channels; ++c, p += bytes) {
                const float v = ordinarySample(x, y, c) * white;
                if (bytes == 4) {
                    std::memcpy(p, &v, 4);
                } else if (bytes == 2) {
                    const auto s = std::uint16_t(v);
                    std::memcpy(p, &s, 2);
                } else {
                    *p = std::uint8_t(v);
                }
            }
    }
}

// memcpy of `bytes` bytes between two buffers of their own.
class HostCopy {
public:
    explicit HostCopy(std::size_t bytes) : bytes_(bytes), src_(allocate(bytes)), dst_(allocate(bytes)) {
        for (std::size_t i = 0; i < bytes; ++i)
            src_.get()[i] = std::uint8_t(i * 131 + 7);
        std::memset(dst_.get(), 0, bytes);
    }

    // One copy of the whole buffer over the host's threads.
    void run(IP::Host &host) {
        auto body = [this](int index, int count, std::uintptr_t) {
            const std::size_t begin = slice(index, count), end = slice(index + 1, count);
            std::memcpy(dst_.get() + begin, src_.get() + begin, end - begin);
        };
        IP::runBands(host, body);
    }

    std::size_t bytes() const { return bytes_; }

private:
    struct Free {
        void operator()(std::uint8_t *p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<std::uint8_t, Free>;

    static Buffer allocate(std::size_t bytes) {
        auto *p = static_cast<std::uint8_t *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
        if (!p)
            throw std::bad_alloc();
        return Buffer(p);
    }

    // Slice boundaries on cache lines, the last slice ending at the buffer's end.
    std::size_t slice(int index, int count) const {
        return index == count ? bytes_ : bytes_ / 64 * std::size_t(index) / std::size_t(count) * 64;
    }

    std::size_t bytes_;
    Buffer src_, dst_;
};

} // namespace Vek::Bench
