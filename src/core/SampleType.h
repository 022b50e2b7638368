#pragma once

#include <cstdint>

namespace Vek::GPGPU {

// PixelFormat::type: the sample type of an image's channels.
namespace SampleType {
enum : std::int32_t {
    U8 = 0,    // unsigned 8-bit, full scale 255
    S8 = 1,    // signed 8-bit, full scale 127
    U16 = 2,   // unsigned 16-bit, full scale 65535
    S16 = 3,   // signed 16-bit, full scale 32767
    Half = 4,  // 16-bit float
    Float = 5, // 32-bit float
};
}

} // namespace Vek::GPGPU
