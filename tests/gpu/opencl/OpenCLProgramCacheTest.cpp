/*
 * Drives the on-disk program cache through the driver's own entry points: small kernels are built,
 * and a change in CL::buildCount tells a compile from a load. The tests then look at the cache
 * folder itself, where program files are known by their 40-character names, and damage, swap or
 * age them before building again from a new context. Tests that check the cache empty the shared
 * folder first, so two of them must not run at once on the same root. One test is run again as a
 * child process, which gets that root through an environment variable.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/SettingsFolder.h"
#include "gpu/opencl/CLDriverContext.h"
#include "gpu/opencl/CLProgram.h"
#include "gpu/opencl/CLProgramCache.h"
#include "gpu/opencl/OpenCLDriver.h"
#include "gpu/opencl/OpenCLTestEnvironment.h"

namespace {

using Vek::GPGPU::CLDriverContext;
using Vek::GPGPU::OpenCL_Program;
using Vek::GPGPU::openCLDriver;
namespace CL = Vek::GPGPU::OpenCL;

std::string cacheFolder() {
    return Vek::Test::openClTestRoot() + "/cache/Korvane/Vek_OpenCL_Cache";
}

// The name length leaves out the purge's lock file. With the error code passed, a missing folder
// yields an empty walk and a count of 0 instead of an exception.
std::size_t cacheFiles() {
    std::size_t n = 0;
    std::error_code ignored;
    for (const auto &e : std::filesystem::directory_iterator(cacheFolder(), ignored))
        if (e.path().filename().string().size() == 40)
            ++n;
    return n;
}

// Owns one driver context for its scope. It must not be copied, since each copy's destructor would
// destroy the same c.
struct Context {
    explicit Context(const char *options)
        : c(openCLDriver().createContext(nullptr, nullptr, nullptr, nullptr, 0, options)) {}
    ~Context() { openCLDriver().destroyContext(nullptr, c); }
    // Builds the text; answers whether it compiled (rather than loading the cache).
    bool compiles(const std::string &text) {
        const auto before = CL::buildCount();
        void *p = openCLDriver().buildProgram(nullptr, c, text.c_str(), nullptr, "-D GAIN=2", nullptr);
        // An EXPECT lets the function go on to free the program; gtest's ASSERT macros cannot be
        // used in a function that returns a value.
        EXPECT_NE(static_cast<OpenCL_Program *>(p)->kernel, nullptr);
        openCLDriver().freeProgram(nullptr, c, p);
        return CL::buildCount() != before;
    }
    void *c;
};

// A different n gives a different text and so another cache entry. GAIN comes from the build
// options as 2, so kernelText(1) multiplies by 3.
std::string kernelText(int n) {
    return "__kernel void kmain(__global float *v) { v[get_global_id(0)] *= GAIN + " + std::to_string(n) + "; }\n";
}

// The one cache file of a build, read whole.
std::string onlyFile() {
    // Directory order is unspecified, so the answer is only definite while the folder holds a
    // single cache file. Without one it is the empty string.
    for (const auto &e : std::filesystem::directory_iterator(cacheFolder()))
        if (e.path().filename().string().size() == 40)
            return e.path().string();
    return "";
}
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next build reads it.
void spit(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Stores v as eight bytes, lowest first: 2 at offset 40 becomes 02 in byte 40 and zeros in 41 to
// 47. The string must already reach at + 8.
void putWord(std::string &bytes, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(OpenCLProgramCache, ASecondContextLoadsWhatTheFirstCompiled) {
    std::filesystem::remove_all(cacheFolder());
    {
        Context first("config=test");
        EXPECT_TRUE(first.compiles(kernelText(1)));
        EXPECT_EQ(cacheFiles(), 1u);
        EXPECT_FALSE(first.compiles(kernelText(1)));
    }
    Context second("config=test");
    EXPECT_FALSE(second.compiles(kernelText(1)));
    EXPECT_TRUE(second.compiles(kernelText(2)));
    EXPECT_EQ(cacheFiles(), 2u);
    // The purge's lock file is the user's own and stays.
    struct stat st {};
    ASSERT_EQ(stat((cacheFolder() + "/" + CL::kProgramCacheLock).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OpenCLProgramCache, OffWritesNothing) {
    std::filesystem::remove_all(cacheFolder());
    Context off("config=test cache=no");
    EXPECT_TRUE(off.compiles(kernelText(3)));
    // The second build must compile too, which shows that the cache is not read either.
    EXPECT_TRUE(off.compiles(kernelText(3)));
    EXPECT_EQ(cacheFiles(), 0u);
}

// A damaged file is a miss: the text compiles and the file is written anew.
TEST(OpenCLProgramCache, DamagedFilesAreMisses) {
    // The offsets follow the file's layout: the count is at byte 40, the first size at 48, and
    // binaries end the file. A change of layout must be carried over here. The size near the top
    // is 2^64 - 8; added to an offset of 56 it would wrap round to 48, so a plain sum would look
    // in range.
    const struct {
        const char *name;
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"flipped binary byte", [](std::string &b) { b[b.size() - 3] ^= 0x10; }},
        {"truncated binaries", [](std::string &b) { b.resize(b.size() - 10); }},
        {"truncated header", [](std::string &b) { b.resize(30); }},
        {"count beyond devices", [](std::string &b) { putWord(b, 40, 2); }},
        {"count of zero", [](std::string &b) { putWord(b, 40, 0); }},
        {"sizes of zero", [](std::string &b) { putWord(b, 48, 0); }},
        {"size near the top", [](std::string &b) { putWord(b, 48, ~std::uint64_t{0} - 7); }},
        {"other identity", [](std::string &b) { b[0] ^= 1; }},
    };
    for (const auto &k : cases) {
        std::filesystem::remove_all(cacheFolder());
        Context c("config=test");
        ASSERT_TRUE(c.compiles(kernelText(4)));
        const std::string path = onlyFile();
        const std::string good = slurp(path);
        std::string bad = good;
        k.damage(bad);
        spit(path, bad);
        Context again("config=test");
        EXPECT_TRUE(again.compiles(kernelText(4))) << k.name;
        // Equality with the first file relies on the same text giving the same binary bytes on
        // each compile.
        EXPECT_EQ(slurp(path), good) << k.name;
        EXPECT_FALSE(again.compiles(kernelText(4))) << k.name;
    }
}

// The cache files in the folder.
std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(cacheFolder()))
        if (e.path().filename().string().size() == 40)
            out.push_back(e.path().string());
    return out;
}

// A file copied under the name of another build holds that build's program (here one that
// even runs, with another constant): it is a miss, the text compiles and the file is replaced.
TEST(OpenCLProgramCache, AFileUnderAnotherBuildsNameIsAMiss) {
    std::filesystem::remove_all(cacheFolder());
    std::string ten, eleven;
    {
        Context c("config=test");
        ASSERT_TRUE(c.compiles(kernelText(10)));
        // Taken while there is only one file; after the next build, the name that differs from it
        // belongs to kernelText(11).
        ten = onlyFile();
        ASSERT_TRUE(c.compiles(kernelText(11)));
        for (const std::string &f : files())
            if (f != ten)
                eleven = f;
    }
    ASSERT_FALSE(eleven.empty());
    const std::string right = slurp(eleven);
    spit(eleven, slurp(ten));
    Context again("config=test");
    EXPECT_TRUE(again.compiles(kernelText(11)));
    // Comparing inside EXPECT_TRUE keeps the binary contents out of a failure message.
    EXPECT_TRUE(slurp(eleven) == right);
    EXPECT_FALSE(again.compiles(kernelText(11)));
}

// A file that passes every check of the cache but whose binaries have no kernel of the name
// the build asks for is dropped: the text compiles, and the file is written anew.
TEST(OpenCLProgramCache, AHitWithoutItsKernelIsCompiledAgain) {
    std::filesystem::remove_all(cacheFolder());
    Context c("config=test");
    const std::string text = kernelText(12);
    ASSERT_TRUE(c.compiles(text));
    const std::string path = onlyFile(), right = slurp(path);
    const auto &record = *static_cast<CLDriverContext *>(c.c);
    // Has to match the options the driver derives from "-D GAIN=2" exactly, as they are part of
    // the cache key. The check of the name below fails if the two drift apart.
    const std::string options = "-D GAIN=2 -cl-mad-enable -cl-denorms-are-zero" + CL::languageOption(record);
    ASSERT_EQ(path, cacheFolder() + "/" + CL::programCacheName(record, text, options));
    void *other = openCLDriver().buildProgram(nullptr, c.c, "__kernel void other(__global float *v) { v[0] = 1; }\n",
                                              nullptr, "KERNEL=other ", nullptr);
    // Stores the other program under the key of text, so name and header agree and only the lookup
    // of the kernel can fail.
    CL::writeProgramCache(*static_cast<CLDriverContext *>(c.c), static_cast<OpenCL_Program *>(other)->program, text,
                          options);
    openCLDriver().freeProgram(nullptr, c.c, other);
    // Makes sure the file was really replaced before the rebuild is judged.
    ASSERT_FALSE(slurp(path) == right);
    Context again("config=test");
    EXPECT_TRUE(again.compiles(text));
    EXPECT_TRUE(slurp(path) == right);
    EXPECT_FALSE(again.compiles(text));
}

// Run as a child process: builds one text and answers by its exit status whether it
// compiled (10) or loaded the cache (11).
TEST(OpenCLProgramCache, ChildProcessBuild) {
    if (std::getenv(Vek::Test::kOpenClTestRootVariable) == nullptr)
        GTEST_SKIP() << "runs only as the child of the cross-process test";
    Context child("config=test");
    // Leaving through _Exit skips destructors and gtest's teardown, so the child does not clean up
    // what it shares with its parent, and gtest's own status cannot replace 10 or 11.
    std::_Exit(child.compiles(kernelText(5)) ? 10 : 11);
}

// Starts this same executable with only the child test selected and returns its exit status, or -1
// if it could not be started or did not exit normally.
int runChild() {
    const std::string filter = "--gtest_filter=OpenCLProgramCache.ChildProcessBuild";
    char *argv[] = {const_cast<char *>("opencl-child"), const_cast<char *>(filter.c_str()), nullptr};
    std::vector<std::string> variables;
    for (char **e = environ; *e != nullptr; ++e)
        variables.emplace_back(*e);
    variables.push_back(std::string(Vek::Test::kOpenClTestRootVariable) + "=" + Vek::Test::openClTestRoot());
    // Pointers are collected only once variables is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<char *> envp;
    for (auto &v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(OpenCLProgramCache, ASecondProcessCompilesNothing) {
    std::filesystem::remove_all(cacheFolder());
    EXPECT_EQ(runChild(), 10);
    EXPECT_EQ(cacheFiles(), 1u);
    EXPECT_EQ(runChild(), 11);
    Context here("config=test");
    EXPECT_FALSE(here.compiles(kernelText(5)));
}

// Files are purged once their status changed more than 15,768,000 seconds ago.
TEST(OpenCLProgramCache, PurgeKeepsFilesUpToTheAgeAndDeletesOlderOnes) {
    std::filesystem::remove_all(cacheFolder());
    {
        Context c("config=test");
        ASSERT_TRUE(c.compiles(kernelText(6)));
    }
    const std::string path = onlyFile();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The time is passed in because a file's status change time cannot be set back. The two calls
    // lie one second either side of the limit.
    CL::purgeProgramCacheAt(st.st_ctime + 15767999);
    EXPECT_TRUE(std::filesystem::exists(path));
    CL::purgeProgramCacheAt(st.st_ctime + 15768001);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The purge's lock file is never purged, however old it is: a process that holds it open
// would otherwise lock a file that others no longer find.
TEST(OpenCLProgramCache, ThePurgeKeepsItsLockFile) {
    std::filesystem::remove_all(cacheFolder());
    {
        Context c("config=test");
        ASSERT_TRUE(c.compiles(kernelText(13)));
    }
    const std::string lock = cacheFolder() + "/" + CL::kProgramCacheLock;
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    CL::purgeProgramCacheAt(st.st_ctime + 2 * CL::kProgramCacheAge);
    // The program file, about as old as the lock, is gone, which shows that the purge did run.
    EXPECT_EQ(cacheFiles(), 0u);
    EXPECT_TRUE(std::filesystem::exists(lock));
}

} // namespace
