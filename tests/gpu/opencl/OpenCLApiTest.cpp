/*
 * Checks the thin layer over the OpenCL library from its pure helpers up to a real kernel run.
 * Status naming, word search and option rewriting are table-driven and need no device. Loading is
 * tried on library names that cannot serve as OpenCL, through separate Library objects rather than
 * the table that cl() returns. The last test fills that table first, then takes one device through
 * context, queue, program, kernel and buffer, each step needing the handle made before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "gpu/Digest.h"
#include "gpu/opencl/OpenCLApi.h"

namespace {

namespace CL = Vek::GPGPU::OpenCL;

// The rows sit on both sides of each range's edges: -14 is named and -15 is not, -29 is not and
// -30 is, -68 is named and -69 is not. -1000 is a lone name far below the ranges, and a positive
// status has no name.
TEST(OpenCLApi, StatusNamesCoverTheNamedRangesAndNothingElse) {
    const struct {
        cl_int status;
        const char *name;
    } cases[] = {
        {-1, "CL_DEVICE_NOT_FOUND"},
        {-11, "CL_BUILD_PROGRAM_FAILURE"},
        {-14, "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"},
        {-15, "Unknown"},
        {-29, "Unknown"},
        {-30, "CL_INVALID_VALUE"},
        {-54, "CL_INVALID_WORK_GROUP_SIZE"},
        {-68, "CL_INVALID_DEVICE_PARTITION_COUNT"},
        {-69, "Unknown"},
        {-1000, "CL_INVALID_GL_CONTEXT_APPLE"},
        {-1001, "Unknown"},
        {5, "Unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(CL::clErrorName(c.status), c.name) << c.status;
    // The exception text is a fixed prefix plus the name of the status, here -5.
    try {
        CL::check(-5);
        FAIL() << "no throw";
    } catch (const Vek::Exception &e) {
        EXPECT_STREQ(e.what(), "OpenCL error: CL_OUT_OF_RESOURCES");
    }
    EXPECT_NO_THROW(CL::check(CL_SUCCESS));
}

// A plain substring search would fail here: cl_khr_gl_event is found inside cl_khr_gl_event_ext
// but ends in the middle of that word. Runs of spaces and a newline separate words too, and an
// empty or null argument on either side gives false.
TEST(OpenCLApi, HasWordMatchesWholeWordsOnly) {
    const struct {
        const char *word;
        const char *list;
        bool found;
    } cases[] = {
        {"cl_khr_gl_event", "cl_khr_gl_event_ext cl_khr_fp64", false},
        {"cl_khr_fp64", "cl_khr_icd  cl_khr_fp64", true},
        {"cl_khr_fp64", "  cl_khr_fp64\n", true},
        {"cl_khr", "cl_khr_fp64 cl_khr_fp16", false},
        {"", "cl_khr_fp64", false},
        {nullptr, "cl_khr_fp64", false},
        {"cl_khr_fp64", nullptr, false},
        {"cl_khr_fp64", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CL::hasWord(c.word, c.list), c.found)
            << (c.word ? c.word : "(null)") << " in " << (c.list ? c.list : "(null)");
}

// Expected strings are built with the same identifier function, so the table pins down which parts
// are renamed, not what the new names look like. Names and identifier values change, while 16,
// 0.5f and 0x10 pass through. Several spaces after -D shrink to one, and an empty value keeps its
// equals sign.
TEST(OpenCLApi, DefineOptionsRenameMacroNamesAndUpperCaseValues) {
    const auto h = [](const char *id) { return Vek::GPGPU::obfuscateIdentifier(id); };
    const struct {
        std::string in, out;
    } cases[] = {
        {"-cl-mad-enable -cl-fast-relaxed-math", "-cl-mad-enable -cl-fast-relaxed-math"},
        {"-cl-mad-enable -D WIDTH=16 -D MODE=FAST -D SCALE=0.5f",
         "-cl-mad-enable -D " + h("WIDTH") + "=16 -D " + h("MODE") + "=" + h("FAST") + " -D " + h("SCALE") + "=0.5f"},
        {"-D X=0x10", "-D " + h("X") + "=0x10"},
        {"-D A=B", "-D " + h("A") + "=" + h("B")},
        {"-D   FLAG", "-D " + h("FLAG")},
        {"-D E=", "-D " + h("E") + "="},
        // A token holding -D but not the "-D " form is an option of its own.
        {"-DWIDTH=4 -D N=2", "-DWIDTH=4 -D " + h("N") + "=2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CL::rewriteDefineOptions(c.in), c.out) << c.in;
}

TEST(OpenCLApi, AnAbsentLibraryIsMissingForGood) {
    CL::Library absent("libQuellixNoSuchOpenCL.so.1");
    EXPECT_FALSE(absent.load(false));
    // The load above has already failed once, so these rounds show that later attempts still throw
    // the same message instead of returning quietly.
    for (int i = 0; i < 2; ++i) {
        try {
            absent.load(true);
            FAIL() << "no throw";
        } catch (const Vek::Exception &e) {
            EXPECT_STREQ(e.what(), "OpenCL: missing DLL");
        }
    }
    // A library that is there but is no OpenCL is missing too.
    CL::Library notOpenCl("libz.so.1");
    EXPECT_FALSE(notOpenCl.load(false));
}

// The ICD loader finds PoCL, and a kernel built and run through the table computes, with
// the build and the run counted once each.
TEST(OpenCLApi, TheProcessTableRunsAKernelOnPoclAndCountsIt) {
#if defined(__SANITIZE_ADDRESS__)
    // With this bare sequence of calls the sanitizer's leak checker faults at exit inside
    // PoCL's thread-local blocks; the driver's tests run the same calls under it.
    GTEST_SKIP() << "the leak checker cannot walk PoCL's thread-local blocks here";
#endif
    ASSERT_TRUE(CL::loadOpenCLEntryPoints(true));
    const CL::Api &cl = CL::cl();
    cl_uint platformCount = 0;
    // The first call only asks for the count, which sizes the array that the second call fills.
    ASSERT_EQ(cl.getPlatformIDs(0, nullptr, &platformCount), CL_SUCCESS);
    ASSERT_GE(platformCount, 1u);
    std::vector<cl_platform_id> platforms(platformCount);
    ASSERT_EQ(cl.getPlatformIDs(platformCount, platforms.data(), nullptr), CL_SUCCESS);
    cl_device_id device = nullptr;
    // Stops at the first platform that yields a device; one without devices returns an error and
    // the search moves on.
    for (cl_platform_id p : platforms)
        if (cl.getDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) == CL_SUCCESS)
            break;
    ASSERT_NE(device, nullptr);

    cl_int status = 0;
    cl_context context = cl.createContext(nullptr, 1, &device, nullptr, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    cl_command_queue queue = cl.createCommandQueue(context, device, 0, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    const char *text = "__kernel void twice(__global float *v) { size_t i = get_global_id(0); v[i] = 2.0f * v[i]; }";
    cl_program program = cl.createProgramWithSource(context, 1, &text, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);

    // Taken just before the build, so the checks at the end compare differences and do not depend
    // on what ran earlier in the process.
    const auto builds = CL::buildCount();
    const auto runs = CL::kernelRunCount();
    ASSERT_EQ(cl.buildProgram(program, 1, &device, "", nullptr, nullptr), CL_SUCCESS);
    cl_kernel kernel = cl.createKernel(program, "twice", &status);
    ASSERT_EQ(status, CL_SUCCESS);
    std::vector<float> values = {1.0f, -3.5f, 0.25f, 1e30f, 0.0f, 7.0f, 8.0f};
    // The buffer gets its own copy of the values at creation, so the vector keeps the inputs for
    // the comparison below.
    cl_mem buffer = cl.createBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, values.size() * sizeof(float),
                                    values.data(), &status);
    ASSERT_EQ(status, CL_SUCCESS);
    ASSERT_EQ(cl.setKernelArg(kernel, 0, sizeof(cl_mem), &buffer), CL_SUCCESS);
    const size_t global = values.size();
    ASSERT_EQ(cl.enqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    // No doubled input equals -1, so an element the read left untouched would show.
    std::vector<float> back(values.size(), -1.0f);
    // The queue was created in order and this read blocks, so it follows the kernel without an
    // event or a finish call.
    ASSERT_EQ(
        cl.enqueueReadBuffer(queue, buffer, CL_TRUE, 0, back.size() * sizeof(float), back.data(), 0, nullptr, nullptr),
        CL_SUCCESS);
    // Exact comparison is fair because doubling only raises the exponent: -3.5 gives -7, and 1e30
    // gives 2e30, still within float range.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(back[i], 2.0f * values[i]) << i;
    EXPECT_EQ(CL::buildCount(), builds + 1);
    EXPECT_EQ(CL::kernelRunCount(), runs + 1);

    cl.releaseMemObject(buffer);
    cl.releaseKernel(kernel);
    cl.releaseProgram(program);
    cl.releaseCommandQueue(queue);
    cl.releaseContext(context);
}

} // namespace
