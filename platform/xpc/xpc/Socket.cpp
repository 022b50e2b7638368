/*
 * Works out where the service's socket and lock files live, makes or checks the private folder
 * around them, and opens either end of the socket. The folder has to be ensured before a file is
 * opened or a socket bound in it, since neither step creates it. Setup failures throw XpcError,
 * while connecting and checking the peer report failure in their result. Each descriptor is owned
 * by an Fd from the moment it is opened, so a throw closes it.
 */
#include "xpc/Socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Vek::Xpc {

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    // The old descriptor is closed before the new one is stored, so fd must not be the number
    // already held: that would be closed and then kept.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

bool fillAddress(const std::string &path, sockaddr_un &address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes: with a sun_path
    // of 108 bytes, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

ServicePaths servicePaths() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        throw XpcError("XDG_RUNTIME_DIR is not set");
    if (runtime[0] != '/')
        throw XpcError("XDG_RUNTIME_DIR is not an absolute path");
    ServicePaths p;
    p.folder = std::string(runtime) + "/quellix";
    p.socket = p.folder + "/service.sock";
    p.startLock = p.folder + "/start.lock";
    p.listenLock = p.folder + "/listen.lock";
    sockaddr_un address;
    if (!fillAddress(p.socket, address))
        throw XpcError("socket path too long: " + p.socket);
    return p;
}

void ensurePrivateFolder(const std::string &folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw XpcError("cannot create " + folder + ": " + std::strerror(errno));
    // Opened without following a link, then judged by what was opened, so that the
    // folder cannot be swapped between the check and its use.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw XpcError("unsafe folder " + folder + ": not a folder or a symbolic link");
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw XpcError("unsafe folder " + folder + ": not a folder");
    if (st.st_uid != ::geteuid())
        throw XpcError("unsafe folder " + folder + ": owned by another user");
    // The mask takes in the set-id and sticky bits, so 01700 is refused just as 0750 is.
    if ((st.st_mode & 07777) != 0700)
        throw XpcError("unsafe folder " + folder + ": mode is not 0700");
}

Fd openPrivateFile(const std::string &path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throw XpcError("cannot open " + path + ": " + std::strerror(errno));
    struct stat st;
    // An existing file is opened as it is, so its mode is tested too: 0600 passes, 0640 does not.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw XpcError("unsafe file " + path);
    return fd;
}

Fd listenAt(const std::string &path) {
    sockaddr_un address;
    if (!fillAddress(path, address))
        throw XpcError("socket path too long: " + path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw XpcError(std::string("cannot make a socket: ") + std::strerror(errno));
    // Bound under a umask that leaves the socket to its owner alone, then made 0600 outright.
    const mode_t old = ::umask(077);
    // Binding fails when anything already exists at path, even a socket file left by an ended
    // process; nothing here removes it.
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // Saved at once, because the calls that follow may change errno before the message is built.
    const int bindError = errno;
    ::umask(old);
    if (bound != 0)
        throw XpcError("cannot bind " + path + ": " + std::strerror(bindError));
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 64) != 0)
        throw XpcError("cannot listen on " + path + ": " + std::strerror(errno));
    return fd;
}

Fd connectTo(const std::string &path) {
    sockaddr_un address;
    if (!fillAddress(path, address))
        return Fd();
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return Fd();
    int r;
    do
        r = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (r != 0 && errno == EINTR);
    if (r != 0)
        return Fd();
    return fd;
}

bool peerHasUid(int fd, uid_t expectedUid, pid_t *pid) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        return false;
    if (cred.uid != expectedUid)
        return false;
    // The caller's pid is written only after the uid has matched, and is left untouched otherwise.
    if (pid)
        *pid = cred.pid;
    return true;
}

} // namespace Vek::Xpc
