// The access contract of the program texts on PoCL: every table begins with the thirteen
// common pieces and ends with its kernel; a kernel written with the access macros reads each
// access kind, converts the layer format (order, white level), reads zero outside an input
// and builds from the plain and the obfuscated packing, with images and with buffers; and
// the same kernel text compiled with the fused forms, called from a kernel as the generator
// writes it, gives the same pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gpu/ProgramPacking.h"
#include "gpu/ProgramTables.h"
#include "gpu/programs/KernelRig.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::Test;
using Vek::IP::KernelArgument;
using Vek::IP::PixelFormat;
using Vek::IP::ProgramSource;
using Vek::IP::Rect;

// Matches only at the start of the piece, because rfind from position 0 can succeed nowhere else;
// a kernel that holds an #ifdef further down is not taken for a directive.
bool isDirective(const std::string &piece) {
    return piece.rfind("#ifdef", 0) == 0 || piece.rfind("#else", 0) == 0 || piece.rfind("#endif", 0) == 0;
}

TEST(ProgramContract, EveryTableBeginsWithTheCommonPiecesAndEndsWithItsKernel) {
    const auto common = Vek::GPGPU::splitProgramText(accessText());
    ASSERT_EQ(common.size(), 13u);
    std::size_t tables = 0;
    // The program list ends at an entry with a null name, and a piece table at an item with null
    // data. The count is kept so that an empty list fails at the end instead of passing with
    // nothing compared.
    for (const auto *p = Vek::GPGPU::Plain::packedPrograms(); p->name; ++p, ++tables) {
        SCOPED_TRACE(p->name);
        std::vector<std::string> pieces;
        for (const auto *item = p->table; item->data; ++item)
            pieces.push_back(Vek::IP::compressedItemText(item, 0));
        // Must stop the test on failure: std::equal below reads common.size() pieces from the
        // table without a bound of its own, and back() needs a piece to exist. Strictly greater
        // leaves room for a kernel after the common pieces.
        ASSERT_GT(pieces.size(), common.size());
        EXPECT_TRUE(std::equal(common.begin(), common.end(), pieces.begin()));
        EXPECT_FALSE(isDirective(pieces.back()));
        // A fusable kernel is its table's last piece; other programs end with their kernels.
        const auto fused = [](const std::string &piece) {
            return piece.find("FUSE_KERNEL kmain(") != std::string::npos;
        };
        EXPECT_TRUE(fused(pieces.back()) || pieces.back().find("__kernel void") != std::string::npos);
        // The range leaves out the last piece, so a fusable kernel anywhere earlier in the table
        // is an error.
        EXPECT_EQ(std::count_if(pieces.begin(), pieces.end() - 1, fused), 0);
        // The shipped table holds the same pieces, renamed.
        const auto *shipped = Vek::GPGPU::packedProgram(p->name);
        ASSERT_NE(shipped, nullptr);
        std::size_t items = 0;
        for (const auto *item = shipped; item->data; ++item)
            ++items;
        // Only the number of pieces can be compared here, since renaming makes the texts differ.
        EXPECT_EQ(items, pieces.size());
    }
    EXPECT_GT(tables, 0u);
}

// Input a goes through the converting read and b through the flt read, which matches how the test
// uploads them: a in the layer's format, b as floats. The weight applies to a alone, so swapped
// inputs change the result.
const char *kStage = "//@piece\n"
                     "FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(a), READ_IMAGE_ARG(b),\n"
                     "                  const float w)\n"
                     "{\n"
                     "    GLOBAL_POS_DECL;\n"
                     "    GLOBAL_POS_CHECK(dst);\n"
                     "    READ_IMAGE_SAMPLER;\n"
                     "    READ_IMAGE_DECL(a, dst);\n"
                     "    READ_IMAGE_POS_DECL(a, pa);\n"
                     "    READ_IMAGE_DECL(b, dst);\n"
                     "    READ_IMAGE_POS_DECL(b, pb);\n"
                     "    const float4 va = read_imagef_BOUNDS(a, READ_IMAGE_SAMPLER_NAME, pa);\n"
                     "    const float4 vb = read_imagef_flt_BOUNDS(b, READ_IMAGE_SAMPLER_NAME, pb);\n"
                     "    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, va * w + vb);\n"
                     "}\n";

