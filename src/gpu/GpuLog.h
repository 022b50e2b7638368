#pragma once

// Failures that nobody can be told about any more (a driver call failing inside a
// destructor) are logged instead of ending the process.

namespace Vek::GPGPU {

// One line on the standard error stream; the texts are arguments, never the format.
void logGpuFailure(const char *where, const char *what) noexcept;

} // namespace Vek::GPGPU
