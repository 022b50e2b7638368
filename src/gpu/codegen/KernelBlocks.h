#pragma once

// Named pieces of generated kernel code and the identifier table of one fused-kernel
// generation.
//
// A block is written at most once, after the blocks it depends on. The identifier table
// agrees with the names a program text already defines for itself, and, when the member
// texts are obfuscated, gives every other name a short identifier of its own introduced by
// one "#define" line, so that a long name appears only once in the generated text.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Vek::IP {

struct KernelBlock {
    std::string text;
    // Names of other blocks of the same map, in the order they were added.
    std::vector<std::string> dependencies;
    bool emitted = false;
    // Set while the block's dependencies are being written: a dependency cycle ends here.
    bool writing = false;
};

// Ordered by plain byte comparison of the names.
using KernelBlockMap = std::map<std::string, KernelBlock>;

struct KernelIdentifierMap {
    // Name -> the identifier written in its place.
    std::map<std::string, std::string> aliases;
    // Identifiers already taken.
    std::set<std::string> used;
    // "#define" lines of new identifiers, and blocks the writer emits, placed ahead of the
    // fused kernel function.
    std::string defineText;
    // "#define" lines of identifiers asked for as blocks.
    KernelBlockMap blocks;
    std::int32_t counter = 0;
    // New identifiers are made only while this is set (obfuscated member texts).
    bool shorten = false;
};

// Creates or replaces the block: new text, no dependencies, not emitted.
void setKernelBlock(KernelBlockMap &map, const std::string &name, const std::string &text);
// Appends a dependency to an existing block; does nothing when there is no such block.
void addKernelBlockDependency(KernelBlockMap &map, const std::string &name, const std::string &dependency);
// The texts of the block's dependencies (depth first, in insertion order) that are not
// written yet, then its own text when not written yet; marks what it returns as written. A
// block met again while its own dependencies are being written contributes nothing, so a
// cycle ends instead of recursing forever.
std::string emitKernelBlock(KernelBlockMap &map, const std::string &name);
// Reads the object-like "#define NAME VALUE" lines of a program text: the longer side gets
// the shorter one as its alias, and the shorter one is marked as used. Null or empty text
// reads nothing.
void parseKernelDefines(KernelIdentifierMap &ids, const char *text);

// The short identifier numbered n: "k", a letter for n mod 52, then (from 52 on) the digits
// of n / 52 in base 63, lowest first.
std::string shortKernelIdentifier(std::int32_t n);
// The identifier to write for the name: its alias; else, while shortening, a new short
// identifier with its "#define" line (into the block map under the identifier when asBlock,
// else into the define text); else the name itself.
std::string uniqueKernelIdentifier(KernelIdentifierMap &ids, const std::string &name, bool asBlock);
// text + "_" + decimal n.
std::string kernelNameWithIndex(const std::string &text, std::int32_t n);

} // namespace Vek::IP
