// The fused-kernel writer over the scripted driver: when it generates, the text it hands to
// the build, and what fusion makes of the result.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/GpuTypes.h"
#include "gpu/codegen/FakeMembers.h"
#include "gpu/codegen/KernelDomains.h"
#include "gpu/codegen/KernelNames.h"
#include "gpu/codegen/KernelWriter.h"
#include "support/FakeDriver.h"
#include "support/TestHost.h"

namespace {

using namespace Vek::IP;
using Vek::Test::FakeDriver;
using Vek::Test::FakeLeaf;
using Vek::Test::FakeMember;
using Vek::Test::FusedRun;
using Vek::Test::PieceTable;
using Vek::Test::scalar;

// What the OpenCL driver answers to the generator's questions, on a device with images.
const std::map<int, int> kOpenClAnswers = {{DriverQuery::SwizzledPrograms, 1},
                                           {DriverQuery::CompilesKernels, 1},
                                           {DriverQuery::TakesGeneratedKernels, 0},
                                           {DriverQuery::ImageSupport, 1},
                                           {DriverQuery::IsObfuscated, 0}};

struct FakeContext {
    explicit FakeContext(const std::map<int, int> &answers = kOpenClAnswers) {
        // The answers are in place before the generator can ask for them; a test passes its own
        // map to play another kind of driver.
        fake.queries = answers;
        ctx->driver = &FakeDriver::table();
        ctx->driverContext = fake.context();
    }
    // The text of the one program the writer built.
    std::string builtText() const {
        // Entries of failed builds may lack a program, so both pointers are tested. If nothing was
        // built, the marker text makes a comparison fail readably instead of following a null
        // pointer.
        for (const auto &entry : ctx->programs)
            if (entry.second && entry.second->driverProgram)
                return fake.program(entry.second->driverProgram)->text;
        return "<none>";
    }
    // Declared before ctx and so destroyed after it, since driverContext comes from this object.
    FakeDriver fake;
    std::shared_ptr<GPGPUContext> ctx = std::make_shared<GPGPUContext>();
};

// Matches do not overlap, because each search starts behind the previous one. The word must not be
// empty: the position would never move and the loop would not end.
std::size_t occurrences(const std::string &text, const std::string &word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

// Refusal comes in steps, and the recorded questions show how far each case gets. Without a
// driver, or with the context disabled, nothing is asked; a 0 for swizzled programs ends it after
// one question; a CompilesKernels of -1 leads on to TakesGeneratedKernels, whose 0 ends it.
TEST(KernelWriter, AsksTheDriverOnlyWhenThereIsOneAndOnlyOpenClGetsKernels) {
    Vek::Test::TestHost t;
    const PieceTable table({"kernel text\n"});
    const struct {
        const char *what;
        bool hasDriver, disabled;
        std::map<int, int> answers;
        std::vector<std::string> queries; // the questions asked, in order
    } cases[] = {
        {"no driver", false, false, kOpenClAnswers, {}},
        {"disabled", true, true, kOpenClAnswers, {}},
        {"no swizzled programs",
         true,
         false,
         {{DriverQuery::SwizzledPrograms, 0}, {DriverQuery::CompilesKernels, 1}},
         {"query 1050"}},
        {"OpenGL",
         true,
         false,
         {{DriverQuery::SwizzledPrograms, 1},
          {DriverQuery::CompilesKernels, -1},
          {DriverQuery::TakesGeneratedKernels, 0}},
         {"query 1050", "query 1025", "query 1051"}},
    };
    for (const auto &c : cases) {
        FakeContext fc(c.answers);
        if (!c.hasDriver)
            fc.ctx->driver = nullptr;
        fc.ctx->disabled = c.disabled;
        auto leaf = std::make_shared<FakeLeaf>();
        auto member = std::make_shared<FakeMember>("M", std::vector<FilterBase::Ptr>{leaf});
        auto head = std::make_shared<FakeMember>("H", std::vector<FilterBase::Ptr>{member});
        member->table = head->table = table.data();
        FusedRun run(*head, {member, head}, {leaf}, "H_M_layer0");
        head->generateKernelSource(t.host, fc.ctx, PixelFormat{});
        // Comparing the whole call list also shows that no build was tried.
        EXPECT_EQ(fc.fake.calls(), c.queries) << c.what;
        EXPECT_EQ(head->program, nullptr) << c.what;
        EXPECT_EQ(member->programRequests + head->programRequests, 0) << c.what;
        // A refusal leaves no cache entry, unlike a failed build.
        EXPECT_TRUE(fc.ctx->programs.empty()) << c.what;
    }
}

// Two members: "Scale" (leaf 1, weight w) feeds the head "Add2" (leaf 0 as float, the scaled
// value). Shared pieces are copied once; each member gets its section; the kernel reads each
// outside image once in the form its reader asks for, passes only arguments the kernel can
// take, and writes the head's value.
TEST(KernelWriter, WritesOneKernelThatCallsEachMember) {
    Vek::Test::TestHost t;
    FakeContext fc;
    // The first six pieces of both tables are the same text, which lets the test see that shared
    // pieces are copied once. Only Scale brings a kmain define of its own.
    const PieceTable scaleTable({"// common\n", "#ifdef FAKE_IMAGE_SUPPORT\n", "buffers\n", "#else\n", "images\n",
                                 "#endif\n", "#define kmain Scale\n", "scale body\n"});
    const PieceTable addTable(
        {"// common\n", "#ifdef FAKE_IMAGE_SUPPORT\n", "buffers\n", "#else\n", "images\n", "#endif\n", "add body\n"});
    auto leaf0 = std::make_shared<FakeLeaf>();
    auto leaf1 = std::make_shared<FakeLeaf>();
    auto scale = std::make_shared<FakeMember>("Scale", std::vector<FilterBase::Ptr>{leaf1});
    auto add = std::make_shared<FakeMember>("Add2", std::vector<FilterBase::Ptr>{leaf0, scale});
    scale->table = scaleTable.data();
    add->table = addTable.data();
    // Form 1 makes leaf0 be read with read_imagef_flt_BOUNDS. The second 1 has no effect, since
    // that input is Scale's value and not an image. Scale keeps the default form.
    add->access = {1, 1};
    add->outputAccess = 1;
    // "global" and "localmem" are driver argument names, and flag has a type that is not passed
    // on, so only w reaches the kernel from this list, as w_0.
    scale->arguments = {scalar("w", 1, 0.5f), scalar("global", 6), scalar("flag", 10), scalar("localmem", 5),
                        KernelArgument{}};
    add->arguments = {scalar("w", 1, 2.0f), scalar("gain", 4)};
    FusedRun run(*add, {scale, add}, {leaf0, leaf1}, "Add2_layer0_Scale_layer1");
    add->generateKernelSource(t.host, fc.ctx, PixelFormat{});
    ASSERT_NE(add->program, nullptr);
    ASSERT_NE(add->program->driverProgram, nullptr);
    EXPECT_EQ(fc.ctx->programs.count("Add2_layer0_Scale_layer1"), 1u);

    const std::string text = fc.builtText();
    // The "buffers" piece is missing because the driver answered 1 for ImageSupport. Add2's shared
    // text is not repeated here.
    const std::string copied = "// common\n#ifdef FAKE_IMAGE_SUPPORT\n#else\nimages\n#endif\n#define kmain Scale\n"
                               "#define FUSED 1\n\n";
    EXPECT_EQ(text.substr(0, copied.size()), copied);
    // kmain is redefined ahead of each body, so two kernels both written as kmain become functions
    // with different names. The empty conditional between them is what remains of Add2's shared
    // pieces: text already copied is dropped, directives are kept so that each #ifdef finds its
    // #endif.
    const std::string sections = "#undef kmain\n#define kmain Scale\nscale body\n"
                                 "#ifdef FAKE_IMAGE_SUPPORT\n#else\n#endif\n"
                                 "#undef kmain\n#define kmain Add2\nadd body\n";
    EXPECT_NE(text.find(sections), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "#undef GLOBAL_POS_CHECK\n"), 2u); // into the members' state and back
    // Parameters follow the outside list and then the members, while reads follow first use: Scale
    // runs first and needs src_2, so that image is declared ahead of src_1. Images are numbered
    // from 1 and members from 0, so tmp_0 is Scale's value and tmp_1 the head's.
    const std::string kernel = "kernel void\n"
                               "kmain(CHECK_ARG()\n"
                               "\tWRITE_IMAGE_ARG(dstImage),\n"
                               "\tREAD_IMAGE_ARG(src_1),\n"
                               "\tREAD_IMAGE_ARG(src_2),\n"
                               "\tconst float w_0,\n"
                               "\tconst float w_1,\n"
                               "\tconst float4 gain_1)\n"
                               "{\n"
                               "\tGLOBAL_POS_DECL;\n"
                               "\tGLOBAL_POS_CHECK(dstImage);\n"
                               "\tREAD_IMAGE_SAMPLER;\n"
                               "\tREAD_IMAGE_DECL(src_2,dstImage);\n"
                               "\tREAD_IMAGE_POS_DECL(src_2,pos_2);\n"
                               "\tfloat4 src_tmp_2=read_imagef_BOUNDS(src_2,READ_IMAGE_SAMPLER_NAME,pos_2);\n"
                               "\tREAD_IMAGE_DECL(src_1,dstImage);\n"
                               "\tREAD_IMAGE_POS_DECL(src_1,pos_1);\n"
                               "\tfloat4 src_tmp_1=read_imagef_flt_BOUNDS(src_1,READ_IMAGE_SAMPLER_NAME,pos_1);\n"
                               "\tfloat4 tmp_0=Scale(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),src_tmp_2,w_0);\n"
                               "\tfloat4 tmp_1=Add2(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),src_tmp_1,tmp_0,w_1,"
                               "gain_1);\n"
                               "\twrite_imagef_flt_BOUNDS(dstImage,GLOBAL_POS_DECL_NAME,tmp_1);\n"
                               "}\n";
    // Guards the subtraction in the next check, which would wrap round for a shorter text.
    ASSERT_GE(text.size(), kernel.size());
    EXPECT_EQ(text.substr(text.size() - kernel.size()), kernel) << text;
    // The last member's kmain define has to be gone before the kernel itself, or the entry point
    // would be renamed to Add2.
    EXPECT_NE(text.find("#undef kmain\n#if defined(__CL_VERSION_1_1__)"), std::string::npos);
    EXPECT_EQ(text.find("buffers"), std::string::npos); // the branch the device does not take
}

// Members that share a kernel piece share its section; a member whose name gives the same
// identifier with another kernel text gets one of its own. Directive pieces are copied for
// every member, so each member's conditional sections stay balanced.
TEST(KernelWriter, SectionsPerFunctionAndBalancedConditionals) {
    Vek::Test::TestHost t;
    FakeContext fc;
    const PieceTable accTable({"#ifdef FAKE_IMAGE_SUPPORT\n", "#define WIDE 0\n", "#endif\n", "acc body\n"});
    const PieceTable otherTable({"#ifdef OTHER_SWITCH\n", "#define OTHER 1\n", "#endif\n", "other body\n"});
    auto leaf0 = std::make_shared<FakeLeaf>();
    auto leaf1 = std::make_shared<FakeLeaf>();
    auto first = std::make_shared<FakeMember>("Acc", std::vector<FilterBase::Ptr>{leaf1});
    auto second = std::make_shared<FakeMember>("Acc", std::vector<FilterBase::Ptr>{leaf0, first});
    auto head = std::make_shared<FakeMember>("Acc", std::vector<FilterBase::Ptr>{second});
    // All three members are called Acc, but the head has another table, so the name alone cannot
    // decide which function a call means.
    first->table = second->table = accTable.data();
    head->table = otherTable.data();
    first->arguments = second->arguments = head->arguments = {scalar("w", 1)};
    // leaf1 is listed first and so becomes src_1, although layer0 comes first in the run's name.
    // The calls below therefore give src_tmp_1 to first and src_tmp_2 to second.
    FusedRun run(*head, {first, second, head}, {leaf1, leaf0}, "Acc_Acc_layer0_Acc_layer1");
    head->generateKernelSource(t.host, fc.ctx, PixelFormat{});
    const std::string text = fc.builtText();

    EXPECT_EQ(occurrences(text, "acc body\n"), 1u);
    EXPECT_EQ(occurrences(text, "other body\n"), 1u);
    EXPECT_NE(text.find("#define kmain Acc\nacc body\n"), std::string::npos) << text;
    // Without the suffix this section would define a second function called Acc.
    EXPECT_NE(text.find("#define kmain Acc_2\nother body\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tfloat4 tmp_0=Acc(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),src_tmp_1,w_0);\n"),
              std::string::npos);
    EXPECT_NE(text.find("\tfloat4 tmp_1=Acc(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),src_tmp_2,tmp_0,w_1);\n"),
              std::string::npos);
    EXPECT_NE(text.find("\tfloat4 tmp_2=Acc_2(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),tmp_1,w_2);\n"),
              std::string::npos);
    // One #ifdef for each member, also for second, which adds no section. The type guard opens
    // with "#if defined", so it shows only in the #endif count.
    EXPECT_EQ(occurrences(text, "#ifdef "), 3u);
    EXPECT_EQ(occurrences(text, "#endif\n"), 3u + 1u); // and the type guard's
}

// A member whose program is one plain text is copied whole, however often it comes; the
// kernel it defines is called by the member's name.
TEST(KernelWriter, PlainTextMembersAreCopiedWhole) {
    Vek::Test::TestHost t;
    FakeContext fc;
    auto leaf = std::make_shared<FakeLeaf>();
    auto first = std::make_shared<FakeMember>("Plain", std::vector<FilterBase::Ptr>{leaf});
    auto head = std::make_shared<FakeMember>("Plain", std::vector<FilterBase::Ptr>{first});
    // Neither member has a table, so there are no pieces to match and the text comes out twice.
    // That is valid C here because the text is a declaration, not a definition.
    first->plainText = head->plainText = "float4 Plain(float4 v);\n";
    FusedRun run(*head, {first, head}, {leaf}, "Plain_Plain_layer0");
    head->generateKernelSource(t.host, fc.ctx, PixelFormat{});
    const std::string text = fc.builtText();
    // With position 0, rfind can match only at the start, which makes this a prefix check.
    EXPECT_EQ(text.rfind("float4 Plain(float4 v);\nfloat4 Plain(float4 v);\n#undef kmain\n", 0), 0u) << text;
    EXPECT_EQ(occurrences(text, "#undef GLOBAL_POS_CHECK"), 0u); // no section, no macro switching
    EXPECT_NE(text.find("\tfloat4 tmp_1=Plain(CHECK_ARGS()_WRITE_IMAGE_ARGS_F(dstImage),tmp_0);\n"), std::string::npos);
}

TEST(KernelWriter, ObfuscatedKernelTextIsWrappedEvery78Characters) {
    // A break is a backslash and a line end, which the preprocessor joins again, so it may fall
    // inside a word. 200 characters break after 78 and 156; the second break stands at 156 + 2 =
    // 158 because the first added two characters. Exactly 78 characters get no break at the end.
    std::string text(200, 'x');
    text[100] = '\n';
    const std::string wrapped = wrapKernelText(text);
    EXPECT_EQ(wrapped.size(), 200u + 2 * 2);
    EXPECT_EQ(wrapped.substr(78, 2), "\\\n");
    EXPECT_EQ(wrapped.substr(158, 2), "\\\n"); // the line end in the text counted as a character
    EXPECT_EQ(wrapKernelText(std::string(78, 'y')), std::string(78, 'y'));
}

// Only whole names match: "globalmem" lacks its digit, and "global_0" is what a numbered member
// argument looks like. Null is answered with false.
TEST(KernelWriter, DriverArgumentNamesAreTheDriversOwn) {
    for (const char *name :
         {"global", "local", "localmem", "globalmem0", "globalmem1", "globalmem2", "outputs", "writemask"})
        EXPECT_TRUE(isDriverArgumentName(name)) << name;
    for (const char *name : {"w", "global_0", "globalmem", "outputs_1", ""})
        EXPECT_FALSE(isDriverArgumentName(name)) << name;
    EXPECT_FALSE(isDriverArgumentName(nullptr));
}

// A build that failed is cached as failed: the next attempt finds it, generates nothing
// and leaves the head without a program, so fusion keeps the nodes apart.
TEST(KernelWriter, CachedFailureIsNotRegeneratedAndLeavesTheRunUnfused) {
    Vek::Test::TestHost t;
    const PieceTable table({"body\n"});
    // A build can fail by throwing or by returning null, and both must end the same way.
    for (const bool throws : {true, false}) {
        FakeContext fc;
        int builds = 0;
        fc.fake.onBuild = [&](const std::string &, const std::string &) -> void * {
            ++builds;
            if (throws)
                throw Vek::Exception("OpenCL compile error", "no");
            return nullptr; // a build without a program
        };
        auto leaf = std::make_shared<FakeLeaf>();
        auto member = std::make_shared<FakeMember>("M", std::vector<FilterBase::Ptr>{leaf});
        auto head = std::make_shared<FakeMember>("H", std::vector<FilterBase::Ptr>{member});
        member->table = head->table = table.data();
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(head->fuseKernels(t.host, fc.ctx, PixelFormat{})) << throws << attempt;
            EXPECT_FALSE(head->isFused());
            // The failure may show as no program at all or as one without a driver program;
            // callers have to treat both as none.
            EXPECT_TRUE(head->program == nullptr || head->program->driverProgram == nullptr);
            ASSERT_EQ(head->inputs.size(), 1u);
            EXPECT_EQ(head->inputs[0], member);
            ASSERT_EQ(member->inputs.size(), 1u);
        }
        // Both counts cover two attempts, so the second was answered from the cache before the
        // head's program was requested or a build started.
        EXPECT_EQ(builds, 1) << throws;
        EXPECT_EQ(head->programRequests, 1) << throws;
    }
}

