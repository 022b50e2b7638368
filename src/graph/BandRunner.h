#pragma once

#include <cstdint>
#include <type_traits>

#include "core/Rect.h"
#include "graph/HostInterfaces.h"

namespace Vek::IP {

// Rows of band i of n over d. The height is taken as a signed 64-bit value and scaled by
// i / n in unsigned 64-bit arithmetic, so every row lands in exactly one band, bands keep
// their order, and a band with no rows (more bands than rows) is a valid, empty band.
// A rectangle without rows gives empty bands at its top.
inline Rect rowBand(const Rect &d, std::uint64_t i, std::uint64_t n) {
    const auto h = static_cast<std::uint64_t>(d.y1 > d.y0 ? std::int64_t(d.y1) - d.y0 : 0);
    return Rect{d.x0, static_cast<std::int32_t>(d.y0 + static_cast<std::int64_t>(h * i / n)), d.x1,
                static_cast<std::int32_t>(d.y0 + static_cast<std::int64_t>(h * (i + 1) / n))};
}

// Columns of band i of n over d, with the same arithmetic as rowBand.
inline Rect columnBand(const Rect &d, std::uint64_t i, std::uint64_t n) {
    const auto w = static_cast<std::uint64_t>(d.x1 > d.x0 ? std::int64_t(d.x1) - d.x0 : 0);
    return Rect{static_cast<std::int32_t>(d.x0 + static_cast<std::int64_t>(w * i / n)), d.y0,
                static_cast<std::int32_t>(d.x0 + static_cast<std::int64_t>(w * (i + 1) / n)), d.y1};
}

// Runs body(index, count, context) once per band on the host's worker threads (count 0:
// the host chooses, one band per worker) and returns when every band has finished. A
// band's failure is raised again here by the host after all bands have ended.
template <class Body> void runBands(Host &host, Body &body) {
    static_assert(std::is_invocable_v<Body &, int, int, std::uintptr_t>);
    host.runParallel([](int index, int count, std::uintptr_t context,
                        void *data) { (*static_cast<Body *>(data))(index, count, context); },
                     &body, 0);
}

} // namespace Vek::IP
