#pragma once

// What `quellix --help`, `quellix render --help` and `quellix --version` print.

#include <cstdio>

namespace Vek::App {

void printUsage(std::FILE *to);
void printRenderHelp(std::FILE *to);
void printVersion(std::FILE *to);

} // namespace Vek::App