TEST(KernelWriter, MemberWithoutAProgramGivesTheRunUp) {
    Vek::Test::TestHost t;
    FakeContext fc;
    auto leaf = std::make_shared<FakeLeaf>();
    auto member = std::make_shared<FakeMember>("M", std::vector<FilterBase::Ptr>{leaf});
    auto head = std::make_shared<FakeMember>("H", std::vector<FilterBase::Ptr>{member});
    // Neither member was given a table or a plain text. The missing build call shows that the run
    // is given up before the driver is handed anything.
    FusedRun run(*head, {member, head}, {leaf}, "H_M_layer0");
    EXPECT_THROW(head->generateKernelSource(t.host, fc.ctx, PixelFormat{}), Vek::Exception);
    EXPECT_EQ(fc.fake.count("buildProgram"), 0u);
}

} // namespace

namespace {

// Domains of a run's values, decided member by member; temporaries appear only for a read
// that must not see a value outside its domain, after the temporaries they use.
TEST(KernelDomains, SimplifyShareAndEmitOnlyWhatAGuardedReadNeeds) {
    GPGPUContext ctx; // no driver: names as they stand
    KernelNames names(ctx, false);
    auto l1 = std::make_shared<FakeLeaf>();
    auto l2 = std::make_shared<FakeLeaf>();
    const auto node = [](const char *bounds, std::vector<FilterBase::Ptr> ins) {
        auto m = std::make_shared<FakeMember>("m", std::move(ins));
        m->bounds = bounds;
        return m;
    };
    auto clear = node("infinite", {});
    // The same image twice: the intersection reduces to that image's bounds. overClear reduces
    // too, since an infinite domain sets no limit.
    auto copyAlpha = node("intersect(bounds1, bounds2)", {l1, l1});
    auto overClear = node("intersect(bounds1, bounds2)", {l1, clear});
    auto both = node("intersect(bounds1, bounds2)", {l1, l2});
    // Spacing differs from the domain above, yet both must share one temporary, named after the
    // first member that needs it.
    auto bothAgain = node("intersect(bounds1,bounds2)", {l1, l2});
    auto grown = node("extend(bounds1, bounds2)", {both, l2});
    // The reader's own domain is that of l1. The two other inputs are flagged as guarded, so only
    // they call for temporaries.
    auto reader = node("bounds1", {l1, grown, both});
    reader->guarded = {0, 1, 1};
    const std::vector<FilterBase::Ptr> members = {clear, copyAlpha, overClear, both, bothAgain, grown, reader};
    // These are plain pointers, so members has to stay alive. Positions in the list give the
    // numbers in names: both is at 3 and grown at 5.
    std::vector<FilterBase *> raw;
    for (const auto &m : members)
        raw.push_back(m.get());
    const std::vector<FilterBase::Ptr> outside = {l1, l2};
    KernelDomains domains(names, raw, outside);
    // Outside images get their domains first, then the members in list order, because a member's
    // domain is built from those of its inputs: grown needs the result for both.
    domains.seed();
    for (std::size_t k = 0; k < members.size(); ++k)
        domains.settleMember(k, members[k]->inputs);

    EXPECT_EQ(domains.domainOf(clear.get()), "infinite");
    EXPECT_EQ(domains.domainOf(copyAlpha.get()), "_IMAGE_BOUNDS(src_1)");
    EXPECT_EQ(domains.domainOf(overClear.get()), "_IMAGE_BOUNDS(src_1)");
    EXPECT_EQ(domains.domainOf(both.get()), "tmpDoD_3");
    EXPECT_EQ(domains.domainOf(bothAgain.get()), "tmpDoD_3");
    EXPECT_EQ(domains.domainOf(grown.get()), "tmpDoD_5");
    EXPECT_EQ(domains.domainOf(reader.get()), "_IMAGE_BOUNDS(src_1)");
    // Settling picks the names but writes nothing; the text waits until a guarded read asks for
    // it.
    EXPECT_EQ(domains.temporaries, "");
    EXPECT_EQ(domains.helperFunctions(), "");

    // The reader's own-domain input is read plainly; the two members are masked, each
    // temporary written once, after what it uses.
    EXPECT_EQ(domains.inputArgument(6, 0, l1.get(), 2), "src_tmp_1");
    // The kernel position counts from the output's corner, so the output's origin is added before
    // it is compared with a domain. Asking for grown also writes tmpDoD_3, which its domain uses;
    // the request for both then finds it written and adds nothing.
    EXPECT_EQ(domains.inputArgument(6, 1, grown.get(), 2),
              "clamp_image(_GLOBAL_POS_ARGS_F+_IMAGE_BOUNDS(dstImage).xy,tmpDoD_5,tmp_5)");
    EXPECT_EQ(domains.inputArgument(6, 2, both.get(), 2),
              "clamp_image(_GLOBAL_POS_ARGS_F+_IMAGE_BOUNDS(dstImage).xy,tmpDoD_3,tmp_3)");
    EXPECT_EQ(domains.temporaries, "\tint4 tmpDoD_3=intersect(_IMAGE_BOUNDS(src_1),_IMAGE_BOUNDS(src_2));\n"
                                   "\tint4 tmpDoD_5=extend(tmpDoD_3,_IMAGE_BOUNDS(src_2));\n");
    EXPECT_TRUE(domains.plainSampler);
    EXPECT_FALSE(domains.clampSampler);
    // Helpers are collected only for what was used. For {0, 0, 10, 9} and {3, 2, 12, 9}, intersect
    // takes the larger origin and smaller end, {3, 2, 10, 9}, and extend does the reverse, {0, 0,
    // 12, 9}.
    const std::string helpers = domains.helperFunctions();
    EXPECT_EQ(helpers.find("inline float4 clamp_image(int2 a,int4 b,float4 c){"), 0u) << helpers;
    EXPECT_NE(helpers.find("inline int4 intersect(int4 a,int4 b){return (int4)(max(a.xy,b.xy),min(a.zw,b.zw));}\n"),
              std::string::npos);
    EXPECT_NE(helpers.find("inline int4 extend(int4 a,int4 b){return (int4)(min(a.xy,b.xy),max(a.zw,b.zw));}\n"),
              std::string::npos);
}

// An outside image is declared once and read once per read form its readers ask for.
TEST(KernelDomains, OutsideImagesAreReadOncePerForm) {
    GPGPUContext ctx;
    KernelNames names(ctx, false);
    auto l1 = std::make_shared<FakeLeaf>();
    auto a = std::make_shared<FakeMember>("a", std::vector<FilterBase::Ptr>{l1});
    auto b = std::make_shared<FakeMember>("b", std::vector<FilterBase::Ptr>{l1, a});
    std::vector<FilterBase *> raw = {a.get(), b.get()};
    const std::vector<FilterBase::Ptr> outside = {l1};
    KernelDomains domains(names, raw, outside);
    domains.seed();
    // The last argument is the read form. Form 2 reads into src_tmp_1, and b asking for the same
    // form gets that variable back; form 1 needs a read of its own, named with the form as a
    // suffix.
    EXPECT_EQ(domains.inputArgument(0, 0, l1.get(), 2), "src_tmp_1");
    EXPECT_EQ(domains.inputArgument(1, 0, l1.get(), 2), "src_tmp_1");
    EXPECT_EQ(domains.inputArgument(1, 0, l1.get(), 1), "src_tmp_1_1");
    // A member's value is already in a variable, so the requested form changes nothing.
    EXPECT_EQ(domains.inputArgument(1, 1, a.get(), 1), "tmp_0");
    // One declaration and one position serve both reads.
    EXPECT_EQ(domains.declarations,
              "\tREAD_IMAGE_DECL(src_1,dstImage);\n"
              "\tREAD_IMAGE_POS_DECL(src_1,pos_1);\n"
              "\tfloat4 src_tmp_1=read_imagef_BOUNDS(src_1,READ_IMAGE_SAMPLER_NAME,pos_1);\n"
              "\tfloat4 src_tmp_1_1=read_imagef_flt_BOUNDS(src_1,READ_IMAGE_SAMPLER_NAME,pos_1);\n");
}

} // namespace
