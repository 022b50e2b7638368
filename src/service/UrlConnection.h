#pragma once

// One URL load as the service's loader sees it, over the URL session: started, cancelled,
// and stopped at an authentication challenge until it is answered or the timeout passes.
// Its events reach the delegate on the main loop, and none arrives once cancel() has run
// there.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "url/UrlSession.h"
#include "xpc/Wire.h"

namespace Vek::Service {

using Url::Origin;

// Whether the URL is one the service loads at all (http or https).
bool isLoadableUrl(const std::string &url);

struct ProtectionSpace {
    std::string realm;
    std::string host;
    Origin origin; // the server's, or the proxy's for a proxy
    bool proxy = false;
};

struct UrlRequest {
    std::string url;
    // Sent as "Authorization: Bearer <token>" to the load's own origin only; an empty
    // token is still sent.
    std::optional<std::string> bearer;
};

struct UrlSettings {
    std::chrono::milliseconds timeout{60000}; // without progress, and for an unanswered challenge
    std::size_t maxBody = Xpc::kDefaultMaxBody;
    std::string caFile; // certificate authorities to trust instead of the system's
};

class UrlConnection;

class UrlConnectionDelegate {
public:
    virtual ~UrlConnectionDelegate() = default;
    // The bytes are the delegate's to keep.
    virtual void connectionDidReceiveData(UrlConnection &connection, std::string bytes) = 0;
    virtual void connectionDidFinishLoading(UrlConnection &connection) = 0;
    virtual void connectionDidFailWithError(UrlConnection &connection, const std::string &reason) = 0;
    virtual void connectionDidReceiveChallenge(UrlConnection &connection, const ProtectionSpace &space) = 0;
    // The challenge was not answered in time; the load is over.
    virtual void connectionDidCancelChallenge(UrlConnection &connection) = 0;
};

class UrlConnection {
public:
    virtual ~UrlConnection() = default;
    virtual void start() = 0;
    // Stops the load; no event follows. Main loop only.
    virtual void cancel() = 0;
    // Answers the waiting challenge: the request is made again with these credentials,
    // which go to the challenging origin (or proxy) only.
    virtual void useCredential(const std::string &user, const std::string &password) = 0;
};

// The form over the URL session; the delegate is held weakly.
std::shared_ptr<UrlConnection> makeUrlConnection(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                                 const UrlSettings &settings);

} // namespace Vek::Service
