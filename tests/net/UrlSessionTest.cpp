/*
 * Sends requests through Url::Session to the servers of one NetFixture and checks the result, and
 * the servers' request log where the result alone does not show what went out. A test sets the
 * process-wide test configuration (CA file, address mapping, proxy, time limits), then calls
 * load(), which waits on a future and turns the asynchronous completion into an Outcome. The
 * fixture and its log live for the whole suite, so the log checks look for a path of their own or
 * for a difference in counts. The cancellation tests skip load() and create their tasks directly.
 */
#include "url/UrlSession.h"

#include "support/NetFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Vek::Test::NetFixture;

// The defaults describe a load that never completed. A status of -1 with finished set means that
// the completion came without a response, and error 0 means it came without an error.
struct Outcome {
    bool finished = false;
    long status = -1;
    std::string data;
    int error = 0;
    std::string description;
    std::string url;
};

class UrlSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture_ = new NetFixture(); }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    void SetUp() override { configure(); }
    void TearDown() override { Url::setTestConfiguration(std::nullopt); }

    // Replaces the whole configuration, so what an earlier call set does not carry over. The
    // default proxy is an empty string, not an unset value, and with it the tests reach the
    // servers directly.
    static void configure(std::optional<std::string> proxy = std::string(), bool withCa = true,
                          std::vector<std::string> extraConnectTo = {}) {
        Url::TestConfiguration configuration;
        if (withCa)
            configuration.caFile = fixture_->caFile();
        configuration.connectTo = {fixture_->connectTo()};
        for (auto &entry : extraConnectTo)
            configuration.connectTo.push_back(entry);
        configuration.proxy = proxy;
        configuration.idleLimit = 2s;
        // Shorter than the 120 s that load() waits, so a stuck request should end with the
        // session's own error first; the 2 s idle limit keeps the /slow case short.
        configuration.totalLimit = 60s;
        Url::setTestConfiguration(configuration);
    }

    static Outcome load(Url::Session &session, Url::Request request) {
        // The promise accepts one value; a second completion would make set_value() throw. Thus
        // load() also relies on a task completing once.
        std::promise<Outcome> promise;
        auto future = promise.get_future();
        auto task =
            session.dataTask(std::move(request), [&promise](const std::string &data, const Url::Response *response,
                                                            const Url::Error *error) {
                Outcome outcome;
                outcome.finished = true;
                if (response) {
                    outcome.status = response->status;
                    outcome.url = response->url;
                }
                outcome.data = data;
                outcome.error = error ? error->code : 0;
                outcome.description = error ? error->description : "";
                promise.set_value(outcome);
            });
        task->resume();
        if (future.wait_for(120s) != std::future_status::ready)
            return Outcome{};
        return future.get();
    }
    static Outcome load(Url::Session &session, const std::string &url) { return load(session, Url::Request{url}); }

    static inline NetFixture *fixture_ = nullptr;
};

// Without a port the address means 443, and the connectTo entry leads that to the port the fixture
// listens on.
std::string https(const std::string &path) {
    return std::string("https://") + NetFixture::kHost + path;
}

TEST_F(UrlSessionTest, DeliversEveryStatusAndFailsOnlyOnTransportErrors) {
    Url::Session session;
    struct Case {
        std::string url;
        long status;
        // A row with status -1 also expects empty data: when a transfer is cut off, as for /big,
        // the part already received is not handed over.
        std::string data;
        int error;
    } cases[] = {
        {fixture_->httpUrl("/ok"), 200, "hello", 0},
        {fixture_->httpUrl("/empty"), 200, "", 0},
        {fixture_->httpUrl("/missing.html"), 404, "not found", 0},
        {fixture_->httpUrl("/status?code=500"), 500, "status 500", 0},
        {https("/ok"), 200, "hello", 0},
        {fixture_->httpUrl("/drop"), -1, "", Url::ErrorNetworkConnectionLost},
        {fixture_->httpUrl("/big"), -1, "", Url::ErrorDataLengthExceedsMaximum},
        {fixture_->httpUrl("/slow"), -1, "", Url::ErrorTimedOut},
        {"http://127.0.0.1:1/ok", -1, "", Url::ErrorCannotConnectToHost},
        {"ftp://127.0.0.1/ok", -1, "", Url::ErrorUnsupportedURL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const Outcome outcome = load(session, c.url);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.data, c.data);
        EXPECT_EQ(outcome.error, c.error);
    }
    // A body of exactly the limit is still delivered.
    const Outcome limit = load(session, fixture_->httpUrl("/big?bytes=" + std::to_string(Url::kMaximumBodyBytes)));
    EXPECT_EQ(limit.status, 200);
    EXPECT_EQ(limit.data.size(), Url::kMaximumBodyBytes);
}

