#include "xpc/ServiceConnection.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "xpc/Socket.h"

extern char **environ;

namespace Vek::Xpc {
namespace {

struct Pending {
    bool done = false;
    bool unsent = false; // writing the call failed
    // The service never took the call: its connection ended before any reply came on it,
    // with the call unsent, or left unread by the service.
    bool untaken = false;
    Reply reply;
};

Reply connectionError(const std::string &why) {
    Reply r;
    r.code = ServiceConnection::kConnectionError;
    r.error = why;
    return r;
}

// A call that failed on this side, though the connection goes on.
Reply callError(const std::string &why) {
    Reply r;
    r.code = 1;
    r.error = why;
    return r;
}

// A connected socket whose peer is this user's process, or an empty Fd.
Fd connectChecked(const std::string &path, pid_t *pid) {
    Fd fd = connectTo(path);
    if (fd && !peerHasUid(fd.get(), ::geteuid(), pid))
        fd.reset();
    return fd;
}

bool lockWithin(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

struct ServiceConnection::State {
    ServiceStart start;
    std::mutex mutex;
    std::condition_variable replies;
    Fd fd;
    pid_t pid = 0;
    bool connected = false;
    bool answered = false; // a frame has come on this connection
    std::thread reader;
    std::uint32_t nextId = 1;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending;

    // Starts the service (no shell, in a session of its own, reaped by a thread of its own so
    // that it never lingers as a zombie of the client) and answers whether it has exited.
    bool spawnService(std::string &failure, std::shared_ptr<std::atomic<bool>> &exited) {
        if (start.executable.empty() || start.executable[0] != '/') {
            failure = "the service path is not absolute";
            return false;
        }
        std::vector<std::string> args{start.executable};
        args.insert(args.end(), start.arguments.begin(), start.arguments.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawn_file_actions_t actions;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        const int rc = ::posix_spawn(&child, start.executable.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            failure = "cannot start the service";
            return false;
        }
        exited = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread([child, exited] {
                int status;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                *exited = true;
            }).detach();
        } catch (const std::system_error &) {
            // Unreaped, the service lingers as a zombie once it exits, until the client does.
        }
        return true;
    }

    // Connects, starting the service when none listens; never to the service with pid
    // `dropped` (0: any), which is waited out instead.
    bool connectLocked(std::string &failure, pid_t dropped = 0) {
        if (connected)
            return true;
        if (reader.joinable())
            reader.join();
        fd.reset();
        pid = 0;
        ServicePaths paths;
        try {
            paths = servicePaths();
            ensurePrivateFolder(paths.folder);
        } catch (const XpcError &e) {
            failure = e.what();
            return false;
        }
        fd = connectChecked(paths.socket, &pid);
        // A service that died may close its listening socket a moment after its connections:
        // until then a connection would only reach it again.
        const auto waitUntil = std::chrono::steady_clock::now() + start.startTimeout;
        while (fd && dropped != 0 && pid == dropped) {
            fd.reset();
            if (std::chrono::steady_clock::now() >= waitUntil) {
                failure = "the service that dropped the connection still listens";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fd = connectChecked(paths.socket, &pid);
        }
        if (!fd) {
            // One client at a time starts the service; the others find it listening once
            // they hold the lock.
            const auto deadline = std::chrono::steady_clock::now() + 2 * start.startTimeout;
            Fd lock;
            try {
                lock = openPrivateFile(paths.startLock);
            } catch (const XpcError &e) {
                failure = e.what();
                return false;
            }
            if (!lockWithin(lock.get(), deadline)) {
                failure = "timed out waiting for another client to start the service";
                return false;
            }
            fd = connectChecked(paths.socket, &pid);
            if (!fd) {
                std::shared_ptr<std::atomic<bool>> exited;
                if (!spawnService(failure, exited))
                    return false;
                const auto until = std::chrono::steady_clock::now() + start.startTimeout;
                while (!fd && !*exited && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    fd = connectChecked(paths.socket, &pid);
                }
                if (!fd) {
                    failure = *exited ? "the service exited" : "the service did not start in time";
                    return false;
                }
            }
        }
        try {
            reader = std::thread([this, socket = fd.get()] { readReplies(socket); });
        } catch (const std::system_error &e) {
            fd.reset();
            pid = 0;
            failure = std::string("cannot start a thread for the connection: ") + e.what();
            return false;
        }
        connected = true;
        answered = false;
        return true;
    }

    void readReplies(int socket) {
        // A body over the limit is answered as an error that names it; the frame around it
        // may be up to the overhead longer, and a longer one is read past unkept.
        const std::size_t limit = start.maxBody + kReplyOverhead;
        const std::string overLimit =
            "the reply body is over this client's limit of " + std::to_string(start.maxBody) + " bytes";
        std::string lost = "connection to the service lost";
        Frame frame;
        ReadStatus status;
        for (;;) {
            status = readOrSkipFrame(socket, limit, frame);
            if ((status != ReadStatus::Frame && status != ReadStatus::Over) || frame.type != FrameType::Reply)
                break;
            Reply reply;
            if (status == ReadStatus::Over)
                reply = callError(overLimit);
            else
                reply = std::get<Reply>(std::move(frame.body));
            if (reply.data && reply.data->size() > start.maxBody)
                reply = callError(overLimit);
            std::lock_guard lock(mutex);
            answered = true;
            if (frame.callId == kNoticeCallId) {
                // The service refuses this connection and says why; it closes it next.
                if (reply.error)
                    lost = "the service refused the connection: " + *reply.error;
                continue;
            }
            auto it = pending.find(frame.callId);
            if (it == pending.end())
                continue;
            it->second->reply = std::move(reply);
            it->second->done = true;
            pending.erase(it);
            replies.notify_all();
        }
        std::lock_guard lock(mutex);
        ::shutdown(socket, SHUT_RDWR);
        connected = false;
        // Reset before any frame came: the service closed with every call of ours unread. Known
        // only here, once everything it sent (a refusal, say) has been read.
        const bool unread = status == ReadStatus::Reset;
        for (auto &[id, p] : pending) {
            p->reply = connectionError(lost);
            p->untaken = !answered && (unread || p->unsent);
            p->done = true;
        }
        pending.clear();
        replies.notify_all();
    }

    // The next call id; never the notice's, also once the ids wrap.
    std::uint32_t takeId() {
        if (nextId == kNoticeCallId)
            ++nextId;
        return nextId++;
    }

    Reply call(Frame frame) {
        std::unique_lock lock(mutex);
        pid_t dropped = 0;
        for (int attempt = 0;; ++attempt) {
            std::string failure;
            if (!connectLocked(failure, dropped))
                return connectionError(failure);
            frame.callId = takeId();
            auto p = std::make_shared<Pending>();
            pending[frame.callId] = p;
            if (!writeAll(fd.get(), encodeFrame(frame))) {
                p->unsent = true;
                // The reader sees the same end and fails every waiting call.
                ::shutdown(fd.get(), SHUT_RDWR);
            }
            const pid_t servedBy = pid;
            replies.wait(lock, [&] { return p->done; });
            // Sent once more at most, so that a call that keeps meeting a dying service ends.
            if (!p->untaken || attempt > 0)
                return p->reply;
            dropped = servedBy;
        }
    }

    void disconnectLocked(std::unique_lock<std::mutex> &lock) {
        if (fd)
            ::shutdown(fd.get(), SHUT_RDWR);
        if (reader.joinable()) {
            lock.unlock();
            reader.join();
            lock.lock();
        }
        fd.reset();
        connected = false;
        pid = 0;
    }
};

ServiceConnection::ServiceConnection(ServiceStart start) : state_(std::make_shared<State>()) {
    state_->start = std::move(start);
}

ServiceConnection::~ServiceConnection() {
    disconnect();
}

Reply ServiceConnection::loadURL(const OptionalString &url, const OptionalString &bearer,
                                 const OptionalString &username, const OptionalString &password) {
    return state_->call(Frame{FrameType::Load, 0, LoadRequest{url, bearer, username, password}});
}

Reply ServiceConnection::resumeWithCredentials(const OptionalString &username, const OptionalString &password,
                                               const OptionalString &domain, bool save) {
    return state_->call(Frame{FrameType::Resume, 0, ResumeRequest{username, password, domain, save}});
}

bool ServiceConnection::cancelLoad() {
    std::lock_guard lock(state_->mutex);
    if (!state_->connected)
        return false;
    return writeAll(state_->fd.get(), encodeFrame(Frame{FrameType::Cancel, state_->takeId(), {}}));
}

pid_t ServiceConnection::servicePid() const {
    std::lock_guard lock(state_->mutex);
    return state_->connected ? state_->pid : 0;
}

bool ServiceConnection::connect(std::string *failure) {
    std::lock_guard lock(state_->mutex);
    std::string why;
    const bool ok = state_->connectLocked(why);
    if (!ok && failure)
        *failure = why;
    return ok;
}

void ServiceConnection::disconnect() {
    std::unique_lock lock(state_->mutex);
    state_->disconnectLocked(lock);
}

} // namespace Vek::Xpc
