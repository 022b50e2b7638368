#pragma once

// The client's end: a connection to the service of this user that starts the service
// when nothing listens. Calls may come from several threads; a load or resume waits for
// its reply, a cancel does not. When the service goes away, waiting calls end with
// kConnectionError and the next call connects (and starts the service) again; when it
// refuses the connection, they end so with the reason it gave. A call the service never
// took (its connection, on which no reply had come yet, ended with the call unsent or
// unread: a service that died as the call connected) is sent once more, to a service other
// than the one that dropped it, started anew when none listens. A reply body over maxBody
// ends its call with code 1 and a text that names the limit; the connection goes on.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "xpc/Wire.h"

namespace Vek::Xpc {

struct ServiceStart {
    std::string executable;             // absolute path of the service program
    std::vector<std::string> arguments; // passed to it when it is started
    std::chrono::milliseconds startTimeout{5000};
    std::size_t maxBody = kDefaultMaxBody; // the largest reply body accepted
};

class ServiceConnection {
public:
    // The code of a reply that never came: no service, or it went away.
    static constexpr std::int32_t kConnectionError = -1;

    explicit ServiceConnection(ServiceStart start);
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection &) = delete;
    ServiceConnection &operator=(const ServiceConnection &) = delete;

    Reply loadURL(const OptionalString &url, const OptionalString &bearer = std::nullopt,
                  const OptionalString &username = std::nullopt, const OptionalString &password = std::nullopt);
    Reply resumeWithCredentials(const OptionalString &username, const OptionalString &password,
                                const OptionalString &domain = std::nullopt, bool save = false);
    // False when there is no connection to send it on.
    bool cancelLoad();

    // The pid of the service at the other end, 0 when not connected.
    pid_t servicePid() const;
    // Connects now (starting the service if need be); false with a reason on failure.
    bool connect(std::string *failure = nullptr);
    void disconnect();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Vek::Xpc