TEST_F(UrlSessionTest, VerifiesCertificatesAlways) {
    // One session is kept through the changes of configuration below, so the test also expects a
    // load to use the settings in force when it starts.
    Url::Session session;
    // A certificate for another name than the one asked for.
    Url::TestConfiguration wrongName;
    wrongName.caFile = fixture_->caFile();
    // The entry reads host:port:target host:target port. The request still asks for kHost, but the
    // connection goes to the server whose certificate names wrong.example.
    wrongName.connectTo = {std::string(NetFixture::kHost) +
                           ":443:127.0.0.1:" + std::to_string(fixture_->wrongHttpsPort())};
    wrongName.proxy = std::string();
    Url::setTestConfiguration(wrongName);
    EXPECT_EQ(load(session, https("/ok")).error, Url::ErrorServerCertificateUntrusted);
    // The CA and the name are good: that server is trusted under its own name.
    configure(std::string(), true, {"wrong.example:443:127.0.0.1:" + std::to_string(fixture_->wrongHttpsPort())});
    // The same server and CA as in the first check, so the failure there can only come from the
    // name.
    EXPECT_EQ(load(session, "https://wrong.example/ok").status, 200);
    // Without the test CA the server is not trusted.
    configure(std::string(), false);
    EXPECT_EQ(load(session, https("/ok")).error, Url::ErrorServerCertificateUntrusted);
    configure();
    EXPECT_EQ(load(session, https("/ok")).status, 200);
}

TEST_F(UrlSessionTest, FollowsOnlySafeRedirects) {
    Url::Session session;
    const Outcome followed = load(session, fixture_->httpUrl("/redirect?to=/ok"));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.url, fixture_->httpUrl("/ok"));

    // The refused targets are a step from https down to http and a file address; the loop uses up
    // the redirect limit. The redirect's own status is not delivered, hence -1 below.
    struct Case {
        std::string url;
        int error;
    } refused[] = {
        {https("/redirect?to=" + fixture_->httpUrl("/ok")), Url::ErrorUnsupportedURL},
        {fixture_->httpUrl("/redirect?to=file:///etc/passwd"), Url::ErrorUnsupportedURL},
        {fixture_->httpUrl("/loop"), Url::ErrorTooManyRedirects},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.url);
        const Outcome outcome = load(session, c.url);
        EXPECT_EQ(outcome.status, -1);
        EXPECT_EQ(outcome.error, c.error);
    }
    // The first request counts too, then one for each redirect followed; the one past the limit is
    // not sent. The quotes in the search text keep longer paths from matching.
    EXPECT_EQ(fixture_->countRequests("\"/loop\""), Url::kMaximumRedirects + 1);
}

