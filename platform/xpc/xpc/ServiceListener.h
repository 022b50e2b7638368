#pragma once

// The service's end of the socket: accepts connections from this user's processes only,
// gives each its own protocol object, a reader and a call thread. Loads and resumes of a
// connection run one at a time in arrival order; a cancel acts as soon as it is read. A
// malformed frame closes its connection before anything in it runs.

#include <chrono>
#include <functional>
#include <memory>

#include "xpc/QuellixServiceProtocol.h"
#include "xpc/Socket.h"

namespace Vek::Xpc {

class ServiceListener {
public:
    using Factory = std::function<std::shared_ptr<QuellixServiceProtocol>()>;

    // onIdle runs on the accept thread once no connection has been open for idle; the
    // listener then accepts no more.
    ServiceListener(Fd listening, Factory factory, std::chrono::milliseconds idle, std::function<void()> onIdle);
    // Closes every connection and waits for its threads.
    ~ServiceListener();
    ServiceListener(const ServiceListener &) = delete;
    ServiceListener &operator=(const ServiceListener &) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Vek::Xpc