// What the generator writes around one member of state 7 and after it (undefinitions, then
// definitions of the sixteen macros).
std::string preamble(bool fused) {
    // Paired by index with fusedValues, so the two lists must keep the same order and length. In
    // the fused form the three write variants share one macro, as do the three reads: the stage
    // gets and gives float4 values, and the calling kernel does the conversion.
    static const char *names[] = {"GLOBAL_POS_CHECK",    "write_imagef_flt_BOUNDS", "write_imagef_raw_BOUNDS",
                                  "write_imagef_BOUNDS", "GLOBAL_POS_DECL",         "WRITE_IMAGE_ARG",
                                  "FUSE_KERNEL",         "READ_IMAGE_SAMPLER",      "READ_IMAGE_SAMPLER_CLAMP",
                                  "READ_IMAGE_ARG",      "UNUSED_IMAGE_ARG",        "READ_IMAGE_DECL",
                                  "READ_IMAGE_POS_DECL", "read_imagef_flt_BOUNDS",  "read_imagef_raw_BOUNDS",
                                  "read_imagef_BOUNDS"};
    static const char *fusedValues[] = {
        "_GLOBAL_POS_CHECK_F",         "_write_imagef_BOUNDS_F", "_write_imagef_BOUNDS_F", "_write_imagef_BOUNDS_F",
        "_GLOBAL_POS_DECL_F",          "_WRITE_IMAGE_ARG_F",     "_FUSE_KERNEL_F",         "_READ_IMAGE_SAMPLER_F",
        "_READ_IMAGE_SAMPLER_CLAMP_F", "_READ_IMAGE_ARG_F",      "_UNUSED_IMAGE_ARG_F",    "_READ_IMAGE_DECL_F",
        "_READ_IMAGE_POS_DECL_F",      "_read_imagef_BOUNDS_F",  "_read_imagef_BOUNDS_F",  "_read_imagef_BOUNDS_F"};
    std::string text;
    for (const char *n : names)
        text += std::string("#undef ") + n + "\n";
    // The unfused value is the name with an underscore in front, so GLOBAL_POS_DECL becomes
    // _GLOBAL_POS_DECL, or _GLOBAL_POS_DECL_F when fused.
    for (int i = 0; i < 16; ++i)
        text +=
            std::string("#define ") + names[i] + " " + (fused ? fusedValues[i] : std::string("_") + names[i]) + "\n";
    return text;
}

// The order matters. The fused macros and the renaming of kmain to Stage_0 must precede the stage
// text; the plain macros must then return and kmain be undefined before the outer kernel, which
// really reads and writes images and keeps the name kmain. It reads both inputs first and hands
// their pixels to Stage_0.
std::string fusedProgram() {
    return accessText() + "#define FUSED 1\n\n" + preamble(true) + "#undef kmain\n#define kmain Stage_0\n" + kStage +
           preamble(false) + "#undef kmain\n" +
           "kernel void kmain(CHECK_ARG() WRITE_IMAGE_ARG(dstImage),\n"
           "    READ_IMAGE_ARG(src_1),\n    READ_IMAGE_ARG(src_2),\n    const float w_0)\n{\n"
           "    GLOBAL_POS_DECL;\n    GLOBAL_POS_CHECK(dstImage);\n    READ_IMAGE_SAMPLER;\n"
           "    READ_IMAGE_DECL(src_1,dstImage);\n    READ_IMAGE_POS_DECL(src_1,pos_1);\n"
           "    READ_IMAGE_DECL(src_2,dstImage);\n    READ_IMAGE_POS_DECL(src_2,pos_2);\n"
           "    float4 src_tmp_1=read_imagef_BOUNDS(src_1,READ_IMAGE_SAMPLER_NAME,pos_1);\n"
           "    float4 src_tmp_2=read_imagef_flt_BOUNDS(src_2,READ_IMAGE_SAMPLER_NAME,pos_2);\n"
           "    float4 tmp_0=Stage_0(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),src_tmp_1,src_tmp_2,w_0);\n"
           "    write_imagef_BOUNDS(dstImage,GLOBAL_POS_DECL_NAME,tmp_0);\n}\n";
}

// An lsb of 0 also selects how results are compared: no clamping, and a tolerance relative to the
// expected value.
struct Format {
    const char *name;
    int depth;
    std::array<unsigned, 4> order;
    int white; // 0: the depth's own
    float lsb; // one step of the stored samples (0 for float)
};

const Format kFormats[] = {
    {"rgba8", 8, {0, 1, 2, 3}, 0, 1.0f / 255.0f},
    {"bgra8", 8, {2, 1, 0, 3}, 0, 1.0f / 255.0f},
    {"u16w32768", 16, {0, 1, 2, 3}, 32768, 1.0f / 32768.0f},
    {"float", 32, {0, 1, 2, 3}, 0, 0.0f},
};

LayerStyle styleOf(const Format &f) {
    LayerStyle s;
    s.order = f.order;
    if (f.white)
        s.whiteLevel = f.white;
    return s;
}