TEST_F(UrlSessionTest, HeadersAndCredentialsStayWithTheirOrigin) {
    const std::string localhostTo =
        "localhost:" + std::to_string(fixture_->httpPort()) + ":127.0.0.1:" + std::to_string(fixture_->httpPort());
    configure(std::string(), true, {localhostTo});
    // The same server under another host name, which makes it another origin. The query marks
    // these requests in the log.
    const std::string elsewhere = "http://localhost:" + std::to_string(fixture_->httpPort()) + "/echo?elsewhere";
    // A bearer token goes to the origin asked for, and not along a redirect to another host.
    {
        Url::Session session;
        Url::Request request{fixture_->httpUrl("/redirect?to=" + elsewhere)};
        request.headers = {{"Authorization", "Bearer token-123"}};
        const Outcome outcome = load(session, request);
        EXPECT_EQ(outcome.status, 200);
        // /echo returns the headers it received, so a token passed along would appear in the data.
        EXPECT_EQ(outcome.data.find("token-123"), std::string::npos);
        request.url = fixture_->httpUrl("/echo?same");
        // The counterpart: without the redirect the same request must carry its token, so the
        // check above cannot pass because headers are lost altogether.
        EXPECT_NE(load(session, request).data.find("Bearer token-123"), std::string::npos);
    }
    // A Basic credential given for one origin is not sent to another one.
    {
        Url::Session session([](Url::DataTask &, const Url::Challenge &, Url::ChallengeCompletion answer) {
            answer(Url::ChallengeDisposition::UseCredential,
                   Url::Credential{NetFixture::kUser, NetFixture::kPassword, Url::CredentialPersistence::ForSession});
        });
        // Challenged and answered on the first origin, then redirected to another host.
        const Outcome outcome = load(session, fixture_->httpUrl("/basic?then=" + elsewhere));
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.data.find("Basic "), std::string::npos);
    }
    int leaked = 0, reached = 0;
    for (const auto &line : fixture_->requestLog())
        if (line.find("\"path\": \"/echo?elsewhere\"") != std::string::npos) {
            ++reached;
            // Counts an arrival whose authorization field is not empty. The two expected arrivals,
            // one from each block above, keep a leak count of 0 from passing when nothing arrived.
            leaked += line.find("\"authorization\": \"\"") == std::string::npos;
        }
    EXPECT_EQ(reached, 2);
    EXPECT_EQ(leaked, 0);
}

