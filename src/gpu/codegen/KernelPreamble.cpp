/*
 * Builds the preprocessor lines that switch a program text between the plain and fused spellings
 * of its access macros. The caller owns the state word and passes the same pointer through the
 * whole text, so what is emitted depends on what was written before. A member section first moves
 * the macros to the member's state, then points kmain at the member's function and appends its
 * kernel text. The tables drive both the switching and the list of redefined names, so a macro
 * added to them is covered in both places.
 */
#include "gpu/codegen/KernelPreamble.h"

#include "gpu/GpuTypes.h"
#include "graph/Fusion.h"

namespace Vek::IP {

namespace {

struct Macro {
    const char *name, *plain, *fused;
};

// Write side, in this order.
constexpr Macro kWriteGroup[] = {
    {"GLOBAL_POS_CHECK", "_GLOBAL_POS_CHECK", "_GLOBAL_POS_CHECK_F"},
    {"write_imagef_flt_BOUNDS", "_write_imagef_flt_BOUNDS", "_write_imagef_BOUNDS_F"},
    {"write_imagef_raw_BOUNDS", "_write_imagef_raw_BOUNDS", "_write_imagef_BOUNDS_F"},
    {"write_imagef_BOUNDS", "_write_imagef_BOUNDS", "_write_imagef_BOUNDS_F"},
};

// Read side, in this order.
constexpr Macro kReadGroup[] = {
    {"READ_IMAGE_SAMPLER", "_READ_IMAGE_SAMPLER", "_READ_IMAGE_SAMPLER_F"},
    {"READ_IMAGE_SAMPLER_CLAMP", "_READ_IMAGE_SAMPLER_CLAMP", "_READ_IMAGE_SAMPLER_CLAMP_F"},
    {"READ_IMAGE_ARG", "_READ_IMAGE_ARG", "_READ_IMAGE_ARG_F"},
    {"UNUSED_IMAGE_ARG", "_UNUSED_IMAGE_ARG", "_UNUSED_IMAGE_ARG_F"},
    {"READ_IMAGE_DECL", "_READ_IMAGE_DECL", "_READ_IMAGE_DECL_F"},
    {"READ_IMAGE_POS_DECL", "_READ_IMAGE_POS_DECL", "_READ_IMAGE_POS_DECL_F"},
    {"read_imagef_flt_BOUNDS", "_read_imagef_flt_BOUNDS", "_read_imagef_BOUNDS_F"},
    {"read_imagef_raw_BOUNDS", "_read_imagef_raw_BOUNDS", "_read_imagef_BOUNDS_F"},
    {"read_imagef_BOUNDS", "_read_imagef_BOUNDS", "_read_imagef_BOUNDS_F"},
};

// Position and kernel head: undefined in one order, defined in another.
constexpr const char *kHeadUndefOrder[] = {"WRITE_IMAGE_ARG", "GLOBAL_POS_DECL", "FUSE_KERNEL"};

// The write bit wins over the member bit. In state 5 (member, read side fused) the three head
// macros become _GLOBAL_POS_DECL_F, _WRITE_IMAGE_POS_ARG and _FUSE_KERNEL_INLINE; in state 6 the
// last two become _WRITE_IMAGE_ARG_F and _FUSE_KERNEL_F. A name other than the first two tested is
// answered as FUSE_KERNEL.
const char *headValue(const std::string &macro, std::int32_t state) {
    using namespace KernelMacroState;
    const bool write = (state & WriteFused) != 0, member = (state & InMember) != 0;
    if (macro == "GLOBAL_POS_DECL")
        return write || member ? "_GLOBAL_POS_DECL_F" : "_GLOBAL_POS_DECL";
    if (macro == "WRITE_IMAGE_ARG")
        return write ? "_WRITE_IMAGE_ARG_F" : member ? "_WRITE_IMAGE_POS_ARG" : "_WRITE_IMAGE_ARG";
    return write ? "_FUSE_KERNEL_F" : member ? "_FUSE_KERNEL_INLINE" : "_FUSE_KERNEL";
}

} // namespace

const std::vector<const char *> &redefinedKernelMacros() {
    // Filled once, on first use. The entries point at string literals, so they stay valid for the
    // life of the process.
    static const std::vector<const char *> names = [] {
        std::vector<const char *> v{"kmain"};
        for (const auto &m : kWriteGroup)
            v.push_back(m.name);
        for (const char *m : kHeadUndefOrder)
            v.push_back(m);
        for (const auto &m : kReadGroup)
            v.push_back(m.name);
        return v;
    }();
    return names;
}

std::string kernelPreamble(GPGPUContext &ctx, bool obfuscated, std::int32_t newState, std::int32_t *state) {
    using namespace KernelMacroState;
    const std::int32_t old = *state;
    if (newState == old)
        return std::string();
    const auto mapped = [&](const char *w) { return ctx.mapIdentifier(w, obfuscated); };
    // XOR keeps just the bits that differ. Going from 5 to 6 gives 3, so all three groups are
    // rewritten; going from 6 to 4 gives 2, so the read group is left alone.
    const std::int32_t changed = old ^ newState;
    const bool write = (changed & WriteFused) != 0;
    const bool head = (changed & (WriteFused | InMember)) != 0;
    const bool read = (changed & ReadFused) != 0;

    std::string out;
    const auto undef = [&](const char *name) { out += "#undef " + mapped(name) + "\n"; };
    const auto define = [&](const char *name, const char *value) {
        out += "#define " + mapped(name) + " " + mapped(value) + "\n";
    };
    // The old definitions go first: C does not allow a macro to be defined again with a different
    // body before it is undefined.
    if (write)
        for (const auto &m : kWriteGroup)
            undef(m.name);
    if (head)
        for (const char *m : kHeadUndefOrder)
            undef(m);
    if (read)
        for (const auto &m : kReadGroup)
            undef(m.name);
    if (write)
        for (const auto &m : kWriteGroup)
            define(m.name, (newState & WriteFused) ? m.fused : m.plain);
    if (head)
        for (const char *m : {"GLOBAL_POS_DECL", "WRITE_IMAGE_ARG", "FUSE_KERNEL"})
            define(m, headValue(m, newState));
    if (read)
        for (const auto &m : kReadGroup)
            define(m.name, (newState & ReadFused) ? m.fused : m.plain);
    *state = newState;
    return out;
}

std::string memberKernelIdentifier(FilterBase &member) {
    return sanitizeIdentifier(member.nameString());
}

std::string kernelMemberSource(FilterBase &member, Host &host, const std::shared_ptr<GPGPUContext> &ctx,
                               const PixelFormat &format, const std::string &kernelText, bool obfuscated,
                               std::int32_t *state, const std::string &identifier) {
    using namespace KernelMacroState;
    const int kind = member.fusionKindFor(ctx.get());
    // Kind 1 gives state 5, kind 2 gives 6, kind 3 gives 7 and other kinds give 4. The same kinds
    // decide in the kernel writer how the member is called, so the two must agree.
    const std::int32_t memberState =
        InMember | ((kind == 2 || kind == 3) ? WriteFused : 0) | ((kind == 1 || kind == 3) ? ReadFused : 0);
    std::string out = kernelPreamble(*ctx, obfuscated, memberState, state);
    const std::string kmain = ctx->mapIdentifier("kmain", obfuscated);
    // Undefining a name that has no definition is allowed, so the first member needs no special
    // case.
    out += "#undef " + kmain + "\n";
    out += "#define " + kmain + " " + ctx->mapIdentifier(identifier, obfuscated) + "\n";
    out += member.mangleName(host, ctx.get(), format, kernelText, obfuscated);
    return out;
}

bool replaceAll(std::string &text, const std::string &pattern, const std::string &replacement) {
    // An empty pattern is found at every position, so the loop below would never end.
    if (pattern.empty())
        return false;
    bool any = false;
    std::size_t at = 0;
    while ((at = text.find(pattern, at)) != std::string::npos) {
        text.replace(at, pattern.size(), replacement);
        // Stepping past the inserted text guarantees an end: replacing "a" with "aa" in "ab" gives
        // "aab" and resumes at "b", where a search from the old position would match for ever.
        at += replacement.size();
        any = true;
    }
    return any;
}

} // namespace Vek::IP
