/*
 * Drives HTTP sessions against a local test server and checks what the callback receives, which
 * credentials are sent and when a dialog appears. One server is shared by the whole suite, while
 * each test gets its own dialog backend, configuration and session. A test queues dialog steps,
 * starts a request and runs the main loop until onResult marks its Result finished; request counts
 * from the server then show what was really sent. Results live on the test's stack, so a request
 * must finish, or its session be destroyed, before its Result goes out of scope.
 */
#include "net/HttpSession.h"

#include "fxplug/Dialogs.h"
#include "net/CredentialPrompt.h"
#include "support/NetFixture.h"
#include "support/TerminalUser.h"
#include "url/UrlSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Vek::Test::NetFixture;

// Only finished is atomic: the callback writes the plain fields first and the test reads them once
// finished is true.
struct Result {
    std::atomic<bool> finished{false};
    int status = 0;
    std::string body;
    bool nullBody = false;
    // Starts at a length that no test expects, so even an empty response has to set it to 0.
    std::size_t length = 99;
    std::function<void()> onDone; // runs on the callback thread before finished is set
};

// Runs the main loop until done answers true, looking again every few milliseconds.
void runLoopUntil(const std::function<bool()> &done) {
    std::atomic<bool> stop{false};
    // The condition may depend on something that does not wake the main loop, such as the server's
    // request count, so this thread keeps waking it.
    std::thread waker([&] {
        while (!stop) {
            std::this_thread::sleep_for(10ms);
            Fx::MainLoop::main().wake();
        }
    });
    Fx::MainLoop::main().runModal(done);
    // Must come before the join, since the waker loops until it sees stop. The join in turn keeps
    // the captured local alive for as long as the thread uses it.
    stop = true;
    waker.join();
}

// Takes ownership of data: the bytes are copied into the Result and the buffer is released with
// free.
void onResult(int status, void *data, std::size_t length, void *user) {
    auto *result = static_cast<Result *>(user);
    result->status = status;
    result->nullBody = data == nullptr;
    result->length = length;
    // A null body becomes an empty string whatever length says; nullBody and length keep what was
    // really passed.
    result->body.assign(static_cast<const char *>(data ? data : ""), data ? length : 0);
    std::free(data);
    if (result->onDone)
        result->onDone();
    // Has to be the last write. Once it is visible, the waiting test may read the other fields or
    // let the Result go out of scope.
    result->finished = true;
}

class HttpSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture_ = new NetFixture(); }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    // The backend and the configuration are process-wide settings, put in place before the session
    // is created.
    void SetUp() override {
        backend_ = std::make_shared<Fx::ScriptedDialogBackend>();
        Fx::setDialogBackend(backend_);
        configure();
        session_ = Vek::HttpSession::create();
    }
    // The session goes first, then the loop runs what is still queued while the scripted backend
    // is in place. Clearing both settings last keeps them from leaking into the next test.
    void TearDown() override {
        session_.reset();
        Fx::MainLoop::main().runUntilIdle();
        Fx::setDialogBackend(nullptr);
        Url::setTestConfiguration(std::nullopt);
    }

    // An empty connectTo selects the fixture's own mapping; a non-empty one replaces it, so a test
    // that needs both must list both. Tests also call this with a session already created and
    // expect its next requests to follow the new values.
    static void configure(std::vector<std::string> connectTo = {}, std::string proxy = "",
                          std::chrono::milliseconds idle = 2s) {
        Url::TestConfiguration configuration;
        configuration.caFile = fixture_->caFile();
        configuration.connectTo = connectTo.empty() ? std::vector<std::string>{fixture_->connectTo()} : connectTo;
        configuration.proxy = proxy;
        configuration.idleLimit = idle;
        configuration.totalLimit = 60s;
        Url::setTestConfiguration(configuration);
    }

    // A zero return means only that the request was accepted. Failures such as a refused
    // connection arrive later through onResult, with status -1.
    void start(Result &result, const char *host, const char *path, int port, const char *scheme,
               const Vek::HttpCredentials *credentials = nullptr, Vek::CredentialPrompt *prompt = nullptr) {
        ASSERT_EQ(
            Vek::startHttpRequest(nullptr, onResult, &result, host, path, port, scheme, prompt, credentials, *session_),
            0);
    }
    static void wait(Result &result) {
        Fx::MainLoop::main().runModal([&] { return result.finished.load(); });
    }
    void get(Result &result, const char *host, const char *path, int port, const char *scheme,
             const Vek::HttpCredentials *credentials = nullptr, Vek::CredentialPrompt *prompt = nullptr) {
        start(result, host, path, port, scheme, credentials, prompt);
        wait(result);
    }
    void getLocal(Result &result, const std::string &path, const Vek::HttpCredentials *credentials = nullptr) {
        get(result, "127.0.0.1", path.c_str(), fixture_->httpPort(), "http", credentials);
    }
    // Keeps the dialogs whose title starts with "Connect to "; rfind at position 0 serves as a
    // prefix test. The list covers everything the current backend has shown, so it grows until the
    // backend is replaced.
    std::vector<Fx::ScriptedDialogBackend::Shown> prompts() const {
        std::vector<Fx::ScriptedDialogBackend::Shown> out;
        for (auto &shown : backend_->shown())
            if (shown.title.rfind("Connect to ", 0) == 0)
                out.push_back(shown);
        return out;
    }

    static inline NetFixture *fixture_ = nullptr;
    std::shared_ptr<Fx::ScriptedDialogBackend> backend_;
    std::unique_ptr<Vek::HttpSession> session_;
};

