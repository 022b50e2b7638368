/*
 * Checks how a GPU context turns a program source into a driver program and remembers the result,
 * with a scripted driver standing in for a real one. A test binds a fresh context to its own fake,
 * requests a program or maps a name, then compares cache keys, source defines and the fake's
 * record of calls with what it expects. A request that returns tells a cached answer (true) from a
 * new build (false). It may also write to the source it is given. Answers to driver queries have
 * to be scripted before the request that depends on them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/Digest.h"
#include "gpu/GpuTypes.h"
#include "gpu/ProgramTables.h"
#include "support/FakeDriver.h"

namespace {

using Vek::IP::GPGPUContext;
using Vek::IP::GPGPUProgram;
using Vek::IP::ProgramSource;
using Vek::Test::FakeDriver;
namespace Q = Vek::GPGPU::DriverQuery;

// The context keeps what f.context() returns without owning the fake, so the fake must outlive it.
// Tests declare the fake first and let reverse destruction order see to that.
std::shared_ptr<GPGPUContext> boundContext(FakeDriver &f) {
    auto ctx = std::make_shared<GPGPUContext>();
    ctx->driver = &FakeDriver::table();
    ctx->driverContext = f.context();
    return ctx;
}

// Keys come out in the container's own order, which the expected lists have to follow: ':' sorts
// before '_', so the whole program's key precedes the kernel's.
std::vector<std::string> cacheKeys(const GPGPUContext &ctx) {
    std::vector<std::string> keys;
    for (const auto &[key, program] : ctx.programs)
        keys.push_back(key);
    return keys;
}

// One request and the traces it must leave. A null build means no build string, and an empty
// kernel means the source names none.
struct NameCase {
    const char *what;
    std::string text, kernel;
    const char *build;
    std::vector<std::string> keys;   // cache keys afterwards, in map order
    std::vector<std::string> builds; // the driver's build calls
    bool kernelPath = false;         // asked through the kernel path directly
};

TEST(ContextPrograms, CacheNamesFollowSourceBuildStringAndKernel) {
    // A key is prefix, source name and, if a build string counts, a colon and that string: p_,
    // Src, then :-D A=1. Picking a kernel caches two programs: the whole one, with BUILD put
    // before its options, and the kernel's, keyed by name without options. Taking KERNEL=foo out
    // of "KERNEL=foo -O" leaves " -O", and putting "BUILD " before that gives the two spaces in
    // the expected key.
    const NameCase cases[] = {
        {"no build string", "text", "", nullptr, {"p_Src"}, {"buildProgram "}},
        {"build string", "text", "", "-D A=1", {"p_Src:-D A=1"}, {"buildProgram -D A=1"}},
        {"already built text ignores the build string",
         "BUILT KERNEL=k ",
         "",
         "-D A=1",
         {"p_Src"},
         {"buildProgram <program>"}},
        {"kernel split: whole program, then the kernel from it",
         "text",
         "dis_densification",
         "-O",
         {"p_Src:BUILD -O", "p_Src_dis_densification"},
         {"buildProgram BUILD -O", "buildProgram <program>"}},
        {"kernel named by the build string",
         "text",
         "",
         "KERNEL=foo -O",
         {"p_Src:BUILD  -O", "p_Src_foo"},
         {"buildProgram BUILD  -O", "buildProgram <program>"},
         true},
        {"kmain never splits", "text", "kmain", "-O", {"p_Src:-O"}, {"buildProgram -O"}},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver f;
        auto ctx = boundContext(f);
        ctx->prefix = "p_";
        ProgramSource source("Src", c.text);
        source.kernel = c.kernel;
        // Both paths take the holder and source by reference, so one request can fill the first
        // and change the second.
        auto obtain = [&](std::shared_ptr<GPGPUProgram> &h, ProgramSource &s) {
            return c.kernelPath ? ctx->obtainKernelProgram(h, s, c.build, true, true)
                                : ctx->obtainProgram(h, s, c.build, true, true, true);
        };
        std::shared_ptr<GPGPUProgram> holder;
        // False means that the program was built just now rather than found in the cache.
        EXPECT_FALSE(obtain(holder, source));
        ASSERT_TRUE(holder);
        EXPECT_NE(holder->driverProgram, nullptr);
        EXPECT_EQ(holder->context, ctx.get());
        EXPECT_EQ(cacheKeys(*ctx), c.keys);
        std::vector<std::string> builds;
        // Keeps calls that start with buildProgram, since queries and other driver calls may be
        // recorded in between.
        for (const auto &call : f.calls())
            if (call.rfind("buildProgram", 0) == 0)
                builds.push_back(call);
        EXPECT_EQ(builds, c.builds);
        // The second request comes from the cache.
        std::shared_ptr<GPGPUProgram> again;
        // Copied after the first request, so it carries whatever that request wrote to the source;
        // the key must still come out the same.
        ProgramSource copy(source);
        EXPECT_TRUE(obtain(again, copy));
        EXPECT_EQ(again, holder);
        // The count has not grown since the first request, so neither the whole program nor the
        // kernel was built again.
        EXPECT_EQ(f.count("buildProgram"), c.builds.size());
    }
}

// A failure is remembered as a cached program that has no driver program. Later requests for the
// same key find it and either throw or return quietly, depending on the fifth argument, without
// calling the driver again.
TEST(ContextPrograms, AFailedBuildIsNotTriedAgain) {
    FakeDriver f;
    f.throwIn = {"buildProgram"};
    auto ctx = boundContext(f);
    ProgramSource source("Broken", "text");
    std::shared_ptr<GPGPUProgram> holder;
    EXPECT_THROW(ctx->obtainProgram(holder, source, "-O", false, true, true), Vek::Exception);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->context, ctx.get());
    EXPECT_EQ(holder->driverProgram, nullptr);
    try {
        std::shared_ptr<GPGPUProgram> next;
        ctx->obtainProgram(next, source, "-O", false, true, true);
        ADD_FAILURE() << "no failure reported";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "Previous build failure: Broken:-O");
    }
    // Starts out non-null so that the null check below proves the request cleared the holder.
    std::shared_ptr<GPGPUProgram> quiet = std::make_shared<GPGPUProgram>();
    EXPECT_TRUE(ctx->obtainProgram(quiet, source, "-O", false, false, true));
    EXPECT_EQ(quiet, nullptr);
    EXPECT_EQ(f.count("buildProgram"), 1u);
}

// A driver may return null without throwing. That result is cached under the whole program's key,
// and the kernel step is skipped because there is nothing to take the kernel from: no "Src_k" key
// and no second build.
TEST(ContextPrograms, ABuildWithoutAProgramIsCachedAndSkipsTheKernelStep) {
    FakeDriver f;
    f.onBuild = [](const std::string &, const std::string &) -> void * { return nullptr; };
    auto ctx = boundContext(f);
    ProgramSource source("Src", "text");
    source.kernel = "k";
    std::shared_ptr<GPGPUProgram> holder;
    EXPECT_FALSE(ctx->obtainProgram(holder, source, nullptr, false, true, true));
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(cacheKeys(*ctx), (std::vector<std::string>{"Src:BUILD "}));
    EXPECT_EQ(f.count("buildProgram"), 1u);
}

// Driver answers and the form in which the pixel conversion must then arrive; -1 stands for a
// query the driver does not answer.
struct ConversionCase {
    const char *what;
    int swizzledAnswer, scaledAnswer; // queries SwizzledPrograms and ScaledPrograms
    bool convert;
    std::string options;
    std::vector<std::pair<std::string, float>> arguments;
};

TEST(ContextPrograms, ConversionReachesTheBuildAsOptionsOrArguments) {
    // Order 147 is binary 10 01 00 11, indices 2, 1, 0, 3, hence zyxw, which is its own inverse.
    // The scale is 32768 / 65535 = 0.5000076, printed as 0.500008f in the options but passed at
    // full float precision as an argument. Answering 1 to ScaledPrograms moves the conversion from
    // options to arguments.
    const ConversionCase cases[] = {
        {"as compile options",
         1,
         -1,
         true,
         "-O -D PIXEL_SWIZZLE=zyxw -D PIXEL_SWIZZLE1=zyxw -D PIXEL_SCALE=0.500008f -D PIXEL_CLAMP",
         {}},
        {"as program arguments",
         1,
         1,
         true,
         "-O",
         {{"pixel_order", 147.0f}, {"pixel_scale", 32768.0f / 65535.0f}, {"pixel_clamp", 1.0f}}},
        {"not asked to convert", 1, 1, false, "-O", {}},
        {"a driver that takes neither", -1, -1, true, "-O", {}},
    };
    for (const ConversionCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDriver f;
        f.queries = {{Q::SwizzledPrograms, c.swizzledAnswer}, {Q::ScaledPrograms, c.scaledAnswer}};
        auto ctx = boundContext(f);
        ctx->swizzling = true;
        ctx->scaling = true;
        ctx->format.order = 147;
        ctx->format.type = 2;
        ctx->format.max = 32768;
        ProgramSource source("Src", "text");
        std::shared_ptr<GPGPUProgram> holder;
        ctx->obtainProgram(holder, source, "-O", c.convert, true, true);
        ASSERT_TRUE(holder && holder->driverProgram);
        const FakeDriver::Program *p = f.program(holder->driverProgram);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->options, c.options);
        // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(p->arguments.size(), c.arguments.size());
        for (std::size_t i = 0; i < c.arguments.size(); ++i) {
            EXPECT_STREQ(p->arguments[i].name, c.arguments[i].first.c_str());
            const auto &a = p->arguments[i];
            // Type 1 holds a float and other types are read as integers, so both kinds compare
            // with the one float in the table.
            const float value = a.type == 1 ? a.values[0].f : float(a.values[0].i);
            EXPECT_EQ(value, c.arguments[i].second);
        }
    }
}

TEST(ContextPrograms, SwizzleOptionsCarryTheOrderAndItsInverse) {
    FakeDriver f;
    f.queries = {{Q::SwizzledPrograms, 1}};
    auto ctx = boundContext(f);
    ctx->swizzling = true;
    // The inverse tells where each channel went: in zxwy, x sits at position 1 (y), y at 3 (w), z
    // at 0 (x) and w at 2 (z), giving ywxz. An order that is its own inverse could not tell the
    // two options apart.
    ctx->format.order = 0b10'00'11'01; // z x w y: index 2, 0, 3, 1
    ProgramSource source("Src", "text");
    std::shared_ptr<GPGPUProgram> holder;
    ctx->obtainProgram(holder, source, nullptr, true, true, true);
    EXPECT_EQ(f.program(holder->driverProgram)->options, "-D PIXEL_SWIZZLE=zxwy -D PIXEL_SWIZZLE1=ywxz");
}

// A driver that hashes identifiers as the OpenCL driver does (query ObfuscateIdentifier).
int hashingQuery(std::map<int, int> answers, int number, void *arg) {
    if (number == Q::ObfuscateIdentifier && arg) {
        char *buffer = static_cast<char *>(arg);
        const std::string hashed = Vek::GPGPU::obfuscateIdentifier(buffer);
        // The name comes in and its hash goes out through the same buffer, so the terminating null
        // is copied too and the caller must leave room for the hash.
        std::memcpy(buffer, hashed.c_str(), hashed.size() + 1);
        return 1;
    }
    const auto it = answers.find(number);
    return it == answers.end() ? -1 : it->second;
}

TEST(ContextPrograms, ImageSupportDecidesTheFakeImageBranch) {
    const Vek::IP::CompressedTextEntry *clear = Vek::GPGPU::packedProgram("Clear");
    ASSERT_NE(clear, nullptr);
    const std::string mapped = Vek::GPGPU::obfuscateIdentifier("FAKE_IMAGE_SUPPORT");
    // Only an explicit 0 selects the buffer branch. An unanswered query (-1) counts as image
    // support, just like 1.
    for (int images : {0, 1, -1}) {
        SCOPED_TRACE(images);
        FakeDriver f;
        f.onQuery = [images](int number, void *arg) { return hashingQuery({{Q::ImageSupport, images}}, number, arg); };
        auto ctx = boundContext(f);
        ProgramSource source;
        source.name = "Clear";
        source.table = clear;
        std::shared_ptr<GPGPUProgram> holder;
        ctx->obtainProgram(holder, source, nullptr, false, true, true);
        // The request records the define in the source under both its plain and its hashed name,
        // with the same value.
        EXPECT_EQ(source.defines,
                  (std::map<std::string, bool>{{"FAKE_IMAGE_SUPPORT", images == 0}, {mapped, images == 0}}));
        const std::string &text = f.program(holder->driverProgram)->text;
        EXPECT_EQ(text.find("__global uchar") != std::string::npos, images == 0);
        EXPECT_EQ(text.find("__read_only image2d_t") != std::string::npos, images != 0);
    }
}

// A name changes only if the caller asks for it and the driver answers the query; otherwise it
// comes back as given.
TEST(ContextPrograms, IdentifiersMapOnlyWhenObfuscatedAndAnswered) {
    FakeDriver f;
    f.onQuery = [](int number, void *arg) { return hashingQuery({}, number, arg); };
    auto ctx = boundContext(f);
    EXPECT_EQ(ctx->mapIdentifier("ClearKernel", false), "ClearKernel");
    EXPECT_EQ(ctx->mapIdentifier("ClearKernel", true), Vek::GPGPU::obfuscateIdentifier("ClearKernel"));
    // A long name must pass through the query buffer whole to give the same hash as the direct
    // call.
    const std::string longName(60, 'q');
    EXPECT_EQ(ctx->mapIdentifier(longName, true), Vek::GPGPU::obfuscateIdentifier(longName));
    FakeDriver silent;
    auto plain = boundContext(silent);
    EXPECT_EQ(plain->mapIdentifier("ClearKernel", true), "ClearKernel");
}

// A non-empty second text sends the build through buildVariant, which receives both texts.
TEST(ContextPrograms, ASecondTextBuildsAVariantAndTextsAssembleOnce) {
    FakeDriver f;
    auto ctx = boundContext(f);
    ProgramSource source("Shader", "fragment");
    source.secondText = "vertex";
    std::shared_ptr<GPGPUProgram> holder;
    ctx->obtainProgram(holder, source, nullptr, false, true, true);
    EXPECT_EQ(f.count("buildVariant"), 1u);
    EXPECT_EQ(f.program(holder->driverProgram)->secondText, "vertex");

    // The separating space is added even to an empty string, which is why a split without a build
    // string has the key "Src:BUILD " with a trailing space.
    std::string word = "";
    Vek::IP::prependWord(word, "BUILD");
    EXPECT_EQ(word, "BUILD ");
}

} // namespace
