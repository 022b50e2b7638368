// The rendezvous checks: the private folder, private files, socket paths and the peer's user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "ServiceFixture.h"
#include "xpc/Socket.h"

namespace Vek::Xpc {
namespace {

// Runs the rendezvous helpers against real folders, files and socket pairs, so the kernel's own
// modes, links and peer credentials decide the results. The first three tests build their paths
// under a RuntimeFolder, and the last needs only a connected pair of sockets. Refusal has two
// forms here: the folder, file and path helpers throw XpcError, while the peer check returns
// false.
TEST(SocketTest, PrivateFolderIsMadeOrCheckedAndUnsafeOnesRefused) {
    ServiceTest::RuntimeFolder runtime;
    const std::string folder = runtime.path() + "/quellix";
    const std::string other = runtime.path() + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::function<void()> make;
        bool accepted;
    };
    const Case cases[] = {
        {"missing: made 0700", [] {}, true},
        {"0700 of ours", [&] { ::mkdir(folder.c_str(), 0700); }, true},
        {"0755", [&] { ::mkdir(folder.c_str(), 0700), ::chmod(folder.c_str(), 0755); }, false},
        {"0701", [&] { ::mkdir(folder.c_str(), 0700), ::chmod(folder.c_str(), 0701); }, false},
        {"sticky 1700", [&] { ::mkdir(folder.c_str(), 0700), ::chmod(folder.c_str(), 01700); }, false},
        {"symbolic link to a 0700 folder", [&] { ::symlink(other.c_str(), folder.c_str()); }, false},
        {"a file", [&] { Fd(::open(folder.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
        {"another user's",
         [&] {
             ::mkdir(folder.c_str(), 0700);
             // The expected result depends on who runs the test: root can give the folder away and
             // must then see it refused, while for others it is made afresh and accepted.
             if (::chown(folder.c_str(), 65534, 65534) != 0)
                 ::rmdir(folder.c_str()); // not root: the case becomes "missing"
         },
         ::geteuid() != 0},
    };
    for (const Case &c : cases) {
        // Each case starts with nothing at this path. remove_all deletes a symbolic link itself
        // and not the folder behind it, so "other" outlives the link case.
        std::filesystem::remove_all(folder);
        c.make();
        bool accepted = true;
        try {
            ensurePrivateFolder(folder);
        } catch (const XpcError &) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.what;
        if (accepted) {
            struct stat st;
            // lstat looks at the path itself, so a link to a good folder would not pass as a
            // folder.
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
            // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so
            // 01700 would not compare equal to 0700.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        }
    }
}

TEST(SocketTest, PrivateFilesNeverFollowALink) {
    ServiceTest::RuntimeFolder runtime;
    const std::string target = runtime.path() + "/target";
    const std::string link = runtime.path() + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The link dangles: a creating open that followed it would make the target, which the next
    // check would find.
    EXPECT_THROW(openPrivateFile(link), XpcError);
    EXPECT_FALSE(std::filesystem::exists(target));
    Fd made = openPrivateFile(runtime.path() + "/lock");
    struct stat st;
    ASSERT_EQ(::fstat(made.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The environment is shared by the whole process, so the runtime folder's value is put back after
// the bad ones.
TEST(SocketTest, PathsComeFromTheRuntimeFolderAndMustFitASocketAddress) {
    ServiceTest::RuntimeFolder runtime;
    EXPECT_EQ(servicePaths().socket, runtime.path() + "/quellix/service.sock");
    ::setenv("XDG_RUNTIME_DIR", ("/" + std::string(100, 'x')).c_str(), 1);
    // The folder's 101 characters plus the 21 of "/quellix/service.sock" make 122, more than the
    // 108 bytes of sun_path on Linux.
    EXPECT_THROW(servicePaths(), XpcError);
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_THROW(servicePaths(), XpcError);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_THROW(servicePaths(), XpcError);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
}

TEST(SocketTest, PeerCheckComparesTheUserAtTheOtherEnd) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd a(fds[0]), b(fds[1]);
    pid_t pid = 0;
    // Both ends were made by this process, so the peer's user and process id are its own.
    EXPECT_TRUE(peerHasUid(a.get(), ::geteuid(), &pid));
    EXPECT_EQ(pid, ::getpid());
    // The same check as both ends make, with a peer of another user injected.
    EXPECT_FALSE(peerHasUid(a.get(), ::geteuid() + 1));
    // A descriptor whose peer cannot be read counts as a mismatch and does not throw.
    EXPECT_FALSE(peerHasUid(-1, ::geteuid()));
}

} // namespace
} // namespace Vek::Xpc
