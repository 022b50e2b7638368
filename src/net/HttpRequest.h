#pragma once

// One HTTP GET request and its response, as the plug-in's HTTP client (net/HttpSession.h)
// runs it. The outcome arrives through the virtual hooks, on the client's callback thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vek {

struct HttpRequestInfo {
    std::string host;
    std::string path;       // put right after the host (and port): starts with "/"
    std::string scheme;     // empty: "https"
    std::int32_t port = -1; // below 1: the URL carries no port
};

// Credentials a caller hands to startHttpRequest; each may be null.
struct HttpCredentials {
    const char *bearer = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
};

class HttpRequest {
public:
    // The in-flight part; deleting it cancels the transfer.
    class Implementation {
    public:
        virtual ~Implementation();
    };

    explicit HttpRequest(const HttpRequestInfo &info);
    virtual ~HttpRequest();
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    // A transport failure: status -1, no body.
    virtual void onError();
    // A response of any status; the request now owns data (from malloc; null when empty).
    virtual void onResponse(int status, void *data, std::size_t length);
    virtual void onFailed();
    virtual void completed();

    std::string host, path, scheme;
    std::int32_t port = -1;
    void *data = nullptr;
    std::size_t length = 0;
    std::int32_t status = -1;
    std::string bearer;
    std::string user, password;
    std::unique_ptr<Implementation> task;
    std::atomic<bool> done{false};
};

// A request that hands its outcome to a plain function: (status, body, length, user). The
// body passes to the function, which releases it with free; after a failure the function
// gets -1, null and 0.
class HttpRequestCallback : public HttpRequest {
public:
    using Function = void (*)(int status, void *data, std::size_t length, void *user);
    HttpRequestCallback(const HttpRequestInfo &info, Function function, void *user)
        : HttpRequest(info), function_(function), user_(user) {}
    void completed() override;

private:
    Function function_;
    void *user_;
};

} // namespace Vek
