#pragma once

// The service's rendezvous in the user's runtime folder: a private folder holding the
// listening socket and the lock files, and the checks both ends make on each other.

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace Vek::Xpc {

// A failure a person can act on (no runtime folder, an unsafe folder, a path too long).
class XpcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct ServicePaths {
    std::string folder;     // $XDG_RUNTIME_DIR/quellix
    std::string socket;     // .../service.sock
    std::string startLock;  // held by a client while it starts the service
    std::string listenLock; // held by the running service for its whole life
};

// The paths under $XDG_RUNTIME_DIR. Throws XpcError when the variable is missing or not
// absolute, or when the socket path does not fit a socket address.
ServicePaths servicePaths();

// Creates the folder 0700 when missing; throws XpcError when it is a symbolic link, not
// a folder, not owned by this user or open to anyone else.
void ensurePrivateFolder(const std::string &folder);

// Opens (creating 0600) a file inside the private folder without following a symbolic
// link; throws XpcError when that fails or the file is not this user's regular file.
Fd openPrivateFile(const std::string &path);

// A listening socket bound at path (0600); throws XpcError.
Fd listenAt(const std::string &path);
// A connected socket, or an empty Fd when nothing listens there.
Fd connectTo(const std::string &path);

// Whether the peer of a connected socket runs as expectedUid; its pid when it does.
bool peerHasUid(int fd, uid_t expectedUid, pid_t *pid = nullptr);

} // namespace Vek::Xpc
