#pragma once

// How one fused-kernel generation writes names: first as the driver spells them in the
// program texts (renamed when the texts are obfuscated), then through the generation's
// identifier table.

#include <string>

#include "gpu/GpuTypes.h"
#include "gpu/codegen/KernelBlocks.h"

namespace Vek::IP {

struct KernelNames {
    KernelNames(GPGPUContext &context, bool obfuscatedTexts) : ctx(context), obfuscated(obfuscatedTexts) {}

    GPGPUContext &ctx;
    bool obfuscated;
    KernelIdentifierMap ids;
    // The generator's own line end and indent; both empty for obfuscated texts.
    std::string nl = "\n";
    std::string tab = "\t";

    void obfuscate() {
        obfuscated = true;
        nl.clear();
        tab.clear();
    }

    // The driver's spelling of a word.
    std::string d(const std::string &word) const { return ctx.mapIdentifier(word, obfuscated); }
    // The identifier written for a name; u1 keeps a new "#define" line as a block.
    std::string u(const std::string &name) { return uniqueKernelIdentifier(ids, name, false); }
    std::string u1(const std::string &name) { return uniqueKernelIdentifier(ids, name, true); }
    std::string ud(const std::string &word) { return u(d(word)); }
    std::string u1d(const std::string &word) { return u1(d(word)); }
    // An image or position name handed to the access macros. Those macros paste suffixes
    // to it ("_bounds"), some after passing it through further macros, which expands a short
    // identifier first: such a name is written as the driver spells it, never shortened, so
    // every paste gives the same token.
    std::string image(const std::string &word) const { return d(word); }
};

} // namespace Vek::IP
