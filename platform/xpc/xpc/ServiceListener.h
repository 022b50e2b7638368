#pragma once

// The service's end of the socket: accepts connections from this user's processes only,
// gives each its own protocol object, a reader and a call thread. Loads and resumes of a
// connection run one at a time in arrival order; a cancel acts as soon as it is read. A
// malformed frame closes its connection before anything in it runs.
//
// What a service holds is bounded, and every refusal names its limit: a connection over the
// limit, or one whose threads cannot be started, gets a notice (a reply with call id 0) and
// is closed; a call over a connection's queue, or a reply body that would take the bodies
// being written over their limit, is answered with code 1 and the limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "xpc/QuellixServiceProtocol.h"
#include "xpc/Socket.h"

namespace Vek::Xpc {

struct ServiceLimits {
    // Connections served at once (each has two threads, and a third and fourth while it loads).
    std::size_t connections = 32;
    // Calls of one connection waiting behind the one that runs.
    std::size_t queuedCalls = 16;
    // Bytes of reply bodies being written to clients, all connections together. A body of at
    // most kAlwaysSentBody, or one with nothing else in flight, is always sent.
    std::size_t replyBytesInFlight = 128 * 1024 * 1024;
    static constexpr std::size_t kAlwaysSentBody = 64 * 1024;
};

class ServiceListener {
public:
    using Factory = std::function<std::shared_ptr<QuellixServiceProtocol>()>;

    // onIdle runs on the accept thread once no connection has been open for idle; the
    // listener then accepts no more.
    ServiceListener(Fd listening, Factory factory, std::chrono::milliseconds idle, std::function<void()> onIdle,
                    ServiceLimits limits = {});
    // Closes every connection and waits for its threads. A call still waiting on the main
    // loop is ended by a cancel, so this need not run while the main loop runs.
    ~ServiceListener();
    ServiceListener(const ServiceListener &) = delete;
    ServiceListener &operator=(const ServiceListener &) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Vek::Xpc
