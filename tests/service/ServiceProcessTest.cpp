// The service as its clients meet it: a real service process started on demand by the C++
// client, loading from the loopback fixture.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "ServiceFixture.h"

namespace Vek::ServiceTest {
namespace {

using Xpc::OptionalString;
using Xpc::Reply;
using Xpc::ServiceConnection;

constexpr const char *kUser = Net::kUser;
constexpr const char *kPassword = Net::kPassword;

// A loopback port with nothing listening on it.
int refusedPort() {
    Xpc::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &size);
    return ntohs(a.sin_port);
}

Reply data(const std::string &bytes) {
    Reply r;
    r.data = bytes;
    return r;
}

Reply error(const std::string &text = "Error") {
    Reply r;
    r.code = 1;
    r.error = text;
    return r;
}

Reply challenge(const std::string &realm, const std::string &host, bool proxy) {
    Reply r;
    r.code = 2;
    r.realm = realm;
    r.host = host;
    r.proxy = proxy;
    return r;
}

void PrintTo(const Reply &r, std::ostream *os) {
    *os << "{code " << r.code << ", data " << (r.data ? "\"" + r.data->substr(0, 80) + "\"" : "nil") << ", error "
        << r.error.value_or("nil") << ", realm " << r.realm.value_or("nil") << ", host " << r.host.value_or("nil")
        << ", proxy " << r.proxy << "}";
}

} // namespace
} // namespace Vek::ServiceTest

namespace Vek::Xpc {
void PrintTo(const Reply &r, std::ostream *os) {
    ServiceTest::PrintTo(r, os);
}
} // namespace Vek::Xpc

