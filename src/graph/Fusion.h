#pragma once

#include <string>

namespace Vek::IP {

// The text with every character that is not an ASCII letter or digit replaced by "_", so
// node names can form chain names and kernel identifiers.
std::string sanitizeIdentifier(const std::string &text);

} // namespace Vek::IP
