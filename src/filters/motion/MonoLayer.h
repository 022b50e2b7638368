#pragma once

#include <cstdint>

#include "core/Exception.h"
#include "graph/Layer.h"
#include "kernels/dis/DISPatch.h"

namespace Vek::Host::Generic {

// A one-channel plane (8-bit, 16-bit or float samples) kept in a host layer of at least 4
// bytes a pixel, the samples packed from the start of each row. The optical flow keeps its
// grey, gradient, patch and flow planes in these, so the host accounts for their memory.
class MonoLayer {
public:
    explicit MonoLayer(IP::Host &host) : layer_(host) {}

    // Releases the old storage and allocates over rect for samples of `bits` bits.
    void allocate(const IP::Rect &rect, int bits) {
        layer_.release();
        bits_ = bits;
        layer_.allocate(rect, 8, 4);
        const std::int64_t bytes = bits / 8;
        if (rect.hasPixels() && (!layer_.data() || layer_.rowBytes() % bytes != 0 ||
                                 reinterpret_cast<std::uintptr_t>(layer_.data()) % bytes != 0))
            throw Exception("MonoLayer", "the host gave a plane without aligned rows");
    }

    IP::Layer &layer() { return layer_; }
    const IP::Rect &rect() const { return layer_.dataRect(); }
    int width() const { return static_cast<int>(layer_.width()); }
    int height() const { return static_cast<int>(layer_.height()); }
    int bits() const { return bits_; }

    // The plane as the patch kernels read it: sample (0, 0) of the data rectangle and the
    // row distance in samples.
    template <class T> Kernels::DisPlane<T> plane() {
        return Kernels::DisPlane<T>{reinterpret_cast<T *>(layer_.data()),
                                    static_cast<std::ptrdiff_t>(layer_.rowBytes() / std::int64_t(sizeof(T)))};
    }

    // Zero-fills rect clipped to the plane.
    void clear(const IP::Rect &rect);

private:
    IP::Layer layer_;
    int bits_ = 8;
};

} // namespace Vek::Host::Generic
