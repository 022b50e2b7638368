#pragma once

// The fused-kernel writer: turns a fused run of pixel-wise filters into one OpenCL C
// program whose single kernel computes the whole run per output pixel, and builds it.
//
// Every member contributes its own program text; the writer copies the texts once each,
// switches the access macros so that each member's kernel function compiles as one stage,
// and writes a kernel "kmain" that reads each outside image once per pixel and read form,
// calls the stages in member order passing values in private variables, and writes the last
// stage's value. The program is cached in the context under the run's chain name, build
// failures included, so a run is generated at most once per context.

#include <string>

#include "graph/FilterBase.h"

namespace Vek::IP {

// Whether the driver gives the argument name a meaning of its own (work sizes, scratch
// memory, written images) instead of binding it to a kernel parameter; such arguments keep
// their name in a fused run and are neither declared nor passed by the fused kernel.
bool isDriverArgumentName(const char *name);

// Inserts a backslash and a line end before every 78th character (line ends in the text do
// not restart the count), as the generator wraps obfuscated kernel text.
std::string wrapKernelText(const std::string &text);

} // namespace Vek::IP