namespace Vek::ServiceTest {
namespace {

TEST_F(ServiceProcessTest, LoadsAnswerEachFlowAsTheTableSays) {
    struct Case {
        const char *what;
        std::string url;
        OptionalString bearer, username, password;
        Reply expected;
        // For the header echo: a text the body must hold, or must not.
        const char *holds = nullptr, *lacks = nullptr;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/ok";
    const std::string realm = Net::kRealm;
    const Reply echoed = data("");
    const Case cases[] = {
        {"200", net_->httpUrl("/ok"), {}, {}, {}, data("hello")},
        {"404 page", net_->httpUrl("/status?code=404"), {}, {}, {}, data("status 404")},
        {"refused port", refused, {}, {}, {}, error()},
        {"bearer", net_->httpUrl("/echo"), "T", {}, {}, echoed, "\"authorization\": \"Bearer T\""},
        {"empty bearer", net_->httpUrl("/echo"), "", {}, {}, echoed, "\"authorization\": \"Bearer \""},
        {"no bearer", net_->httpUrl("/echo"), {}, {}, {}, echoed, nullptr, "authorization"},
        {"Basic without credentials", net_->httpUrl("/basic"), {}, {}, {}, challenge(realm, "127.0.0.1", false)},
        {"stored pair right", net_->httpUrl("/basic"), {}, kUser, kPassword, data("welcome quellix")},
        {"stored pair wrong", net_->httpUrl("/basic"), {}, kUser, "wrong", error()},
        {"a new load answers again", net_->httpUrl("/basic"), {}, kUser, kPassword, data("welcome quellix")},
        {"user without password", net_->httpUrl("/basic"), {}, kUser, {}, challenge(realm, "127.0.0.1", false)},
        {"https without the authority", httpsUrl("/ok"), {}, {}, {}, error()},
        {"endless redirects", net_->httpUrl("/loop"), {}, {}, {}, error()},
    };
    auto c = client();
    for (const Case &k : cases) {
        const Reply got = c->loadURL(k.url, k.bearer, k.username, k.password);
        if (!k.holds && !k.lacks) {
            EXPECT_EQ(got, k.expected) << k.what;
            continue;
        }
        EXPECT_EQ(got.code, 0) << k.what;
        const std::string body = got.data.value_or("");
        if (k.holds) {
            EXPECT_NE(body.find(k.holds), std::string::npos) << k.what << ": " << body;
        }
        if (k.lacks) {
            EXPECT_EQ(body.find(k.lacks), std::string::npos) << k.what << ": " << body;
        }
    }
    // The stored pair went out once per load of the three that carried one, and only after
    // the server asked.
    EXPECT_EQ(net_->countRequests("\"authorization\": \"Basic "), 3) << requestLog();
}

TEST_F(ServiceProcessTest, ResumeAnswersTheChallengeAndAWrongAnswerIsAskedAgain) {
    auto c = client();
    const Reply asked = challenge(Net::kRealm, "127.0.0.1", false);
    EXPECT_EQ(c->loadURL(net_->httpUrl("/basic")), asked);
    EXPECT_EQ(c->resumeWithCredentials(kUser, "wrong"), asked);
    // Missing values go out as empty ones.
    EXPECT_EQ(c->resumeWithCredentials(std::nullopt, std::nullopt), asked);
    EXPECT_EQ(net_->countRequests("\"authorization\": \"Basic Og==\""), 1) << requestLog();
    // Only the final body: not the refusal pages before it.
    EXPECT_EQ(c->resumeWithCredentials(kUser, kPassword, "ignored", true), data("welcome quellix"));
    EXPECT_EQ(c->resumeWithCredentials(kUser, kPassword), error("No challenge"));
}

TEST_F(ServiceProcessTest, ResumeWithNothingWaitingEndsAtOnce) {
    auto c = client();
    EXPECT_EQ(c->resumeWithCredentials(kUser, kPassword), error("No challenge"));
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
    EXPECT_EQ(c->resumeWithCredentials(std::nullopt, std::nullopt), error("No challenge"));
    // A new load drops a waiting challenge silently.
    EXPECT_EQ(c->loadURL(net_->httpUrl("/basic")), challenge(Net::kRealm, "127.0.0.1", false));
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
    EXPECT_EQ(c->resumeWithCredentials(kUser, kPassword), error("No challenge"));
}

TEST_F(ServiceProcessTest, BodiesOverTheCapAndStalledTransfersFail) {
    auto c = client({"--max-body", "1000", "--timeout", "1"});
    EXPECT_EQ(c->loadURL(net_->httpUrl("/big?bytes=1000")), data(std::string(1000, 'x')));
    EXPECT_EQ(c->loadURL(net_->httpUrl("/big?bytes=1001")), error());
    // /slow sends nothing for longer than the timeout.
    EXPECT_EQ(c->loadURL(net_->httpUrl("/slow")), error());
}

TEST_F(ServiceProcessTest, ProxyChallengeGoesToTheClientEvenWithAStoredPair) {
    ::setenv("http_proxy", net_->proxyUrl(true).c_str(), 1);
    auto c = client();
    ASSERT_TRUE(c->connect()); // the service starts with the proxy in its environment
    ::unsetenv("http_proxy");
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok"), std::nullopt, kUser, kPassword),
              challenge(Net::kProxyRealm, "127.0.0.1", true));
    EXPECT_EQ(c->resumeWithCredentials(Net::kProxyUser, "wrong"), challenge(Net::kProxyRealm, "127.0.0.1", true));
    EXPECT_EQ(c->resumeWithCredentials(Net::kProxyUser, Net::kProxyPassword), data("hello"));
}

TEST_F(ServiceProcessTest, HttpsLoadsWithTheGivenAuthority) {
    auto c = client({"--ca-file", net_->caFile()});
    EXPECT_EQ(c->loadURL(httpsUrl("/ok")), data("hello"));
    EXPECT_EQ(c->loadURL(httpsUrl("/basic"), std::nullopt, kUser, kPassword), data("welcome quellix"));
    // The certificate still has to name the host.
    EXPECT_EQ(c->loadURL("https://localhost:" + std::to_string(net_->wrongHttpsPort()) + "/ok"), error());
}

TEST_F(ServiceProcessTest, OnlyHttpAndHttpsAreEverOpened) {
    // An FTP "server" that must never see a connection.
    Xpc::Fd ftp(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(ftp.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::getsockname(ftp.get(), reinterpret_cast<sockaddr *>(&a), &size);
    ::listen(ftp.get(), 4);
    const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

    auto c = client();
    const std::string urls[] = {
        "file:///etc/passwd",
        ftpUrl,
        "gopher://127.0.0.1/",
        "not a url",
        net_->httpUrl("/redirect?to=file:///etc/passwd"),
        net_->httpUrl("/redirect?to=" + ftpUrl),
    };
    for (const std::string &url : urls)
        EXPECT_EQ(c->loadURL(url), error()) << url;
    EXPECT_EQ(c->loadURL(std::nullopt), error());
    pollfd p{ftp.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the ftp URL was opened";
}

TEST_F(ServiceProcessTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
    const std::string elsewhere = "http://localhost:" + std::to_string(net_->httpPort());
    auto c = client();
    Reply r = c->loadURL(net_->httpUrl("/redirect?to=" + elsewhere + "/echo"), "T");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data.value_or("").find("Bearer"), std::string::npos) << r.data.value_or("");
    // The pair answers its own origin only: another host's challenge goes to the client.
    EXPECT_EQ(c->loadURL(net_->httpUrl("/redirect?to=" + elsewhere + "/basic"), std::nullopt, kUser, kPassword),
              challenge(Net::kRealm, "localhost", false));
    EXPECT_EQ(net_->countRequests("Basic "), 0) << requestLog();
    // The same origin still gets its bearer after a redirect.
    r = c->loadURL(net_->httpUrl("/redirect?to=/echo"), "T");
    EXPECT_NE(r.data.value_or("").find("\"authorization\": \"Bearer T\""), std::string::npos) << r.data.value_or("");
}

TEST_F(ServiceProcessTest, CancelEndsAWaitingLoadAndTheNextLoadWorks) {
    auto c = client();
    auto slow = std::async(std::launch::async, [&] { return c->loadURL(net_->httpUrl("/slow")); });
    ASSERT_TRUE(waitForRequest("\"path\": \"/slow\""));
    EXPECT_TRUE(c->cancelLoad());
    // A call the cancel failed to end is ended by dropping the connection, so that the
    // failure shows instead of a hang.
    if (slow.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        c->disconnect();
    EXPECT_EQ(slow.get(), error("Cancelled"));
    EXPECT_TRUE(waitForRequest("\"event\": \"closed\""));
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
}

TEST_F(ServiceProcessTest, AnUnansweredChallengeExpiresWithoutAReply) {
    auto c = client({"--timeout", "1"}); // starts the service with the short timeout
    ASSERT_TRUE(c->connect());
    RawSocket raw(socketPath());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(Xpc::encodeFrame({Xpc::FrameType::Load, 7, Xpc::LoadRequest{net_->httpUrl("/basic")}})));
    Reply reply;
    std::uint32_t id = 0;
    ASSERT_TRUE(raw.readReply(reply, &id));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(reply, challenge(Net::kRealm, "127.0.0.1", false));
    // The challenge is dropped after the timeout; the loader goes idle and sends nothing.
    EXPECT_TRUE(raw.silentFor(std::chrono::milliseconds(2500)));
    ASSERT_TRUE(raw.send(Xpc::encodeFrame({Xpc::FrameType::Resume, 8, Xpc::ResumeRequest{kUser, kPassword}})));
    ASSERT_TRUE(raw.readReply(reply, &id));
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(reply, error("No challenge"));
}

TEST_F(ServiceProcessTest, AClientGoneMidLoadStopsTheTransferAndEndsItsCall) {
    Xpc::ServiceStart s = start();
    s.arguments = {"--idle", "1"};
    ServiceConnection c(s);
    ASSERT_TRUE(c.connect());
    const pid_t pid = c.servicePid();
    started_.push_back(pid);
    {
        RawSocket raw(socketPath());
        ASSERT_TRUE(raw.send(Xpc::encodeFrame({Xpc::FrameType::Load, 1, Xpc::LoadRequest{net_->httpUrl("/slow")}})));
        ASSERT_TRUE(waitForRequest("\"path\": \"/slow\""));
        c.disconnect();
    }
    EXPECT_TRUE(waitForRequest("\"event\": \"closed\""));
    // The service goes idle and leaves only once the gone client's waiting call has ended.
    EXPECT_TRUE(waitGone(pid, std::chrono::seconds(15)));
    EXPECT_EQ(c.loadURL(net_->httpUrl("/ok")), data("hello"));
}

TEST_F(ServiceProcessTest, BadFramesCloseTheirConnectionAndOthersAreStillServed) {
    auto c = client();
    ASSERT_TRUE(c->connect());
    auto frame = [](Xpc::FrameType type, Xpc::LoadRequest load) {
        return Xpc::encodeFrame({type, 1, std::move(load)});
    };
    auto withLength = [](std::vector<std::uint8_t> bytes, std::uint32_t length) {
        for (int i = 0; i < 4; ++i)
            bytes[i] = std::uint8_t(length >> (8 * i));
        return bytes;
    };
    const auto good = frame(Xpc::FrameType::Load, {net_->httpUrl("/ok?bad-frame")});
    auto leftOver = good;
    leftOver.push_back(0);
    leftOver = withLength(leftOver, std::uint32_t(leftOver.size() - 4));
    auto pastEnd = good;
    pastEnd = withLength(std::vector<std::uint8_t>(pastEnd.begin(), pastEnd.end() - 3), std::uint32_t(good.size() - 7));
    auto unknown = good;
    unknown[4] = 9;
    auto reply = Xpc::encodeFrame({Xpc::FrameType::Reply, 1, Reply{}});
    auto badFlag = good;
    badFlag[9] = 2;
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
        bool thenEnd; // the client stops writing after the bytes
    };
    const Case cases[] = {
        {"length 0", {0, 0, 0, 0}, false},
        {"length under a header", {4, 0, 0, 0, 2}, false},
        {"over-long length", withLength({0, 0, 0, 0, 1}, 64 * 1024 + 1), false},
        {"cut by end of file", std::vector<std::uint8_t>(good.begin(), good.end() - 5), true},
        {"cut inside the length", {9, 0}, true},
        {"unknown type", unknown, false},
        {"a reply sent to the service", reply, false},
        {"field past the frame", pastEnd, false},
        {"bytes left over", leftOver, false},
        {"present flag other than 0 or 1", badFlag, false},
    };
    for (const Case &k : cases) {
        RawSocket raw(socketPath());
        ASSERT_TRUE(raw.connected()) << k.what;
        raw.send(k.bytes);
        if (k.thenEnd)
            raw.shutdownWrite();
        EXPECT_TRUE(raw.closedWithoutReply()) << k.what;
    }
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
    EXPECT_EQ(net_->countRequests("bad-frame"), 0) << "a bad frame ran";
}

TEST_F(ServiceProcessTest, AnotherUsersProcessIsDroppedAtOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user (the peer check itself is tested in SocketTest)";
    auto c = client();
    ASSERT_TRUE(c->connect());
    // Open the way so that only the peer check stands between that user and the service.
    ::chmod(runtime_->path().c_str(), 0711);
    ::chmod((runtime_->path() + "/quellix").c_str(), 0711);
    ::chmod(socketPath().c_str(), 0666);
    const auto load = Xpc::encodeFrame({Xpc::FrameType::Load, 1, Xpc::LoadRequest{net_->httpUrl("/ok?other-user")}});
    const std::string path = socketPath();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        Xpc::Fd fd = Xpc::connectTo(path);
        if (!fd)
            ::_exit(4);
        Xpc::writeAll(fd.get(), load);
        pollfd p{fd.get(), POLLIN, 0};
        char byte;
        // Closed with nothing sent: 0; anything else: 5.
        ::_exit(::poll(&p, 1, 10000) == 1 && ::recv(fd.get(), &byte, 1, 0) <= 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod((runtime_->path() + "/quellix").c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(net_->countRequests("other-user"), 0);
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
}

TEST_F(ServiceProcessTest, TheRendezvousIsPrivate) {
    auto c = client();
    ASSERT_TRUE(c->connect());
    struct Case {
        std::string path;
        mode_t type, mode;
    };
    const std::string folder = runtime_->path() + "/quellix";
    const Case cases[] = {{folder, S_IFDIR, 0700},
                          {folder + "/service.sock", S_IFSOCK, 0600},
                          {folder + "/start.lock", S_IFREG, 0600},
                          {folder + "/listen.lock", S_IFREG, 0600}};
    for (const Case &k : cases) {
        struct stat st;
        ASSERT_EQ(::lstat(k.path.c_str(), &st), 0) << k.path;
        EXPECT_EQ(st.st_mode & S_IFMT, k.type) << k.path;
        EXPECT_EQ(st.st_mode & 07777, k.mode) << k.path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << k.path;
    }
}

TEST_F(ServiceProcessTest, UnsafeFoldersAreRefusedByBothEnds) {
    const std::string folder = runtime_->path() + "/quellix";
    const std::string elsewhere = runtime_->path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *reason;
    };
    const Case cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0); }, "symbolic link"},
        {"open to others",
         [&] {
             ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
             ::chmod(folder.c_str(), 0755);
         },
         "mode is not 0700"},
    };
    for (const Case &k : cases) {
        std::filesystem::remove_all(folder);
        k.make();
        std::string failure;
        ServiceConnection c(start());
        EXPECT_FALSE(c.connect(&failure)) << k.what;
        EXPECT_NE(failure.find(k.reason), std::string::npos) << failure;
        std::string err;
        EXPECT_EQ(runProgram({serviceExecutable(), "--idle", "1"}, &err), 2) << k.what;
        EXPECT_EQ(err.rfind("QuellixService: unsafe folder", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/service.sock"));
}

TEST_F(ServiceProcessTest, RacingClientsStartOneServiceAndAreServedIndependently) {
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<ServiceConnection>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(client());
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < kClients; ++i)
        replies.push_back(std::async(std::launch::async, [&, i] {
            return clients[i]->loadURL(net_->httpUrl("/echo"), "client" + std::to_string(i));
        }));
    std::set<pid_t> pids;
    for (int i = 0; i < kClients; ++i) {
        const Reply r = replies[i].get();
        EXPECT_NE(r.data.value_or("").find("\"Bearer client" + std::to_string(i) + "\""), std::string::npos)
            << r.data.value_or("");
        pids.insert(clients[i]->servicePid());
    }
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_NE(*pids.begin(), 0);
    // One client's slow load holds up no other client.
    auto slow = std::async(std::launch::async, [&] { return clients[0]->loadURL(net_->httpUrl("/slow")); });
    ASSERT_TRUE(waitForRequest("\"path\": \"/slow\""));
    EXPECT_EQ(clients[1]->loadURL(net_->httpUrl("/ok")), data("hello"));
    clients[0]->cancelLoad();
    if (slow.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        clients[0]->disconnect();
    EXPECT_EQ(slow.get(), error("Cancelled"));
}

TEST_F(ServiceProcessTest, AStaleSocketIsReplaced) {
    const std::string folder = runtime_->path() + "/quellix";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    { Xpc::Fd stale = Xpc::listenAt(socketPath()); } // bound, then closed: nobody answers there
    auto c = client();
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
}

TEST_F(ServiceProcessTest, TheServiceLeavesWhenIdle) {
    Xpc::ServiceStart s = start();
    s.arguments = {"--idle", "1"};
    pid_t pid = 0;
    {
        ServiceConnection c(s);
        EXPECT_EQ(c.loadURL(net_->httpUrl("/ok")), data("hello"));
        pid = c.servicePid();
        ASSERT_NE(pid, 0);
        started_.push_back(pid);
    }
    EXPECT_TRUE(waitGone(pid, std::chrono::seconds(15)));
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(ServiceProcessTest, AKilledServiceEndsTheWaitingCallAndTheNextCallStartsANewOne) {
    auto c = client();
    auto slow = std::async(std::launch::async, [&] { return c->loadURL(net_->httpUrl("/slow")); });
    ASSERT_TRUE(waitForRequest("\"path\": \"/slow\""));
    const pid_t first = c->servicePid();
    ASSERT_NE(first, 0);
    started_.push_back(first);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_EQ(slow.get().code, ServiceConnection::kConnectionError);
    EXPECT_TRUE(waitGone(first));
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
    EXPECT_NE(c->servicePid(), first);
}

TEST_F(ServiceProcessTest, RunByHandItReportsBadStartsInOneLine) {
    const std::string longFolder = "/" + std::string(100, 'x');
    struct Case {
        std::vector<std::string> args;
        const char *runtime; // null: unset; empty: the test's folder
        std::string line;
    };
    const Case cases[] = {
        {{"--bogus", "1"}, "", "QuellixService: unknown option --bogus\n"},
        {{"--idle"}, "", "QuellixService: --idle needs a value\n"},
        {{"--idle", "soon"}, "", "QuellixService: --idle needs a number of seconds, not \"soon\"\n"},
        {{"--timeout", "0"}, "", "QuellixService: --timeout needs a positive number of seconds, not \"0\"\n"},
        {{"--max-body", "-1"}, "", "QuellixService: --max-body needs a number of bytes, not \"-1\"\n"},
        {{"stray"}, "", "QuellixService: unexpected argument \"stray\"\n"},
        {{}, nullptr, "QuellixService: XDG_RUNTIME_DIR is not set\n"},
        {{}, longFolder.c_str(), "QuellixService: socket path too long: " + longFolder + "/quellix/service.sock\n"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> argv{serviceExecutable()};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        if (!k.runtime)
            ::unsetenv("XDG_RUNTIME_DIR");
        else if (*k.runtime)
            ::setenv("XDG_RUNTIME_DIR", k.runtime, 1);
        std::string err;
        EXPECT_EQ(runProgram(argv, &err), 2) << k.line;
        EXPECT_EQ(err, k.line);
        ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    }
}

TEST_F(ServiceProcessTest, RunByHandItLeavesAtOnceWhenOneAlreadyListens) {
    auto c = client();
    ASSERT_TRUE(c->connect());
    std::string out;
    EXPECT_EQ(runProgram({serviceExecutable(), "--idle", "60"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
}

} // namespace
} // namespace Vek::ServiceTest
