#pragma once

// The plug-in's HTTP client: GET requests queued and run one at a time. Requests may be
// submitted from any thread; each one is started on the main loop, and its hooks run on the
// client's callback thread (the URL session's own). Basic challenges of a server or a proxy
// are answered with the request's stored user name and password (once, and only for the
// request's own address) or through a credential prompt (net/CredentialPrompt.h).

#include <deque>
#include <memory>
#include <mutex>

#include "net/HttpRequest.h"

namespace Fx {
class NSWindow;
}

namespace Vek {

class CredentialPrompt;

class HttpSession {
public:
    virtual ~HttpSession();
    // The process's session.
    static HttpSession &global();
    // A session of its own (tests).
    static std::unique_ptr<HttpSession> create();

    // Spare slot: nothing calls it; a session answers 0 here until a host has a question for it.
    virtual int spare() { return 0; }
    // Queues the request; answers whether it was taken.
    virtual bool submit(std::shared_ptr<HttpRequest> request) { return false; }

    // The parent of a prompt the client makes, and a prompt a caller supplies instead; read
    // when a request starts. Set them on the main thread.
    Fx::NSWindow *promptParent = nullptr;
    CredentialPrompt *promptWindow = nullptr;

    std::deque<std::shared_ptr<HttpRequest>> queue;
    std::mutex mutex;
};

// Queues a GET of scheme://host[:port]path whose outcome goes to function(status, body,
// length, user). Null host or path are empty; a null or empty scheme is "https"; port 80 of
// http and ports below 1 leave the port out. Answers 0, or -1 when the session refused.
int startHttpRequest(Fx::NSWindow *parent, HttpRequestCallback::Function function, void *user, const char *host,
                     const char *path, int port, const char *scheme, CredentialPrompt *promptWindow,
                     const HttpCredentials *credentials, HttpSession &session = HttpSession::global());

// Waits off the main loop until the request has finished and been released; false at once on
// the main loop, and false when timeoutMs passes first.
bool waitForRequest(const std::weak_ptr<HttpRequest> &request, int timeoutMs);

} // namespace Vek