// A header line break would let the rest of a token go out as headers of its own: a request
// whose extra headers hold one, or any other control character, is refused before it is sent.
TEST_F(UrlSessionTest, RefusesHeadersWithControlCharacters) {
    Url::Session session;
    const std::string bearer = "Bearer abc\r\nX-Injected: yes";
    struct Case {
        const char *name;
        std::pair<std::string, std::string> header;
        std::string description; // empty: sent
    } cases[] = {
        {"CR LF in a token",
         {"Authorization", bearer},
         "The value of the request header \"Authorization\" holds a control character"},
        {"a lone LF",
         {"Authorization", "Bearer abc\nX-Injected: yes"},
         "The value of the request header \"Authorization\" holds a control character"},
        {"a NUL",
         {"Authorization", std::string("Bearer abc\0X", 12)},
         "The value of the request header \"Authorization\" holds a control character"},
        {"DEL", {"X-Note", "a\x7f"}, "The value of the request header \"X-Note\" holds a control character"},
        {"a line break in the name",
         {"X-Note\r\nX-Injected", "yes"},
         "A request header name holds a character that is not allowed in a header name"},
        {"a colon in the name",
         {"X-Injected: yes", "no"},
         "A request header name holds a character that is not allowed in a header name"},
        {"an empty name", {"", "yes"}, "A request header name holds a character that is not allowed in a header name"},
        {"a tab in the value", {"X-Note", "a\tb"}, ""},
        {"UTF-8 in the value", {"X-Note", "caf\xc3\xa9"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The row index from the pointer difference gives each row its own path, such as
        // /echo?case=0, so the log can show whether this very request arrived.
        const std::string path = std::string("/echo?case=") + std::to_string(&c - cases);
        Url::Request request{fixture_->httpUrl(path)};
        request.headers = {{"Accept", "text/html"}, c.header};
        const Outcome outcome = load(session, request);
        ASSERT_TRUE(outcome.finished);
        if (c.description.empty()) {
            EXPECT_EQ(outcome.status, 200);
            EXPECT_NE(outcome.data.find("\"x-note\""), std::string::npos) << outcome.data;
            continue;
        }
        EXPECT_EQ(outcome.error, Url::ErrorBadURL);
        EXPECT_EQ(outcome.description, c.description);
        EXPECT_EQ(outcome.data.find("x-injected"), std::string::npos) << outcome.data;
        EXPECT_EQ(fixture_->countRequests("\"" + path + "\""), 0);
    }
}

TEST_F(UrlSessionTest, HandsBasicChallengesToTheHandler) {
    struct Seen {
        std::mutex mutex;
        std::vector<Url::ProtectionSpace> spaces;
    } seen;
    // The handler is fixed when the session is made, so the rows choose its behaviour through
    // this.
    std::atomic<int> mode{0};
    Url::Session session([&](Url::DataTask &, const Url::Challenge &challenge, Url::ChallengeCompletion answer) {
        {
            std::lock_guard lock(seen.mutex);
            seen.spaces.push_back(challenge.protectionSpace);
        }
        const Url::Credential right{NetFixture::kUser, NetFixture::kPassword};
        const Url::Credential proxy{NetFixture::kProxyUser, NetFixture::kProxyPassword};
        switch (mode.load()) {
        case 0: // answer once; a second call of the same answer is ignored
            answer(Url::ChallengeDisposition::UseCredential, challenge.protectionSpace.isProxy ? proxy : right);
            // If this call counted, the load would end with a cancelled authentication and the
            // rows expecting 200 would fail.
            answer(Url::ChallengeDisposition::RejectProtectionSpace, std::nullopt);
            break;
        case 1:
            answer(Url::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
            break;
        case 2:
            answer(Url::ChallengeDisposition::RejectProtectionSpace, std::nullopt);
            break;
        }
    });
    struct Case {
        int mode;
        std::string url;
        std::optional<std::string> proxy;
        // Default handling hands over a server's 401 as an ordinary response without an error,
        // while rejecting gives an error and no response. For https through a proxy the tunnel has
        // to open first, so an unanswered proxy challenge is an error there even with default
        // handling.
        long status;
        int error;
        // How often the handler is asked: 0 for Digest, which it never sees, and 2 where the proxy
        // and then the server ask. The rows share a session, and a proxy answered in one row asks
        // again in the next, so these credentials are not kept.
        int challenges;
    } cases[] = {
        {0, fixture_->httpUrl("/basic"), std::string(), 200, 0, 1},
        {1, fixture_->httpUrl("/basic"), std::string(), 401, 0, 1},
        {2, fixture_->httpUrl("/basic"), std::string(), -1, Url::ErrorUserCancelledAuthentication, 1},
        {0, fixture_->httpUrl("/digest"), std::string(), 401, 0, 0},
        {0, "http://www.korvane.example/basic", fixture_->proxyUrl(true), 200, 0, 2},
        {0, https("/basic"), fixture_->proxyUrl(true), 200, 0, 2},
        {1, https("/ok"), fixture_->proxyUrl(true), -1, Url::ErrorUserCancelledAuthentication, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url + " via " + c.proxy.value_or("") + " mode " + std::to_string(c.mode));
        configure(c.proxy);
        mode = c.mode;
        seen.spaces.clear();
        const Outcome outcome = load(session, c.url);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(int(seen.spaces.size()), c.challenges);
    }
    // The protection spaces: a server's with its realm, a proxy's with the proxy's address.
    configure(fixture_->proxyUrl(true));
    mode = 0;
    seen.spaces.clear();
    ASSERT_EQ(load(session, "http://www.korvane.example/basic").status, 200);
    ASSERT_EQ(seen.spaces.size(), 2u);
    EXPECT_TRUE(seen.spaces[0].isProxy);
    EXPECT_EQ(seen.spaces[0].host, "127.0.0.1");
    EXPECT_EQ(seen.spaces[0].port, fixture_->authProxyPort());
    EXPECT_EQ(seen.spaces[0].realm, NetFixture::kProxyRealm);
    EXPECT_FALSE(seen.spaces[1].isProxy);
    EXPECT_EQ(seen.spaces[1].host, NetFixture::kHost);
    EXPECT_EQ(seen.spaces[1].port, 80);
    EXPECT_EQ(seen.spaces[1].realm, NetFixture::kRealm);
    EXPECT_TRUE(seen.spaces[1].hasRealm);

    configure();
    mode = 1;
    seen.spaces.clear();
    EXPECT_EQ(load(session, fixture_->httpUrl("/basic?realm=none")).status, 401);
    ASSERT_EQ(seen.spaces.size(), 1u);
    // hasRealm tells a missing realm from an empty one, which the empty realm string alone could
    // not.
    EXPECT_FALSE(seen.spaces[0].hasRealm);
    EXPECT_EQ(seen.spaces[0].realm, "");
}

TEST_F(UrlSessionTest, InvalidatingStopsEverythingAtOnce) {
    // During a slow transfer and while a challenge waits for an answer: the session ends
    // without waiting for the server, and nothing of it runs afterwards.
    for (const char *path : {"/slow", "/basic"}) {
        SCOPED_TRACE(path);
        configure();
        Url::TestConfiguration slow;
        slow.proxy = std::string();
        // Long enough that an idle timeout cannot be what ends the transfer.
        slow.idleLimit = 60s;
        Url::setTestConfiguration(slow);
        std::atomic<int> calls{0};
        std::promise<void> reached;
        Url::ChallengeCompletion kept;
        {
            Url::Session session([&](Url::DataTask &, const Url::Challenge &, Url::ChallengeCompletion answer) {
                kept = answer;
                reached.set_value();
            });
            auto task =
                session.dataTask(Url::Request{fixture_->httpUrl(path)},
                                 [&](const std::string &, const Url::Response *, const Url::Error *) { ++calls; });
            task->resume();
            // The challenge itself signals that /basic is waiting. /slow asks for nothing, so a
            // short sleep gives its transfer time to start.
            if (std::string(path) == "/basic")
                reached.get_future().wait();
            else
                std::this_thread::sleep_for(200ms);
            session.invalidateAndCancel();
            // Work queued after invalidation must not run either, and it shares the counter with
            // the completion.
            session.performOnQueue([&] { ++calls; });
        }
        // Empty for /slow, where no challenge came. For /basic this is a late answer, which must
        // have no effect.
        if (kept)
            kept(Url::ChallengeDisposition::UseCredential, Url::Credential{"a", "b"});
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST_F(UrlSessionTest, CancelledTaskCompletesOnceWithCancelled) {
    Url::TestConfiguration slow;
    slow.proxy = std::string();
    Url::setTestConfiguration(slow);
    Url::Session session;
    std::promise<int> done;
    std::atomic<int> calls{0};
    auto task = session.dataTask(Url::Request{fixture_->httpUrl("/slow")},
                                 [&](const std::string &, const Url::Response *, const Url::Error *error) {
                                     // Only the first completion sets the promise; a second one
                                     // would be counted and fail the check below instead of
                                     // throwing.
                                     if (calls++ == 0)
                                         done.set_value(error ? error->code : 0);
                                 });
    task->resume();
    task->cancel();
    task->cancel();
    EXPECT_EQ(done.get_future().get(), Url::ErrorCancelled);
    session.performOnQueue([] {});
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(UrlSessionTest, OpenProxyCarriesBothSchemes) {
    configure(fixture_->proxyUrl(false));
    Url::Session session;
    const int before = fixture_->countRequests("\"server\": \"proxy\"");
    EXPECT_EQ(load(session, "http://www.korvane.example/ok").status, 200);
    EXPECT_EQ(load(session, https("/ok")).status, 200);
    EXPECT_EQ(fixture_->countRequests("\"server\": \"proxy\"") - before, 2);
}

TEST_F(UrlSessionTest, TakesTheProxyFromTheUsualVariables) {
    // The explicit configuration from SetUp has to go, so that the session falls back to the
    // environment. The no_proxy variables are cleared because they often list local addresses,
    // which would bypass the proxy.
    Url::setTestConfiguration(std::nullopt);
    ::setenv("http_proxy", fixture_->proxyUrl(false).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    Url::Session session;
    const std::string url = fixture_->httpUrl("/ok?through-proxy");
    const Outcome outcome = load(session, url);
    ::unsetenv("http_proxy");
    EXPECT_EQ(outcome.status, 200);
    // A request to a proxy carries the full address in place of the path, so the log entry is
    // searched for by the whole URL.
    EXPECT_EQ(fixture_->countRequests("\"server\": \"proxy\", \"method\": \"GET\", \"path\": \"" + url + "\""), 1);
}

TEST(UrlOrigin, ParsesOnlyHttpAddresses) {
    struct Case {
        const char *url;
        std::optional<Url::Origin> origin;
    } cases[] = {
        {"http://Example.COM/x", Url::Origin{"http", "example.com", 80}},
        {"https://example.com:8443/", Url::Origin{"https", "example.com", 8443}},
        {"HTTPS://example.com", Url::Origin{"https", "example.com", 443}},
        {"file:///etc/passwd", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Url::originOf(c.url), c.origin);
    }
}

} // namespace
