#include "xpc/ServiceListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace Vek::Xpc {
namespace {

struct Connection : std::enable_shared_from_this<Connection> {
    Fd fd;
    std::shared_ptr<QuellixServiceProtocol> object;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Frame> calls;
    bool closed = false;
    std::thread reader;
    std::thread caller;
    std::atomic<bool> finished{false};

    void start() {
        auto self = shared_from_this();
        caller = std::thread([self] { self->runCalls(); });
        reader = std::thread([self] { self->runReader(); });
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
            calls.clear();
        }
        wake.notify_all();
        // Also ends a reply being written to a client that does not read.
        ::shutdown(fd.get(), SHUT_RDWR);
    }

    void runReader() {
        Frame frame;
        while (readFrame(fd.get(), kMaxRequestLength, frame) == ReadStatus::Frame) {
            if (frame.type == FrameType::Cancel) {
                object->cancelLoad();
                continue;
            }
            if (frame.type != FrameType::Load && frame.type != FrameType::Resume)
                break;
            {
                std::lock_guard lock(mutex);
                calls.push_back(std::move(frame));
            }
            wake.notify_all();
        }
        close();
        // The client is gone (or sent garbage): a call it waits for is ended and its reply
        // dropped, and the transfer behind it stopped.
        object->cancelLoad();
        caller.join();
        finished = true;
    }

    void runCalls() {
        for (;;) {
            Frame frame;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return closed || !calls.empty(); });
                if (closed)
                    return;
                frame = std::move(calls.front());
                calls.pop_front();
            }
            // The reply is written here, on this connection's call thread, never on the thread
            // that produced it: a client slow to read holds up only itself.
            struct Slot {
                std::mutex mutex;
                std::optional<Reply> reply;
            };
            auto slot = std::make_shared<Slot>();
            ReplyBlock block = [slot](const Reply &reply) {
                std::lock_guard lock(slot->mutex);
                if (!slot->reply)
                    slot->reply = reply;
            };
            if (auto *load = std::get_if<LoadRequest>(&frame.body))
                object->loadURL(load->url, load->bearer, load->username, load->password, std::move(block));
            else if (auto *resume = std::get_if<ResumeRequest>(&frame.body))
                object->resumeWithCredentials(resume->username, resume->password, resume->domain, resume->save,
                                              std::move(block));
            std::optional<Reply> reply;
            {
                std::lock_guard lock(slot->mutex);
                reply = std::move(slot->reply);
            }
            if (reply)
                send(frame.callId, *reply);
        }
    }

    void send(std::uint32_t id, const Reply &reply) {
        Frame frame{FrameType::Reply, id, reply};
        const auto bytes = encodeFrame(frame);
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
        }
        writeAll(fd.get(), bytes);
    }
};

} // namespace

struct ServiceListener::State {
    Fd listening;
    Factory factory;
    std::chrono::milliseconds idle;
    std::function<void()> onIdle;
    int wakePipe[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::list<std::shared_ptr<Connection>> connections;
    std::thread acceptThread;

    void reap() {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->finished) {
                (*it)->reader.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        auto quietSince = Clock::now();
        while (!stopping) {
            pollfd fds[2] = {{listening.get(), POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            const int ready = ::poll(fds, 2, 50);
            reap();
            if (!connections.empty())
                quietSince = Clock::now();
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                Fd client(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
                // Another user's process is dropped before anything is read from it.
                if (client && peerHasUid(client.get(), ::geteuid())) {
                    auto c = std::make_shared<Connection>();
                    c->fd = std::move(client);
                    c->object = factory();
                    c->start();
                    connections.push_back(std::move(c));
                    quietSince = Clock::now();
                }
            }
            if (connections.empty() && Clock::now() - quietSince >= idle) {
                onIdle();
                return;
            }
        }
    }
};

ServiceListener::ServiceListener(Fd listening, Factory factory, std::chrono::milliseconds idle,
                                 std::function<void()> onIdle)
    : state_(std::make_unique<State>()) {
    state_->listening = std::move(listening);
    state_->factory = std::move(factory);
    state_->idle = idle;
    state_->onIdle = std::move(onIdle);
    if (::pipe2(state_->wakePipe, O_CLOEXEC) != 0)
        throw XpcError("cannot make a pipe");
    state_->acceptThread = std::thread([s = state_.get()] { s->run(); });
}

ServiceListener::~ServiceListener() {
    state_->stopping = true;
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(state_->wakePipe[1], &byte, 1);
    state_->acceptThread.join();
    for (auto &c : state_->connections)
        c->close();
    for (auto &c : state_->connections)
        c->reader.join();
    state_->connections.clear();
    ::close(state_->wakePipe[0]);
    ::close(state_->wakePipe[1]);
}

} // namespace Vek::Xpc
