#pragma once

// A small URL-loading session over libcurl: GET transfers with verified TLS, redirects
// checked one by one, and HTTP Basic challenges handed to the caller. Every session owns
// one thread, which runs the transfers and is also the session's callback queue: the
// challenge handler, task completions and blocks given to performOnQueue run there, one at
// a time, in order.
//
// Rules that no caller can switch off: certificates are always verified, TLS is at least
// 1.2, only http and https are loaded (redirect targets too), at most 10 redirects are
// followed, an https page never redirects to http, a body over 16 MiB fails, a transfer
// fails after an idle spell of the request's timeout and in any case after five minutes.
// The proxy comes from the usual variables (http_proxy, https_proxy, all_proxy, no_proxy);
// a test configuration replaces it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Url {

// Error codes a failed transfer reports (negative, like the platform's URL error codes).
enum ErrorCode : int {
    ErrorUnknown = -1,
    ErrorCancelled = -999,
    ErrorBadURL = -1000,
    ErrorTimedOut = -1001,
    ErrorUnsupportedURL = -1002,
    ErrorCannotFindHost = -1003,
    ErrorCannotConnectToHost = -1004,
    ErrorNetworkConnectionLost = -1005,
    ErrorTooManyRedirects = -1007,
    ErrorBadServerResponse = -1011,
    ErrorUserCancelledAuthentication = -1012,
    ErrorDataLengthExceedsMaximum = -1103,
    ErrorSecureConnectionFailed = -1200,
    ErrorServerCertificateUntrusted = -1202,
    ErrorSessionInvalidated = -1210,
};

struct Error {
    int code = ErrorUnknown;
    std::string description;
};

struct Request {
    std::string url;
    // Extra header lines, sent only to the origin (scheme, host, port) of url; a redirect
    // to another origin drops them. A name that is not a token, or a value with a control
    // character other than the tab, fails the task unsent with ErrorBadURL.
    std::vector<std::pair<std::string, std::string>> headers;
    // The idle limit: a transfer that receives nothing for this long fails.
    std::chrono::milliseconds timeout{60000};
    // A larger body fails the transfer.
    std::size_t maxBody = std::size_t(16) << 20;
    // Certificate authorities (PEM) to trust instead of the system's; a test configuration's
    // file takes precedence.
    std::string caFile;
};

struct Response {
    long status = 0;
    std::string url; // the address that answered (after redirects)
    std::vector<std::pair<std::string, std::string>> headers;
};

// Who asks for credentials: a server (401) or a proxy (407) with a Basic challenge.
struct ProtectionSpace {
    std::string host;
    int port = 0;
    std::string protocol; // "http" or "https" (of the server or of the proxy address)
    std::string realm;
    bool hasRealm = false;
    bool isProxy = false;
    std::string authenticationMethod = "Basic";
};

enum class CredentialPersistence { None = 0, ForSession = 1, Permanent = 2 };

struct Credential {
    std::string user;
    std::string password;
    CredentialPersistence persistence = CredentialPersistence::None;
};

enum class ChallengeDisposition {
    UseCredential = 0,          // load again with the credential
    PerformDefaultHandling = 1, // deliver the 401/407 response as it is
    CancelChallenge = 2,        // fail the transfer
    RejectProtectionSpace = 3,  // fail the transfer
};

struct Challenge {
    ProtectionSpace protectionSpace;
    int previousFailureCount = 0; // challenges of this task already answered
    Response failureResponse;
};

// Answers one challenge. Callable from any thread; only the first call counts.
using ChallengeCompletion = std::function<void(ChallengeDisposition, std::optional<Credential>)>;

class DataTask;
using DataTaskPtr = std::shared_ptr<DataTask>;

// Outcome of a task: a response with its body, or an error (then no response, no body).
using CompletionHandler = std::function<void(const std::string &data, const Response *response, const Error *error)>;
using ChallengeHandler = std::function<void(DataTask &task, const Challenge &challenge, ChallengeCompletion)>;

// Settings a test installs in place of the environment; never read from the environment.
struct TestConfiguration {
    std::string caFile;                                  // trusted certificates (PEM); empty: the system's
    std::vector<std::string> connectTo;                  // "host:port:connect-host:connect-port" entries
    std::optional<std::string> proxy;                    // set: this proxy ("" = none) instead of the variables
    std::optional<std::chrono::milliseconds> idleLimit;  // replaces every request's timeout
    std::optional<std::chrono::milliseconds> totalLimit; // replaces the five-minute cap
};
// Installs (or, with nullopt, removes) the test configuration; read at each transfer start.
void setTestConfiguration(std::optional<TestConfiguration> configuration);

constexpr std::size_t kMaximumBodyBytes = std::size_t(16) << 20;
constexpr int kMaximumRedirects = 10;
constexpr std::chrono::minutes kTransferCap{5};

class Session;

class DataTask {
public:
    ~DataTask();
    DataTask(const DataTask &) = delete;
    DataTask &operator=(const DataTask &) = delete;
    // Starts the transfer (once).
    void resume();
    // Stops the transfer; the completion then runs with ErrorCancelled, unless it has run.
    void cancel();
    std::uint64_t identifier() const { return identifier_; }
    const Request &originalRequest() const { return request_; }

private:
    friend class Session;
    struct Impl;
    DataTask(std::weak_ptr<void> state, std::uint64_t identifier, Request request);
    std::weak_ptr<void> state_;
    std::uint64_t identifier_;
    Request request_;
};

class Session {
public:
    // The handler, when set, receives every Basic challenge on the session's thread; without
    // one every challenge gets the default handling.
    explicit Session(ChallengeHandler challengeHandler = {});
    // Cancels every transfer and joins the thread (see invalidateAndCancel).
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Makes a task (not started). The completion runs once, on the session's thread.
    DataTaskPtr dataTask(Request request, CompletionHandler completion);
    // Runs a block on the session's thread.
    void performOnQueue(std::function<void()> block);
    // Stops every transfer without running its completion and ends the thread; when this
    // returns, no handler or block of this session runs any more. Called from the
    // session's own thread, it stops the thread after the running block.
    void invalidateAndCancel();
    bool isSessionThread() const;

private:
    std::shared_ptr<void> state_;
};

// Initialises libcurl and its TLS library (done by the first session anyway). An object that
// lives until process exit and ends a session in its destructor calls this first, so that the
// TLS library's own clean-up at exit runs after that destructor.
void initialize();

// An origin: scheme, host (lower case) and port, the port filled in from the scheme.
struct Origin {
    std::string scheme, host;
    int port = 0;
    friend bool operator==(const Origin &, const Origin &) = default;
};
// Parses the origin of an absolute http(s) URL; nullopt for anything else.
std::optional<Origin> originOf(const std::string &url);

} // namespace Url
