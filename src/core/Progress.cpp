/*
 * Supplies the base reporter, which lets kernels report without a listener.
 */
#include "core/Progress.h"

namespace Vek::Image {

Progress::~Progress() = default;

void Progress::progress(std::int64_t, std::int64_t) {}

} // namespace Vek::Image
