#pragma once

// Asks the system to back a large block with large pages. A frame's worth of fresh small
// pages costs thousands of faults, each mapping and clearing one page, which on a virtual
// machine add up to more than the work done on the pixels; large pages take a five-hundredth
// of the faults. A hint only: where the system keeps large pages for those who ask, this
// asks; elsewhere nothing changes. Call it before the block is first touched.

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace Vek::App {

inline void preferLargePages(void *block, std::size_t size) {
    constexpr std::uintptr_t kLarge = std::uintptr_t(2) << 20;
    const std::uintptr_t begin = (std::uintptr_t(block) + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t end = (std::uintptr_t(block) + size) & ~(kLarge - 1);
    if (block && end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace Vek::App
