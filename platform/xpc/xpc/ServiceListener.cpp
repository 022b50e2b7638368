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
#include <string>
#include <system_error>
#include <thread>

namespace Vek::Xpc {
namespace {

std::string mebibytes(std::size_t bytes) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

Reply refusal(const std::string &why) {
    Reply r;
    r.code = 1;
    r.error = why;
    return r;
}

// The bytes of reply bodies that all connections are writing at once.
class ReplyBudget {
public:
    explicit ReplyBudget(std::size_t limit) : limit_(limit) {}
    std::size_t limit() const { return limit_; }
    bool take(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        if (bytes > ServiceLimits::kAlwaysSentBody && used_ != 0 && used_ + bytes > limit_)
            return false;
        used_ += bytes;
        return true;
    }
    void give(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
    }

private:
    std::mutex mutex_;
    const std::size_t limit_;
    std::size_t used_ = 0;
};

// Tells a client why its connection is not served, without waiting on it: the notice is
// small and the socket's buffer still empty.
void refuse(const Fd &client, const std::string &why) {
    const auto bytes = encodeFrame(Frame{FrameType::Reply, kNoticeCallId, refusal(why)});
    [[maybe_unused]] const ssize_t sent = ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

struct Connection : std::enable_shared_from_this<Connection> {
    Fd fd;
    std::shared_ptr<QuellixServiceProtocol> object;
    std::shared_ptr<ReplyBudget> budget;
    std::size_t maxQueued = 0;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Frame> calls;
    bool closed = false;
    bool callsEnded = false;
    std::mutex writing; // one frame at a time on the socket
    std::thread reader;
    std::thread caller;
    std::atomic<bool> finished{false};

    // Starts both threads, or none: false (with the reason) when one cannot be started.
    bool start(std::string &failure) {
        auto self = shared_from_this();
        try {
            caller = std::thread([self] { self->runCalls(); });
        } catch (const std::exception &e) {
            failure = e.what();
            return false;
        }
        try {
            reader = std::thread([self] { self->runReader(); });
        } catch (const std::exception &e) {
            failure = e.what();
            {
                std::lock_guard lock(mutex);
                closed = true;
            }
            wake.notify_all();
            caller.join();
            return false;
        }
        return true;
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
            bool queued = false;
            {
                std::lock_guard lock(mutex);
                if (calls.size() < maxQueued) {
                    calls.push_back(std::move(frame));
                    queued = true;
                }
            }
            if (queued)
                wake.notify_all();
            else
                send(frame.callId,
                     refusal("the service queues at most " + std::to_string(maxQueued) + " calls per connection"));
        }
        close();
        // The client is gone (or sent garbage): a call it waits for is ended and its reply
        // dropped, and the transfer behind it stopped. A call taken from the queue just
        // before the close may begin to wait only after a cancel: cancel until the calls end.
        std::unique_lock lock(mutex);
        do {
            lock.unlock();
            object->cancelLoad();
            lock.lock();
        } while (!wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return callsEnded; }));
        lock.unlock();
        caller.join();
        finished = true;
    }

    void runCalls() {
        for (;;) {
            Frame frame;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return closed || !calls.empty(); });
                if (closed) {
                    callsEnded = true;
                    wake.notify_all();
                    return;
                }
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
            ReplyBlock block = [slot](Reply reply) {
                std::lock_guard lock(slot->mutex);
                if (!slot->reply)
                    slot->reply = std::move(reply);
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
                sendWithin(frame.callId, std::move(*reply));
        }
    }

    // A reply whose body would take the bodies in flight over their limit goes as a refusal.
    void sendWithin(std::uint32_t id, Reply reply) {
        const std::size_t body = reply.data ? reply.data->size() : 0;
        if (!budget->take(body)) {
            send(id,
                 refusal("the service is already sending its limit of " + mebibytes(budget->limit()) + " of replies"));
            return;
        }
        send(id, std::move(reply));
        budget->give(body);
    }

    void send(std::uint32_t id, Reply reply) {
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
        }
        std::lock_guard lock(writing);
        writeFrame(fd.get(), Frame{FrameType::Reply, id, std::move(reply)});
    }
};

} // namespace

struct ServiceListener::State {
    Fd listening;
    Factory factory;
    std::chrono::milliseconds idle;
    std::function<void()> onIdle;
    ServiceLimits limits;
    std::shared_ptr<ReplyBudget> budget;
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

    // Serves the client, or refuses it with the reason when it is one too many or its
    // threads cannot be started; the service goes on either way.
    void serve(Fd client) {
        if (connections.size() >= limits.connections) {
            refuse(client, "the service serves at most " + std::to_string(limits.connections) + " connections");
            return;
        }
        std::string failure;
        try {
            auto c = std::make_shared<Connection>();
            c->object = factory();
            c->budget = budget;
            c->maxQueued = limits.queuedCalls;
            c->fd = std::move(client);
            if (c->start(failure)) {
                connections.push_back(std::move(c));
                return;
            }
            client = std::move(c->fd);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        refuse(client, "the service cannot serve another connection: " + failure);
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
                    serve(std::move(client));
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
                                 std::function<void()> onIdle, ServiceLimits limits)
    : state_(std::make_unique<State>()) {
    state_->listening = std::move(listening);
    state_->factory = std::move(factory);
    state_->idle = idle;
    state_->onIdle = std::move(onIdle);
    state_->limits = limits;
    state_->budget = std::make_shared<ReplyBudget>(limits.replyBytesInFlight);
    if (::pipe2(state_->wakePipe, O_CLOEXEC) != 0)
        throw XpcError("cannot make a pipe");
    try {
        state_->acceptThread = std::thread([s = state_.get()] { s->run(); });
    } catch (const std::system_error &e) {
        ::close(state_->wakePipe[0]);
        ::close(state_->wakePipe[1]);
        throw XpcError(std::string("cannot start the listener's thread: ") + e.what());
    }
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
