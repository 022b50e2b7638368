#pragma once

// The glue that lets a filter's unchanged kernel text compile either as a stand-alone kernel
// or as one stage of a fused kernel.
//
// Program texts express every image access through sixteen access macros. Each macro is
// defined to an underscore implementation: its plain form (stand-alone kernel) or its fused
// form (a stage that takes pixel values and returns one). The macro state word says which
// forms are in force:
//   bit 0 (1)  the read side is fused
//   bit 1 (2)  the write side is fused
//   bit 2 (4)  a member section is being written
// State 0 is every macro in its plain form.

#include <cstdint>
#include <string>
#include <vector>

#include "graph/FilterBase.h"

namespace Vek::IP {

namespace KernelMacroState {
enum : std::int32_t { ReadFused = 1, WriteFused = 2, InMember = 4 };
}

// The "#undef" and "#define" lines that move the access macros from *state to newState (a
// group whose bits did not change is left alone); *state becomes newState. Names and values
// are written as the context's program texts spell them (obfuscated or not). Equal states
// give an empty text.
std::string kernelPreamble(GPGPUContext &ctx, bool obfuscated, std::int32_t newState, std::int32_t *state);

// One member's section of a fused program: the preamble to the member's state, "kmain"
// redefined to the member's function identifier, then the member's kernel text.
std::string kernelMemberSource(FilterBase &member, Host &host, const std::shared_ptr<GPGPUContext> &ctx,
                               const PixelFormat &format, const std::string &kernelText, bool obfuscated,
                               std::int32_t *state, const std::string &identifier);

// The member's function identifier before the driver's renaming: its node name with every
// character that is not an ASCII letter or digit made "_".
std::string memberKernelIdentifier(FilterBase &member);

// Replaces every occurrence of the (non-empty) pattern, left to right; text a replacement
// produced is not searched again in the same call. True when anything was replaced.
bool replaceAll(std::string &text, const std::string &pattern, const std::string &replacement);

// The names the preamble redefines ("kmain" and the sixteen access macros): an alias that
// stands for a name through one of them would stop working where the macro changes.
const std::vector<const char *> &redefinedKernelMacros();

} // namespace Vek::IP
