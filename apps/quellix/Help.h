#pragma once

// What `quellix --help`, `quellix render --help` and `quellix --version` print.

#include <cstdio>

namespace Vek::App {

void printUsage(std::FILE *to);
void printRenderHelp(std::FILE *to);
// Also loads the plug-in to name its version; false (with a line on stderr) when it cannot.
bool printVersion(std::FILE *to);

} // namespace Vek::App