// Goes row by row through pixelAddress, so it does not assume that rows are adjacent in memory.
// The fixed seed repeats the same samples on each run. 16-bit samples stay within 0 to 32768, the
// white level used here; floats run from -0.5 to just under 1.5, so values outside 0 to 1 are
// tested too.
void fillRandom(Vek::IP::Layer &layer, unsigned seed) {
    std::mt19937 rng(seed);
    const Rect &r = layer.dataRect();
    for (std::int64_t y = r.y0; y < r.y1; ++y) {
        std::uint8_t *p = layer.pixelAddress(r.x0, y);
        for (std::int64_t i = 0; i < r.width() * 4; ++i) {
            if (layer.bitDepth() == 8)
                p[i] = std::uint8_t(rng() >> 24);
            else if (layer.bitDepth() == 16)
                reinterpret_cast<std::uint16_t *>(p)[i] = std::uint16_t(rng() % 32769);
            else
                reinterpret_cast<float *>(p)[i] = float(rng() % 100000) / 50000.0f - 0.5f;
        }
    }
}

// The access kinds and conversions against the same arithmetic on the CPU, from the plain
// and the obfuscated packing and compiled as a fused stage, with images and buffers. The
// first input covers only part of the output (zero elsewhere).
TEST(ProgramContract, AccessKindsConvertAndBoundLikeTheCpu) {
    const Rect out{-3, 2, 30, 19};
    // Inside the output this covers x 5 to 19 and y 4 to 18, leaving columns on both sides and
    // rows 2 and 3 to read as zero. It also reaches below the output, so the two rectangles differ
    // in origin and size.
    const Rect partial{5, 4, 20, 30};
    const float w = 0.75f;
    for (const bool images : {true, false}) {
        KernelRig rig(images);
        for (const Format &f : kFormats) {
            TestHost t;
            auto a = t.makeLayer(partial, f.depth, styleOf(f));
            fillRandom(*a, 7);
            const PixelFormat hostFormat = hostFormatOf(*a);
            rig.setLayerFormat(hostFormat);
            std::vector<Pixel> b(std::size_t(out.area()));
            std::mt19937 rng(9);
            // At most 999 / 4000, about 0.25. With a weight of 0.75 on an input no greater than 1,
            // the sum stays below 1, so integer formats are compared without saturating.
            for (auto &px : b)
                for (float &v : px)
                    v = float(rng() % 1000) / 4000.0f;
            const auto av = layerPixels(*a);
            void *aMem = rig.upload(*a);
            void *bMem = rig.uploadFloats(out, b);
            for (const char *form : {"plain", "obfuscated", "fused"}) {
                SCOPED_TRACE(std::string(images ? "images " : "buffers ") + f.name + " " + form);
                ProgramSource source;
                source.name = std::string("contract_") + form;
                const std::string formName = form;
                // Both tables live until the end of this turn of the loop, since the source holds
                // only a pointer from data() that has to last through the build and the run.
                const OwnedTable table(formName == "fused" ? fusedProgram() : accessText() + kStage);
                const OwnedTable obfuscated(Vek::GPGPU::obfuscateProgramText(accessText() + kStage, obfuscatedNames()));
                if (formName == "fused") {
                    source.text = fusedProgram();
                } else {
                    source.table = table.data();
                    if (formName == "obfuscated") {
                        source.table = obfuscated.data();
                    }
                }
                auto program = rig.build(std::move(source));
                void *o = rig.image(out, hostFormat);
                KernelArgument wa;
                wa.name = "w";
                // Type 1 is a single float, held in values[0].f. The same argument also serves the
                // fused kernel, whose parameter is called w_0.
                wa.type = 1;
                wa.values[0].f = w;
                // The memories are listed in the order of the kernel's image parameters, a and
                // then b.
                rig.run(*program, o, {aMem, bMem}, {wa});
                const auto got = rig.read(o, hostFormat);
                for (int y = out.y0; y < out.y1; ++y)
                    for (int x = out.x0; x < out.x1; ++x) {
                        // Row-major from the output's corner, 33 pixels wide: (-3, 2) is 0 and (5,
                        // 4) is 2 * 33 + 8 = 74. The input has its own origin and width, so (5, 4)
                        // is index 0 there.
                        const std::size_t i = std::size_t((y - out.y0) * out.width() + (x - out.x0));
                        const bool inA = x >= partial.x0 && x < partial.x1 && y >= partial.y0 && y < partial.y1;
                        for (int c = 0; c < 4; ++c) {
                            // The test of inA also guards the index, which would fall outside av
                            // or on a wrong pixel for positions beyond the input. There the
                            // expected result is b alone.
                            const float va =
                                inA ? av[std::size_t((y - partial.y0) * partial.width() + (x - partial.x0))][c] : 0.0f;
                            float want = va * w + b[i][c];
                            if (f.lsb > 0)
                                want = std::clamp(want, 0.0f, 1.0f);
                            // Integer formats may be off by one stored step, with 0.1 percent more
                            // for float rounding: about 0.0039 for 8 bits. For floats the small
                            // constant keeps the tolerance above zero when the expected value is
                            // 0.
                            const float tolerance = f.lsb > 0 ? f.lsb * 1.001f : 1e-5f * std::fabs(want) + 1e-7f;
                            EXPECT_NEAR(got[i][c], want, tolerance) << x << "," << y << " channel " << c;
                        }
                    }
            }
        }
    }
}

} // namespace