// An HTTP error is still a response: the 404 delivers its body and logs nothing. A failed transfer
// gives -1, a null body, length 0 and one error line. An empty 200 also has a null body, so only
// the status tells it from a failure.
TEST_F(HttpSessionTest, DeliversResponsesAndFailures) {
    struct Case {
        std::string path;
        int port;
        int status;
        std::string body;
        bool nullBody;
        int errorLines;
    } cases[] = {
        {"/missing.html", fixture_->httpPort(), 404, "not found", false, 0},
        {"/empty", fixture_->httpPort(), 200, "", true, 0},
        {"/ok", 1, -1, "", true, 1},
        {"/drop", fixture_->httpPort(), -1, "", true, 1},
        {"/big", fixture_->httpPort(), -1, "", true, 1},
        {"/slow", fixture_->httpPort(), -1, "", true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Fx::LogCapture log;
        Result result;
        get(result, "127.0.0.1", c.path.c_str(), c.port, "http");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body);
        EXPECT_EQ(result.nullBody, c.nullBody);
        EXPECT_EQ(result.length, c.body.size());
        const auto lines = log.lines();
        EXPECT_EQ(int(lines.size()), c.errorLines);
        for (const auto &line : lines)
            EXPECT_EQ(line.rfind("ERROR: ", 0), 0u) << line;
    }
}

// A missing or empty scheme means https, and a port of 0 or below means the scheme's default. The
// Host header carries the port only when it is not that default: http with 80 sends the bare host,
// while https with 80 sends host:80.
TEST_F(HttpSessionTest, BuildsTheAddressFromSchemeHostAndPort) {
    const std::string host = NetFixture::kHost;
    struct Case {
        const char *scheme;
        int port;
        int connectPort; // the port the address must carry (80/443 when it carries none)
        bool tls;
        std::string hostHeader;
    } cases[] = {
        {"http", 80, 80, false, host},         {"http", -1, 80, false, host},
        {"http", 0, 80, false, host},          {"http", 8080, 8080, false, host + ":8080"},
        {nullptr, -1, 443, true, host},        {"", -1, 443, true, host},
        {"https", 80, 80, true, host + ":80"}, {"https", 8080, 8080, true, host + ":8080"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scheme ? c.scheme : "(null)") + " " + std::to_string(c.port));
        // Maps only the expected address to the local server. For a null scheme with port -1 that
        // is host:443, sent on to the HTTPS port, so a request built with another port would not
        // match the mapping.
        configure({host + ":" + std::to_string(c.connectPort) +
                   ":127.0.0.1:" + std::to_string(c.tls ? fixture_->httpsPort() : fixture_->httpPort())});
        Result result;
        get(result, NetFixture::kHost, "/echo", c.port, c.scheme);
        EXPECT_EQ(result.status, 200);
        EXPECT_NE(result.body.find("\"host\": \"" + c.hostHeader + "\""), std::string::npos) << result.body;
    }
}

