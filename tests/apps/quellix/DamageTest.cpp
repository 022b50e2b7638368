// Clips that cannot be read as they are: a decode that runs out of memory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Commands.h"
#include "MediaReader.h"
#include "TempDir.h"

using namespace Vek::App;
using namespace Vek::App::Test;

namespace {

// The pages of address space the process holds.
long addressPages() {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages;
}

// Leaves the process `room` bytes of address space beyond what it holds, after taking the
// free blocks of a megabyte or more in its heap (a forked child inherits its parent's).
void limitAddressSpace(std::vector<void *> &taken, rlim_t room) {
    for (const long held = addressPages(); taken.size() < 100000 && addressPages() == held;)
        taken.push_back(std::malloc(std::size_t(1) << 20));
    const rlim_t bytes = rlim_t(addressPages()) * rlim_t(::sysconf(_SC_PAGESIZE)) + room;
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

// The frame size of a Matroska file written by FFmpeg at 512 x 512 made 8192 x 8192: the
// header's two 2-byte sizes are changed in place. FFV1 takes its frame size from the container
// and refuses a packet too small for the frame (noise is not).
void enlargeFrames(const std::string &path) {
    std::string bytes = readBytes(path);
    for (const char *element : {"\xB0\x82\x02\x00", "\xBA\x82\x02\x00"}) {
        const std::size_t at = bytes.find(std::string(element, 4));
        ASSERT_NE(at, std::string::npos);
        bytes[at + 2] = '\x20';
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

// A decode that runs out of memory is a failed render, not a bad input: the reader throws what
// is not a UsageError (the program's status 1, not 2). A frame of 8192 x 8192 at 16 bits needs
// 128 MB, blocks larger than any the heap's arenas hand out without new address space; the
// child reading it has 32 MB left.
TEST(DamageTest, ADecodeThatRunsOutOfMemoryIsNoBadInput) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator ends the process where the limit is met";
#endif
    TempDir dir;
    const std::string path = dir / "large.mkv";
    ffmpeg("-f lavfi -i \"nullsrc=size=512x512,format=gray,geq=lum='random(1)*255'\" -frames:v 1 -pix_fmt gray16le "
           "-c:v ffv1 -level 1 " +
           path);
    enlargeFrames(path);
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 3;
        try {
            auto reader = MediaReader::open(path, Depth::U8, 1.0, 1);
            std::vector<void *> taken;
            limitAddressSpace(taken, rlim_t(32) << 20);
            Picture p;
            reader->read(p);
            status = 0;
        } catch (const UsageError &) {
            status = 2;
        } catch (const std::exception &) {
            status = 1;
        }
        ::_exit(status);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}
