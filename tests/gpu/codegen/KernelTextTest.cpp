// The generator's text operations: macro preamble, replacement, define parsing, short
// identifiers and helper blocks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/GpuTypes.h"
#include "gpu/codegen/KernelBlocks.h"
#include "gpu/codegen/KernelPreamble.h"

namespace {

using namespace Vek::IP;

// Order counts, because the expected text is compared whole. The first seven names belong to the
// output side of a kernel, the nine from READ_IMAGE_SAMPLER on to the read side.
const std::vector<std::string> kUndefAll = {
    "GLOBAL_POS_CHECK",    "write_imagef_flt_BOUNDS", "write_imagef_raw_BOUNDS",
    "write_imagef_BOUNDS", "WRITE_IMAGE_ARG",         "GLOBAL_POS_DECL",
    "FUSE_KERNEL",         "READ_IMAGE_SAMPLER",      "READ_IMAGE_SAMPLER_CLAMP",
    "READ_IMAGE_ARG",      "UNUSED_IMAGE_ARG",        "READ_IMAGE_DECL",
    "READ_IMAGE_POS_DECL", "read_imagef_flt_BOUNDS",  "read_imagef_raw_BOUNDS",
    "read_imagef_BOUNDS"};

// Puts all undefs ahead of all defines, the layout the preamble is expected to have.
std::string lines(const std::vector<std::string> &undefs,
                  const std::vector<std::pair<std::string, std::string>> &defs) {
    std::string out;
    for (const auto &u : undefs)
        out += "#undef " + u + "\n";
    for (const auto &d : defs)
        out += "#define " + d.first + " " + d.second + "\n";
    return out;
}

// The state is a set of bits, and text is written only for groups whose bits differ. Bit 1 alone
// rewrites the read macros, so 0 to 1 and 6 to 7 give the same text. Bit 4 alone rewrites the
// three macros that shape a kernel's head, partly with other forms than 7 gives them.
TEST(KernelPreamble, MovesOnlyTheGroupsWhoseBitsChange) {
    const std::vector<std::pair<std::string, std::string>> fused = {
        {"GLOBAL_POS_CHECK", "_GLOBAL_POS_CHECK_F"},
        {"write_imagef_flt_BOUNDS", "_write_imagef_BOUNDS_F"},
        {"write_imagef_raw_BOUNDS", "_write_imagef_BOUNDS_F"},
        {"write_imagef_BOUNDS", "_write_imagef_BOUNDS_F"},
        {"GLOBAL_POS_DECL", "_GLOBAL_POS_DECL_F"},
        {"WRITE_IMAGE_ARG", "_WRITE_IMAGE_ARG_F"},
        {"FUSE_KERNEL", "_FUSE_KERNEL_F"},
        {"READ_IMAGE_SAMPLER", "_READ_IMAGE_SAMPLER_F"},
        {"READ_IMAGE_SAMPLER_CLAMP", "_READ_IMAGE_SAMPLER_CLAMP_F"},
        {"READ_IMAGE_ARG", "_READ_IMAGE_ARG_F"},
        {"UNUSED_IMAGE_ARG", "_UNUSED_IMAGE_ARG_F"},
        {"READ_IMAGE_DECL", "_READ_IMAGE_DECL_F"},
        {"READ_IMAGE_POS_DECL", "_READ_IMAGE_POS_DECL_F"},
        {"read_imagef_flt_BOUNDS", "_read_imagef_BOUNDS_F"},
        {"read_imagef_raw_BOUNDS", "_read_imagef_BOUNDS_F"},
        {"read_imagef_BOUNDS", "_read_imagef_BOUNDS_F"}};
    // Plain forms keep flt and raw apart, as in _read_imagef_flt_BOUNDS, while the fused forms
    // fold them into one macro.
    std::vector<std::pair<std::string, std::string>> plain;
    for (const auto &d : fused) {
        std::string value = "_" + d.first;
        plain.emplace_back(d.first, value);
    }
    const std::vector<std::string> undefHead = {"WRITE_IMAGE_ARG", "GLOBAL_POS_DECL", "FUSE_KERNEL"};
    // Index 7 is READ_IMAGE_SAMPLER in both lists, although WRITE_IMAGE_ARG and GLOBAL_POS_DECL
    // before it stand in opposite order.
    const std::vector<std::string> undefRead(kUndefAll.begin() + 7, kUndefAll.end());
    const std::vector<std::pair<std::string, std::string>> readFused(fused.begin() + 7, fused.end());

    const struct {
        std::int32_t from, to;
        std::string text;
    } cases[] = {
        {0, 7, lines(kUndefAll, fused)},
        {7, 0, lines(kUndefAll, plain)},
        {0, 4,
         lines(undefHead, {{"GLOBAL_POS_DECL", "_GLOBAL_POS_DECL_F"},
                           {"WRITE_IMAGE_ARG", "_WRITE_IMAGE_POS_ARG"},
                           {"FUSE_KERNEL", "_FUSE_KERNEL_INLINE"}})},
        {4, 0,
         lines(undefHead, {{"GLOBAL_POS_DECL", "_GLOBAL_POS_DECL"},
                           {"WRITE_IMAGE_ARG", "_WRITE_IMAGE_ARG"},
                           {"FUSE_KERNEL", "_FUSE_KERNEL"}})},
        {0, 1, lines(undefRead, readFused)},
        {6, 7, lines(undefRead, readFused)},
        {7, 7, ""},
    };
    GPGPUContext ctx; // no driver: names are written as they stand
    for (const auto &c : cases) {
        // The variable is read as the current setting and left at the new one, so passing it again
        // yields only the next difference.
        std::int32_t state = c.from;
        EXPECT_EQ(kernelPreamble(ctx, false, c.to, &state), c.text) << c.from << " -> " << c.to;
        EXPECT_EQ(state, c.to);
    }
}

TEST(KernelText, ReplaceAllDoesNotSearchWhatItInserted) {
    // The search goes on behind each insertion: in "aab" the match at index 1 becomes "b", and the
    // "ab" this forms with the first letter waits for the next call. The result tells whether
    // anything was replaced.
    std::string text = "aab";
    EXPECT_TRUE(replaceAll(text, "ab", "b"));
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(replaceAll(text, "ab", "b"));
    EXPECT_EQ(text, "b");
    EXPECT_FALSE(replaceAll(text, "ab", "b"));
    EXPECT_EQ(text, "b");
    std::string grows = "xx";
    EXPECT_TRUE(replaceAll(grows, "x", "xx")); // a replacement that holds the pattern ends
    EXPECT_EQ(grows, "xxxx");
}

TEST(KernelText, ParseDefinesRecordsTheShorterSideOfObjectLikeDefines) {
    // Aliases map the longer side to the shorter, whichever comes first: "a bcd" gives bcd to a.
    // Equal lengths, macros with parameters, empty values and lines that do not begin with
    // "#define " record nothing. Redefining LongName replaces its alias, but x stays in used.
    const struct {
        const char *text;
        std::map<std::string, std::string> aliases;
        std::set<std::string> used;
    } cases[] = {
        {"#define Foo 1\n", {{"Foo", "1"}}, {"1"}},
        {"#define a bcd\n", {{"bcd", "a"}}, {"a"}},
        {"#define ab cd\n", {}, {}},
        {"#define MAX(a,b) longer_value\n", {}, {}},
        {"#define ONE\n#define TWO 2\n", {{"TWO", "2"}}, {"2"}},
        {"x\n#define Xy 1", {{"Xy", "1"}}, {"1"}},
        {" #define Lead 1\n#define\tTabbed 1\n", {}, {}},
        {"#define LongName x\n#define LongName yz\n", {{"LongName", "yz"}}, {"x", "yz"}},
        {"#define kmain TemporalAdd2\nkernel void kmain() {}\n", {{"TemporalAdd2", "kmain"}}, {"kmain"}},
        {"", {}, {}},
    };
    for (const auto &c : cases) {
        KernelIdentifierMap ids;
        parseKernelDefines(ids, c.text);
        EXPECT_EQ(ids.aliases, c.aliases) << c.text;
        EXPECT_EQ(ids.used, c.used) << c.text;
    }
    // Null text is accepted and leaves the map empty.
    KernelIdentifierMap ids;
    parseKernelDefines(ids, nullptr);
    EXPECT_TRUE(ids.aliases.empty());
}

// The character after k is one of 52 letters, and the rest is written in base 63, lowest digit
// first. 104 is 0 + 2 * 52, giving a and c; 3276 is 63 * 52, giving a, then 63 = 0 + 1 * 63 as a
// and b.
TEST(KernelIdentifiers, ShortIdentifiersCountInLettersThenBase63) {
    const struct {
        std::int32_t n;
        const char *id;
    } cases[] = {{0, "ka"},    {25, "kz"},    {26, "kA"},    {51, "kZ"},    {52, "kab"},   {53, "kbb"},
                 {104, "kac"}, {2704, "ka0"}, {3224, "ka_"}, {3275, "kZ_"}, {3276, "kaab"}};
    for (const auto &c : cases)
        EXPECT_EQ(shortKernelIdentifier(c.n), c.id) << c.n;
    EXPECT_EQ(kernelNameWithIndex("src", 1), "src_1");
    EXPECT_EQ(kernelNameWithIndex("w", 0), "w_0");
    EXPECT_EQ(kernelNameWithIndex("w", -3), "w_-3");
}

TEST(KernelIdentifiers, NewIdentifiersAreDefinedOnceAndAvoidTakenOnes) {
    KernelIdentifierMap ids;
    // Shortening off: names come back, or as the program text's own alias, and nothing is
    // recorded.
    parseKernelDefines(ids, "#define kb float4\n");
    EXPECT_EQ(uniqueKernelIdentifier(ids, "typedef", false), "typedef");
    EXPECT_EQ(uniqueKernelIdentifier(ids, "float4", false), "kb");
    EXPECT_TRUE(ids.defineText.empty());
    EXPECT_EQ(ids.counter, 0);

    ids.shorten = true;
    // Counter value 0 would give ka, the very name asked for, so an underscore is put in front.
    // Value 1 is taken, so "kernel" gets value 2 and the counter ends at 3. Repeated requests
    // return the known identifier and add no define.
    EXPECT_EQ(uniqueKernelIdentifier(ids, "ka", false), "_ka");    // the name of the next identifier
    EXPECT_EQ(uniqueKernelIdentifier(ids, "kernel", false), "kc"); // kb is the text's own
    EXPECT_EQ(uniqueKernelIdentifier(ids, "kernel", false), "kc");
    EXPECT_EQ(uniqueKernelIdentifier(ids, "float4", false), "kb");
    EXPECT_EQ(ids.defineText, "#define _ka ka\n#define kc kernel\n");
    EXPECT_EQ(ids.counter, 3);

    // With the last argument true, the define goes into a block named after the identifier and not
    // into defineText, so it comes out only when that block is emitted.
    EXPECT_EQ(uniqueKernelIdentifier(ids, "infinite", true), "kd");
    EXPECT_EQ(ids.defineText, "#define _ka ka\n#define kc kernel\n");
    ASSERT_EQ(ids.blocks.count("kd"), 1u);
    EXPECT_EQ(ids.blocks["kd"].text, "#define kd infinite\n");
}

TEST(KernelBlocks, BlocksComeOutOnceAfterTheirDependencies) {
    KernelBlockMap map;
    // Asking for an unknown block must not create an entry for it.
    EXPECT_EQ(emitKernelBlock(map, "none"), "");
    EXPECT_TRUE(map.empty());

    setKernelBlock(map, "A", "a");
    setKernelBlock(map, "B", "b");
    setKernelBlock(map, "D", "d");
    addKernelBlockDependency(map, "A", "B");
    addKernelBlockDependency(map, "A", "C"); // no such block: contributes nothing
    addKernelBlockDependency(map, "A", "D");
    addKernelBlockDependency(map, "A", "B"); // twice: still once
    addKernelBlockDependency(map, "missing", "A");
    EXPECT_EQ(map.count("missing"), 0u);
    // Dependencies come in the order they were added: b, nothing for C, d, nothing for the
    // repeated B, and then A's own text.
    EXPECT_EQ(emitKernelBlock(map, "A"), "bda");
    EXPECT_EQ(emitKernelBlock(map, "A"), "");
    EXPECT_EQ(emitKernelBlock(map, "B"), "");

    // A block asked for after its own text was written gives its new dependencies only.
    setKernelBlock(map, "B", "b2");
    EXPECT_EQ(emitKernelBlock(map, "A"), "b2");
    // Setting an emitted block makes it come out again and drops its dependencies.
    setKernelBlock(map, "A", "a2");
    EXPECT_TRUE(map["A"].dependencies.empty());
    EXPECT_EQ(emitKernelBlock(map, "A"), "a2");
}

TEST(KernelBlocks, ACycleEndsAtTheBlockBeingWritten) {
    KernelBlockMap map;
    setKernelBlock(map, "A", "a");
    setKernelBlock(map, "B", "b");
    setKernelBlock(map, "S", "s");
    addKernelBlockDependency(map, "A", "B");
    addKernelBlockDependency(map, "B", "A");
    addKernelBlockDependency(map, "S", "S");
    // Writing A goes to B first, whose dependency on A is skipped because A is marked as being
    // written, so b comes out before a. The marks must be cleared afterwards, or later requests
    // would be skipped too.
    EXPECT_EQ(emitKernelBlock(map, "A"), "ba");
    EXPECT_EQ(emitKernelBlock(map, "S"), "s");
    EXPECT_FALSE(map["A"].writing);
    EXPECT_FALSE(map["B"].writing);
}

} // namespace