TEST_F(HttpSessionTest, SendsABearerTokenOnlyToItsAddress) {
    // Maps a second host name to the same server and port, so a redirect to it changes the host
    // while /echo can still report the headers that arrived.
    const std::string localhost =
        "localhost:" + std::to_string(fixture_->httpPort()) + ":127.0.0.1:" + std::to_string(fixture_->httpPort());
    configure({fixture_->connectTo(), localhost});
    Vek::HttpCredentials bearer{"token-123", nullptr, nullptr};
    Result same;
    getLocal(same, "/echo", &bearer);
    EXPECT_NE(same.body.find("Bearer token-123"), std::string::npos);

    const std::string elsewhere = "http://localhost:" + std::to_string(fixture_->httpPort()) + "/echo";
    Result redirected;
    getLocal(redirected, "/redirect?to=" + elsewhere, &bearer);
    EXPECT_EQ(redirected.status, 200);
    EXPECT_EQ(redirected.body.find("authorization"), std::string::npos) << redirected.body;

    Vek::HttpCredentials pair{nullptr, NetFixture::kUser, NetFixture::kPassword};
    Result basic;
    // Here the stored pair first answers a challenge, and the redirect comes afterwards; the pair
    // must stay behind just as the token does.
    getLocal(basic, "/basic?then=" + elsewhere, &pair);
    EXPECT_EQ(basic.status, 200);
    EXPECT_EQ(basic.body.find("authorization"), std::string::npos) << basic.body;
    EXPECT_TRUE(prompts().empty());
}

TEST_F(HttpSessionTest, RunsOneRequestAtATime) {
    // The short idle limit makes /slow fail after about a second, which frees the session for the
    // second request.
    configure({}, "", 1s);
    Result slow, quick;
    int quickSeenBeforeSlowEnded = -1;
    // Runs before slow is marked finished and counts the /ok requests seen so far. A count equal
    // to before proves that quick had not been sent yet.
    slow.onDone = [&] { quickSeenBeforeSlowEnded = fixture_->countRequests("\"path\": \"/ok\""); };
    const int before = fixture_->countRequests("\"path\": \"/ok\"");
    start(slow, "127.0.0.1", "/slow", fixture_->httpPort(), "http");
    start(quick, "127.0.0.1", "/ok", fixture_->httpPort(), "http");
    // Waiting for quick alone is enough: if requests run in order, slow has finished by then.
    wait(quick);
    EXPECT_TRUE(slow.finished);
    EXPECT_EQ(slow.status, -1);
    EXPECT_EQ(quickSeenBeforeSlowEnded, before);
    EXPECT_EQ(quick.status, 200);
}

