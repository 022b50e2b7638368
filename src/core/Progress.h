#pragma once

#include <cstdint>

namespace Vek::Image {

// Where pixel kernels report rows done of rows total. The base class ignores reports.
// Counts are signed 64-bit so arithmetic on them can never wrap silently.
class Progress {
public:
    virtual ~Progress();
    virtual void progress(std::int64_t done, std::int64_t total);
};

} // namespace Vek::Image
