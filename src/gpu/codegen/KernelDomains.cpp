/*
 * Works out, as kernel source text, the domain (an int4 of low and high corners) of each member of
 * a fused kernel, and the expression through which a member reads each input. Domains are compared
 * as strings, so equal text stands for equal domains. seed() comes first, then settleMember() for
 * each member after the members it reads, since it looks up their domains. inputArgument() then
 * uses the settled domains, collects declarations and temporaries, and notes which helpers they
 * call; helperFunctions() goes last because it writes only the helpers noted by then.
 */
#include "gpu/codegen/KernelDomains.h"

#include <algorithm>

#include "core/Exception.h"
#include "gpu/codegen/KernelPreamble.h"

namespace Vek::IP {

namespace {

// A rewrite of a bounds expression, and when it may apply: always, when two inputs have
// equal domains, or when one input's domain is infinite.
struct Rule {
    enum When { Always, Equal12, Equal13, Equal23, Infinite1, Infinite2, Infinite3 } when;
    const char *pattern;
    const char *result;
};

// The first rule that applies and matches wins. Matching is purely textual, so both argument
// orders are listed and the expression must hold no blanks. The comma and closing bracket in each
// pattern keep "bounds1" from matching inside "bounds12". An infinite side drops out of an
// intersect and swallows an extend.
constexpr Rule kRules[] = {
    {Rule::Always, "intersect(bounds1,bounds1)", "bounds1"},
    {Rule::Always, "intersect(bounds2,bounds2)", "bounds2"},
    {Rule::Always, "intersect(bounds3,bounds3)", "bounds3"},
    {Rule::Always, "extend(bounds1,bounds1)", "bounds1"},
    {Rule::Always, "extend(bounds2,bounds2)", "bounds2"},
    {Rule::Always, "extend(bounds3,bounds3)", "bounds3"},
    {Rule::Equal12, "intersect(bounds1,bounds2)", "bounds1"},
    {Rule::Equal12, "intersect(bounds2,bounds1)", "bounds1"},
    {Rule::Equal12, "extend(bounds1,bounds2)", "bounds1"},
    {Rule::Equal12, "extend(bounds2,bounds1)", "bounds1"},
    {Rule::Equal13, "intersect(bounds1,bounds3)", "bounds1"},
    {Rule::Equal13, "intersect(bounds3,bounds1)", "bounds1"},
    {Rule::Equal13, "extend(bounds1,bounds3)", "bounds1"},
    {Rule::Equal13, "extend(bounds3,bounds1)", "bounds1"},
    {Rule::Equal23, "intersect(bounds2,bounds3)", "bounds2"},
    {Rule::Equal23, "intersect(bounds3,bounds2)", "bounds2"},
    {Rule::Equal23, "extend(bounds2,bounds3)", "bounds2"},
    {Rule::Equal23, "extend(bounds3,bounds2)", "bounds2"},
    {Rule::Infinite1, "intersect(bounds1,bounds2)", "bounds2"},
    {Rule::Infinite1, "intersect(bounds2,bounds1)", "bounds2"},
    {Rule::Infinite1, "extend(bounds1,bounds2)", "bounds1"},
    {Rule::Infinite1, "extend(bounds2,bounds1)", "bounds1"},
    {Rule::Infinite1, "intersect(bounds1,bounds3)", "bounds3"},
    {Rule::Infinite1, "intersect(bounds3,bounds1)", "bounds3"},
    {Rule::Infinite1, "extend(bounds1,bounds3)", "bounds1"},
    {Rule::Infinite1, "extend(bounds3,bounds1)", "bounds1"},
    {Rule::Infinite2, "intersect(bounds1,bounds2)", "bounds1"},
    {Rule::Infinite2, "intersect(bounds2,bounds1)", "bounds1"},
    {Rule::Infinite2, "extend(bounds1,bounds2)", "bounds2"},
    {Rule::Infinite2, "extend(bounds2,bounds1)", "bounds2"},
    {Rule::Infinite2, "intersect(bounds2,bounds3)", "bounds3"},
    {Rule::Infinite2, "intersect(bounds3,bounds2)", "bounds3"},
    {Rule::Infinite2, "extend(bounds2,bounds3)", "bounds2"},
    {Rule::Infinite2, "extend(bounds3,bounds2)", "bounds2"},
    {Rule::Infinite3, "intersect(bounds1,bounds3)", "bounds1"},
    {Rule::Infinite3, "intersect(bounds3,bounds1)", "bounds1"},
    {Rule::Infinite3, "extend(bounds1,bounds3)", "bounds3"},
    {Rule::Infinite3, "extend(bounds3,bounds1)", "bounds3"},
    {Rule::Infinite3, "intersect(bounds2,bounds3)", "bounds2"},
    {Rule::Infinite3, "intersect(bounds3,bounds2)", "bounds2"},
    {Rule::Infinite3, "extend(bounds2,bounds3)", "bounds3"},
    {Rule::Infinite3, "extend(bounds3,bounds2)", "bounds3"},
};

// Any access value other than Raw and Float4 gets the plain read.
const char *readFunction(int access) {
    return access == ImageAccess::Raw      ? "read_imagef_raw_BOUNDS"
           : access == ImageAccess::Float4 ? "read_imagef_flt_BOUNDS"
                                           : "read_imagef_BOUNDS";
}

bool contains(const std::string &text, const std::string &word) {
    return text.find(word) != std::string::npos;
}

} // namespace

KernelDomains::KernelDomains(KernelNames &names, const std::vector<FilterBase *> &members,
                             const std::vector<FilterBase::Ptr> &outside)
    : names_(names), members_(members), outside_(outside) {}

int KernelDomains::memberIndex(FilterBase *node) const {
    const auto it = std::find(members_.begin(), members_.end(), node);
    return it == members_.end() ? -1 : int(it - members_.begin());
}

// Counts from 1, to match the numbers in the src and pos names, which leaves 0 free to mean that
// the node is no outside input.
int KernelDomains::outsidePosition(FilterBase *node) const {
    for (std::size_t j = 0; j < outside_.size(); ++j)
        if (outside_[j].get() == node)
            return int(j) + 1;
    return 0;
}

// An outside image's domain is a macro call on that image, not a temporary, so no block exists
// under its text.
void KernelDomains::seed() {
    for (std::size_t j = 0; j < outside_.size(); ++j)
        domain_[outside_[j].get()] =
            names_.u1d("_IMAGE_BOUNDS") + "(" + names_.image(kernelNameWithIndex("src", int(j) + 1)) + ")";
    infinite_ = names_.u1d("infinite");
    const std::string int4 = names_.u("int4");
    // The low corner is spelled -2147483647-1 because 2147483648 does not fit an int literal. The
    // line stays in the block map until a temporary that depends on it is written.
    setKernelBlock(blocks_, infinite_,
                   names_.tab + int4 + " " + infinite_ + "=(" + int4 +
                       ")(-2147483647-1,-2147483647-1,2147483647,2147483647);" + names_.nl);
}

std::string KernelDomains::rewriteExpression(std::string e, const std::vector<FilterBase::Ptr> &inputs) {
    const std::size_t n = inputs.size();
    // Inputs are numbered from 1 here, as in the "bounds1" names; the n tests below keep the index
    // within the list.
    const auto d = [&](std::size_t j) -> const std::string & { return domain_[inputs[j - 1].get()]; };
    const auto applies = [&](Rule::When when) {
        switch (when) {
        case Rule::Always:
            return true;
        case Rule::Equal12:
            return n >= 2 && d(1) == d(2);
        case Rule::Equal13:
            return n >= 3 && d(1) == d(3);
        case Rule::Equal23:
            return n >= 3 && d(2) == d(3);
        case Rule::Infinite1:
            return n >= 1 && d(1) == infinite_;
        case Rule::Infinite2:
            return n >= 2 && d(2) == infinite_;
        case Rule::Infinite3:
            return n >= 3 && d(3) == infinite_;
        }
        return false;
    };
    // Each replacement can open the way for another, so the scan restarts at the first rule. With
    // equal domains 1 and 2, "intersect(extend(bounds1,bounds2),bounds1)" becomes
    // "intersect(bounds1,bounds1)" and then "bounds1". Every result is shorter than its pattern,
    // so the loop ends.
    for (bool again = true; again;) {
        again = false;
        for (const Rule &r : kRules)
            if (applies(r.when) && replaceAll(e, r.pattern, r.result)) {
                again = true;
                break;
            }
    }
    return e;
}

// Finds the member's domain by the cheapest route that fits: a domain shared by its inputs, one
// input's domain, a temporary that already holds the same expression, the infinite domain, and
// only then a new temporary. The inputs must have their domains in domain_ already.
void KernelDomains::settleMember(std::size_t k, const std::vector<FilterBase::Ptr> &inputs) {
    FilterBase *m = members_[k];
    std::string e = m->boundsExpression();
    e.erase(std::remove(e.begin(), e.end(), ' '), e.end());
    e = rewriteExpression(e, inputs);

    const std::size_t n = inputs.size();
    const auto d = [&](std::size_t j) -> std::string { return domain_[inputs[j - 1].get()]; };
    // Intersecting or extending a domain with itself changes nothing, so inputs that agree pass
    // their domain on. A single input agrees trivially, as the loop does not run. A member without
    // inputs goes on to its expression.
    if (n > 0) {
        bool equal = true;
        for (std::size_t j = 2; j <= n && equal; ++j)
            equal = d(j) == d(1);
        if (equal) {
            domain_[m] = d(1);
            return;
        }
    }
    if ((e == "bounds1" && n >= 1) || (e == "bounds2" && n >= 2) || (e == "bounds3" && n >= 3)) {
        // The last character is the input number: "bounds2" gives '2' - '0' = 2, so d(2).
        domain_[m] = d(std::size_t(e.back() - '0'));
        return;
    }

    // The substitutions go into a copy, because the dependency tests further down look for the
    // plain words in e.
    std::string x = e;
    if (names_.obfuscated) {
        replaceAll(x, "intersect", names_.u1d("intersect"));
        replaceAll(x, "extend", names_.u1d("extend"));
        replaceAll(x, "infinite", infinite_);
    }
    // Highest numbers first, so that "bounds1" never eats the start of "bounds12".
    for (std::size_t j = n; j >= 1; --j)
        replaceAll(x, "bounds" + std::to_string(j), d(j));
    // Members with the same finished expression share one temporary. If members 2 and 5 both come
    // to the same text, member 5 is given the temporary numbered 2.
    const auto known = expressions_.find(x);
    if (known != expressions_.end()) {
        domain_[m] = known->second;
        return;
    }
    if (x == infinite_) {
        domain_[m] = infinite_;
        return;
    }
    // blocks_ holds the declaration of the temporary, while names_.ids.blocks holds "#define"
    // lines under the same identifiers. Dependencies are therefore recorded in both maps, so that
    // each can be written in a usable order; a map without a block named t ignores them.
    const std::string t = names_.u1d(kernelNameWithIndex("tmpDoD", int(k)));
    setKernelBlock(blocks_, t, names_.tab + names_.u("int4") + " " + t + "=" + x + ";" + names_.nl);
    expressions_[x] = t;
    domain_[m] = t;
    KernelBlockMap &idBlocks = names_.ids.blocks;
    if (contains(e, "infinite")) {
        addKernelBlockDependency(blocks_, t, infinite_);
        addKernelBlockDependency(idBlocks, t, infinite_);
    }
    if (contains(e, "extend"))
        addKernelBlockDependency(idBlocks, t, names_.u1d("extend"));
    if (contains(e, "intersect"))
        addKernelBlockDependency(idBlocks, t, names_.u1d("intersect"));
    // Only members can have temporaries, so outside inputs are passed over. A member that took
    // over an outside image's domain names no block, and emitKernelBlock answers an empty string
    // for such a dependency.
    for (std::size_t j = 1; j <= n; ++j) {
        FilterBase *input = inputs[j - 1].get();
        if (!contains(e, "bounds" + std::to_string(j)) || memberIndex(input) < 0)
            continue;
        // The temporary that actually holds the member's domain (it may share one named
        // after an earlier member).
        const std::string dependency = domain_[input];
        addKernelBlockDependency(blocks_, t, dependency);
        addKernelBlockDependency(idBlocks, t, dependency);
    }
}

// Answers the text member k uses for its input i, produced by p. Both domains must be settled
// before the call, since they decide whether the value needs guarding.
std::string KernelDomains::inputArgument(std::size_t k, int i, FilterBase *p, int access) {
    FilterBase *m = members_[k];
    const std::string dp = domain_[p];
    // A guarded value reads as zero outside the input's domain when it comes from a member, and
    // goes through the clamp sampler when it comes from an image. No guard is written when both
    // domains have the same text, the input's domain is infinite, or the input kind is 0.
    const bool guarded = !(dp == domain_[m] || dp == infinite_) && m->inputKind(i) != 0;
    const std::string &tab = names_.tab, &nl = names_.nl;

    const int g = memberIndex(p);
    if (g >= 0) {
        const std::string value = names_.ud(kernelNameWithIndex("tmp", g));
        if (!guarded)
            return value;
        // Only text not written before comes back, dependencies first, so each temporary is
        // declared once and ahead of its users. The helper tests can look at t1 alone, because
        // earlier text was tested when it was written.
        const std::string t1 = emitKernelBlock(blocks_, dp);
        temporaries += t1;
        names_.ids.defineText += emitKernelBlock(names_.ids.blocks, dp);
        if (contains(t1, names_.u1d("intersect") + "("))
            usesIntersect_ = true;
        if (contains(t1, names_.u1d("extend") + "("))
            usesExtend_ = true;
        const std::string bounds = names_.u1d("_IMAGE_BOUNDS");
        // With the names left long this reads clamp_image(position + low corner of the
        // destination, domain, tmp_g). Adding the corner puts the position into the coordinates
        // the domain is given in.
        std::string arg = names_.ud("clamp_image") + "(" + names_.ud("_GLOBAL_POS_ARGS_F") + "+" + bounds + "(" +
                          names_.image("dstImage") + ").xy," + dp + "," + value + ")";
        names_.ids.defineText += emitKernelBlock(names_.ids.blocks, bounds);
        usesClampImage_ = true;
        return arg;
    }

    const int n = outsidePosition(p);
    if (n == 0)
        throw Vek::Exception("generateKernelSource", "an input is neither a member nor an input of the run");
    const std::string src = names_.image(kernelNameWithIndex("src", n));
    const std::string pos = names_.image(kernelNameWithIndex("pos", n));
    // Several members may read the same image, but its READ_IMAGE declarations must appear once.
    if (std::find(declared_.begin(), declared_.end(), n) == declared_.end()) {
        declared_.push_back(n);
        declarations += tab + names_.ud("READ_IMAGE_DECL") + "(" + src + "," + names_.image("dstImage") + ");" + nl +
                        tab + names_.ud("READ_IMAGE_POS_DECL") + "(" + src + "," + pos + ");" + nl;
    }
    // The image is read once per pixel in each form the members ask for; the conversion
    // happens here, since inside a member the fused reads pass values through unchanged.
    const std::string r = readFunction(access);
    // Guarded and plain reads use different samplers, so their temporaries are kept apart. Within
    // each map the key is the image number with the read function, and a repeated request gets the
    // existing temporary instead of a second read.
    auto &reads = guarded ? clampedReads_ : reads_;
    const auto key = std::make_pair(n, r);
    const auto found = reads.find(key);
    if (found != reads.end())
        return found->second;
    std::string base = guarded ? kernelNameWithIndex("src_clamp_tmp", n) : kernelNameWithIndex("src_tmp", n);
    // The first form of an image gets the bare name, such as src_tmp_1; a further form has its
    // access value appended, so the two temporaries cannot clash.
    bool firstForm = true;
    for (const auto &entry : reads)
        if (entry.first.first == n)
            firstForm = false;
    if (!firstForm)
        base = kernelNameWithIndex(base, access);
    const std::string temporary = names_.ud(base);
    reads[key] = temporary;
    declarations += tab + names_.u("float4") + " " + temporary + "=" + names_.ud(r) + "(" + src + "," +
                    names_.ud(guarded ? "READ_IMAGE_SAMPLER_CLAMP_NAME" : "READ_IMAGE_SAMPLER_NAME") + "," + pos +
                    ");" + nl;
    (guarded ? clampSampler : plainSampler) = true;
    return temporary;
}

std::string KernelDomains::helperFunctions() {
    const std::string a = names_.ud("a"), b = names_.ud("b"), c = names_.ud("c");
    std::string out;
    // The test is half open: with bounds (0,0,4,4) position (3,3) keeps its value, while (4,0)
    // gives zero.
    if (usesClampImage_)
        out += names_.u("inline") + " " + names_.u("float4") + " " + names_.ud("clamp_image") + "(" + names_.u("int2") +
               " " + a + "," + names_.u("int4") + " " + b + "," + names_.u("float4") + " " + c + "){" +
               names_.u("return") + " " + names_.u("all") + "(" + a + ">=" + b + ".xy&&" + a + "<" + b + ".zw)?" + c +
               ":(" + names_.u("float4") + ")(0.f);}" + names_.nl;
    // Builds both helpers from one shape, with the low corners joined by one function and the high
    // corners by the other. For (0,0,10,10) and (5,5,20,20), intersect gives (5,5,10,10) and
    // extend gives (0,0,20,20). Domains that do not meet intersect to a high corner below the low
    // one, which no position passes in clamp_image.
    const auto minMax = [&](const char *name, const char *low, const char *high) {
        return names_.u("inline") + " " + names_.u("int4") + " " + names_.ud(name) + "(" + names_.u("int4") + " " + a +
               "," + names_.u("int4") + " " + b + "){" + names_.u("return") + " (" + names_.u("int4") + ")(" +
               names_.u(low) + "(" + a + ".xy," + b + ".xy)," + names_.u(high) + "(" + a + ".zw," + b + ".zw));}" +
               names_.nl;
    };
    if (usesIntersect_)
        out += minMax("intersect", "max", "min");
    if (usesExtend_)
        out += minMax("extend", "min", "max") + names_.nl + names_.nl;
    return out;
}

} // namespace Vek::IP