// A full pair is sent once, after the challenge, which makes two requests; a wrong pair ends with
// the 401 and is not retried. A token or a lone user name cannot answer, so the first 401 is
// final. Passing a credentials object also rules out a prompt, even when all its fields are null.
TEST_F(HttpSessionTest, AnswersServerChallengesWithTheStoredPairOnce) {
    struct Case {
        std::string path;
        Vek::HttpCredentials credentials;
        int status;
        int requests; // requests the server saw
    } cases[] = {
        {"/basic?stored", {nullptr, NetFixture::kUser, NetFixture::kPassword}, 200, 2},
        {"/basic?wrong", {nullptr, NetFixture::kUser, "wrong"}, 401, 2},
        {"/basic?bearer", {"token-123", nullptr, nullptr}, 401, 1},
        {"/basic?useronly", {nullptr, NetFixture::kUser, nullptr}, 401, 1},
        {"/digest?none", {nullptr, nullptr, nullptr}, 401, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Result result;
        getLocal(result, c.path, &c.credentials);
        EXPECT_EQ(result.status, c.status);
        // The query makes each path unique, so the count from the shared server covers this case
        // alone.
        EXPECT_EQ(fixture_->countRequests("\"path\": \"" + c.path + "\""), c.requests);
    }
    EXPECT_TRUE(prompts().empty());
}

// No credentials object is passed here, which is what lets a challenge open the dialog. Cancelling
// fails the request with -1 and does not deliver the 401.
TEST_F(HttpSessionTest, PromptsWhenTheRequestHasNoCredentials) {
    using Step = Fx::ScriptedDialogBackend::Step;
    const std::string title = "Connect to 127.0.0.1 as";
    struct Case {
        std::string path;
        std::vector<Step> steps;
        int status;
        std::string realmLabel, realm;
    } cases[] = {
        {"/basic?authorize",
         {{title, "Authorize", {NetFixture::kUser, NetFixture::kPassword}}},
         200,
         "Realm",
         NetFixture::kRealm},
        {"/basic?cancel", {{title, "Cancel", {}}}, -1, "Realm", NetFixture::kRealm},
        {"/basic?realm=none", {{title, "Cancel", {}}}, -1, "Domain", ""},
        // A wrong pair brings the prompt back for the next challenge.
        {"/basic?again",
         {{title, "Authorize", {"x", "y"}}, {title, "Authorize", {NetFixture::kUser, NetFixture::kPassword}}},
         200,
         "Realm",
         NetFixture::kRealm},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A new backend for each case keeps earlier dialogs out of prompts() and earlier steps out
        // of stepsLeft().
        backend_ = std::make_shared<Fx::ScriptedDialogBackend>();
        Fx::setDialogBackend(backend_);
        for (const auto &step : c.steps)
            backend_->enqueue(step);
        Result result;
        getLocal(result, c.path);
        EXPECT_EQ(result.status, c.status);
        const auto shown = prompts();
        ASSERT_EQ(shown.size(), c.steps.size());
        // The label depends on the realm: "Realm" when the server names one, "Domain" with an
        // empty text when it does not.
        const std::vector<std::string> texts{"Authorization", c.realmLabel, c.realm, "Name", "", "Password", ""};
        EXPECT_EQ(shown[0].texts, texts);
        EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Authorize", "Cancel"}));
        EXPECT_EQ(backend_->stepsLeft(), 0u);
    }
}

// In the terminal, a server's realm shows its control characters as escapes, the prompt
// still asks for the name, and the end of input cancels it.
TEST_F(HttpSessionTest, TheTerminalShowsTheRealmEscaped) {
    // The answer is Ctrl-D, which a terminal treats as the end of input when the line is empty.
    Vek::Test::TerminalUser user({{"Name: ", "\x04"}});
    ASSERT_TRUE(user.ok());
    Result result;
    getLocal(result, "/basic?realm=%1B%5B2J%1B%5D0%3Bpwned%07%1B%5B31mALERT%C2%9B0m%9B1m");
    EXPECT_EQ(result.status, -1);
    const std::string output = user.finish();
    EXPECT_EQ(user.answersLeft(), 0u) << output;
    EXPECT_EQ(Vek::Test::unprintable(output), "") << output;
    EXPECT_NE(output.find("== Connect to 127.0.0.1 as ==\r\nAuthorization\r\nRealm\r\n"
                          "\\x1B[2J\\x1B]0;pwned\\x07\\x1B[31mALERT\\u009B0m\\x9B1m\r\n"),
              std::string::npos)
        << output;
}

TEST_F(HttpSessionTest, APromptAnswersItsChallengeOnce) {
    // Supplied by the test so that its state can still be inspected after the request has ended.
    Vek::CredentialPrompt prompt(nullptr);
    backend_->enqueue({"Connect to 127.0.0.1 as", "Authorize", {NetFixture::kUser, NetFixture::kPassword}});
    Result result;
    get(result, "127.0.0.1", "/basic?once", fixture_->httpPort(), "http", nullptr, &prompt);
    EXPECT_EQ(result.status, 200);
    // The first press unbound the answer: a second one reaches nothing.
    EXPECT_FALSE(prompt.hasAnswer());
    prompt.press(Vek::CredentialPrompt::kAuthorize);
    // Lets anything the second press might have queued run before the count. Two requests are
    // expected: the challenged one and its answer.
    Fx::MainLoop::main().runUntilIdle();
    EXPECT_EQ(fixture_->countRequests("\"path\": \"/basic?once\""), 2);
    // The typed password does not stay in the window.
    EXPECT_EQ(prompt.password(), "");
}

TEST_F(HttpSessionTest, ProxyChallengesAlwaysPrompt) {
    configure({fixture_->connectTo()}, fixture_->proxyUrl(true));
    // This pair is for the server. The proxy's challenge must still open a dialog, and the pair
    // then answers /basic behind the proxy.
    Vek::HttpCredentials pair{nullptr, NetFixture::kUser, NetFixture::kPassword};
    for (const char *scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        // One step is queued for each scheme, so the https round has to prompt again.
        backend_->enqueue(
            {"Connect to proxy 127.0.0.1 as", "Authorize", {NetFixture::kProxyUser, NetFixture::kProxyPassword}});
        Result result;
        get(result, NetFixture::kHost, "/basic", -1, scheme, &pair);
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "welcome quellix");
    }
    const auto shown = prompts();
    ASSERT_GE(shown.size(), 2u);
    // Index 2 is the realm, after the heading and the realm label.
    EXPECT_EQ(shown[0].texts[2], NetFixture::kProxyRealm);
}

// Covers challenges, a dropped connection and a time-out, first with stored secrets and then with
// a typed one.
TEST_F(HttpSessionTest, NoSecretReachesTheLog) {
    Fx::LogCapture log;
    configure({}, "", 1s);
    Vek::HttpCredentials all{"token-123", NetFixture::kUser, NetFixture::kPassword};
    for (const char *path : {"/basic", "/drop", "/slow", "/basic?realm=none"}) {
        Result result;
        getLocal(result, path, &all);
    }
    // The typed pair is wrong, so the challenge returns and the second step cancels it, giving -1.
    backend_->enqueue({"Connect to 127.0.0.1 as", "Authorize", {"someone", "typed-secret"}});
    backend_->enqueue({"Connect to 127.0.0.1 as", "Cancel", {}});
    Result typed;
    getLocal(typed, "/basic?typed");
    EXPECT_EQ(typed.status, -1);
    const auto lines = log.lines();
    // Without this check an empty log would pass the search below without testing anything.
    EXPECT_FALSE(lines.empty());
    for (const auto &line : lines)
        for (const char *secret : {"token-123", NetFixture::kPassword, "typed-secret"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(HttpSessionTest, DestroyingTheSessionStopsItsRequests) {
    for (const char *path : {"/slow", "/basic?destroyed"}) {
        SCOPED_TRACE(path);
        // The long limit keeps /slow from timing out by itself, so only the session's destruction
        // can end it.
        configure({}, "", 60s);
        Result result;
        std::atomic<int> hooks{0};
        result.onDone = [&] { ++hooks; };
        start(result, "127.0.0.1", path, fixture_->httpPort(), "http");
        // Run the loop until the server has the request (and a prompt is up, for the challenge).
        const bool challenge = std::string(path) != "/slow";
        runLoopUntil([&] {
            return fixture_->countRequests(std::string("\"path\": \"") + path + "\"") > 0 &&
                   (!challenge || !prompts().empty());
        });
        // Destroys the session while the request is in progress or its prompt is open. From here
        // on the callback must not run, because it would write to a Result that is about to go out
        // of scope.
        session_.reset();
        Fx::MainLoop::main().runUntilIdle();
        // Gives a late callback from another thread time to arrive; the second loop run then picks
        // up anything it queued.
        std::this_thread::sleep_for(100ms);
        Fx::MainLoop::main().runUntilIdle();
        EXPECT_EQ(hooks.load(), 0);
        EXPECT_FALSE(result.finished);
        // The next path needs a live session, since start dereferences the pointer.
        session_ = Vek::HttpSession::create();
    }
}

TEST_F(HttpSessionTest, FailsRequestsWhenNothingCanBeShown) {
    // Without an application environment the session cannot start: the request fails
    // instead of blocking every later one.
    Fx::setDialogBackend(nullptr);
    Result first, second;
    start(first, "127.0.0.1", "/ok", fixture_->httpPort(), "http");
    start(second, "127.0.0.1", "/ok", fixture_->httpPort(), "http");
    // Only the second request is awaited: it can finish only if the first did not block the queue.
    wait(second);
    // Status starts at 0, so -1 shows that the callback ran for this request too.
    EXPECT_EQ(first.status, -1);
    EXPECT_EQ(second.status, -1);
}

// The wait answers true when the request no longer exists, and false when it is still alive at the
// time limit or the caller is the main thread.
TEST(HttpWait, AnswersAtOnceForGoneRequestsAndOnTheMainThread) {
    std::weak_ptr<Vek::HttpRequest> none;
    // An empty weak pointer counts as a request that is gone, so even a zero limit gives true.
    EXPECT_TRUE(Vek::waitForRequest(none, 0));
    auto request = std::make_shared<Vek::HttpRequest>(Vek::HttpRequestInfo{"h", "/", "", -1});
    // The empty scheme given above has been replaced by the default.
    EXPECT_EQ(request->scheme, "https");
    EXPECT_FALSE(Vek::waitForRequest(request, 5000)); // main thread
    bool answer = true;
    // Off the main thread, a zero limit with a live request gives false. Since answer starts as
    // true, that value has to come from the call.
    std::thread([&] { answer = Vek::waitForRequest(request, 0); }).join();
    EXPECT_FALSE(answer);
    std::thread waiter([&] { answer = Vek::waitForRequest(request, 60000); });
    std::weak_ptr<Vek::HttpRequest> weak = request;
    request.reset();
    waiter.join();
    EXPECT_TRUE(answer);
}

} // namespace
