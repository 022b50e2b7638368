// The service as its clients meet it: a real service process started on demand by the C++
// client, loading from the loopback fixture.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "ServiceFixture.h"
#include "xpc/ServiceListener.h"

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

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

// The wire carries code 1 and "Error" for every failed load, as clients expect; the service
// writes why to its own standard error, naming the limit, the scheme or the port, and never
// a credential, a token or more of the URL than its origin.
TEST_F(ServiceProcessTest, EveryFailedLoadIsErrorOnTheWireAndItsReasonGoesToTheServicesLog) {
    const std::string log = runtime_->path() + "/service.log";
    const pid_t pid = startProgram({serviceExecutable(), "--idle", "60", "--max-body", "1000", "--timeout", "1"}, log);
    ASSERT_NE(pid, 0);
    for (int i = 0; i < 1000 && listeningPid() != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(listeningPid(), pid);
    const std::string port = std::to_string(refusedPort());
    const std::string server = "http://127.0.0.1:" + std::to_string(net_->httpPort());
    struct Case {
        std::string url;
        OptionalString bearer, username, password;
        std::string line; // the whole line the service writes
    };
    const Case cases[] = {
        {net_->httpUrl("/big?bytes=1001"),
         {},
         {},
         {},
         "a load of " + server + " failed: its body is over --max-body, 1000 bytes"},
        {"http://urluser:urlsecret@127.0.0.1:" + port + "/x?token=querysecret", "bearersecret", "username",
         "passwordsecret",
         "a load of http://127.0.0.1:" + port +
             " failed: Couldn't connect to server (Failed to connect to 127.0.0.1 port " + port},
        {"file:///etc/passwd", {}, {}, {}, "a load was refused: the scheme \"file\" is not http or https"},
        {"urluser:urlsecret@127.0.0.1/", {}, {}, {}, "a load was refused: not an http or https URL"},
        {net_->httpUrl("/basic"),
         {},
         "username",
         "wrongsecret",
         "a load of " + server + " failed: the server refused the user name and password given with the load"},
    };
    auto c = client();
    for (const Case &k : cases)
        EXPECT_EQ(c->loadURL(k.url, k.bearer, k.username, k.password), error()) << k.url;
    const std::string written = readFile(log);
    for (const Case &k : cases)
        EXPECT_NE(written.find("QuellixService: " + k.line), std::string::npos) << k.line << "\nin:\n" << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), std::ptrdiff_t(std::size(cases))) << written;
    for (const char *secret : {"secret", "username", "/x", "/big", "/basic", "/etc/passwd"})
        EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in:\n" << written;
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

// A service that dies just as a call connects leaves the call unread on a connection that
// closes; the call goes once more, to a service started anew. The test plays the dying
// service: it takes the connection, waits for the call and goes without reading it, closing
// its listening socket first, or only after the client has come back to it once (as a dying
// process may close its connections before its listening socket).
TEST_F(ServiceProcessTest, ACallThatADyingServiceNeverReadGoesToANewService) {
    const struct {
        const char *what;
        bool listenerOutlivesTheConnection;
    } cases[] = {{"the listener goes first", false}, {"the listener goes last", true}};
    const std::string folder = runtime_->path() + "/quellix";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        if (const pid_t served = listeningPid())
            endService(served);
        ::unlink(socketPath().c_str());
        Xpc::Fd listening = Xpc::listenAt(socketPath());
        auto c = client();
        const std::string path = std::string("/ok?") + (k.listenerOutlivesTheConnection ? "last" : "first");
        auto call = std::async(std::launch::async, [&] { return c->loadURL(net_->httpUrl(path)); });
        Xpc::Fd taken(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(taken);
        pollfd arrived{taken.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
        if (k.listenerOutlivesTheConnection) {
            taken.reset();
            pollfd back{listening.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&back, 1, 10000), 1);
            Xpc::Fd again(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            listening.reset();
        } else {
            listening.reset();
            taken.reset();
        }
        EXPECT_EQ(call.get(), data("hello"));
        EXPECT_NE(c->servicePid(), ::getpid());
        EXPECT_EQ(net_->countRequests(path), 1) << requestLog();
    }
}

TEST_F(ServiceProcessTest, RunByHandItReportsBadStartsInOneLine) {
    const std::string longFolder = "/" + std::string(100, 'x');
    const std::string notPem = runtime_->path() + "/not.pem";
    const std::string garbage = runtime_->path() + "/garbage.pem";
    const std::string goodThenGarbage = runtime_->path() + "/good-then-garbage.pem";
    {
        const std::string block = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
        std::ofstream(notPem) << "not a certificate\n";
        std::ofstream(garbage) << block;
        std::ofstream(goodThenGarbage) << readFile(net_->caFile()) << block;
    }
    struct Case {
        std::vector<std::string> args;
        const char *runtime; // null: unset; empty: the test's folder
        std::string line;
    };
    const Case cases[] = {
        {{"--bogus", "1"}, "", "QuellixService: unknown option --bogus\n"},
        {{"--bogus"}, "", "QuellixService: unknown option --bogus\n"},
        {{"--idle"}, "", "QuellixService: --idle needs a value\n"},
        {{"--idle", "soon"}, "", "QuellixService: --idle needs a number of seconds, not \"soon\"\n"},
        {{"--timeout", "0"}, "", "QuellixService: --timeout needs a positive number of seconds, not \"0\"\n"},
        {{"--max-body", "-1"}, "", "QuellixService: --max-body needs a number of bytes, not \"-1\"\n"},
        {{"stray"}, "", "QuellixService: unexpected argument \"stray\"\n"},
        // A certificate file that cannot serve is found out at start, not at every https load.
        {{"--ca-file", "/nonexistent.pem"},
         "",
         "QuellixService: --ca-file \"/nonexistent.pem\" cannot be read: No such file or directory\n"},
        {{"--ca-file", "/"}, "", "QuellixService: --ca-file \"/\" is not a file\n"},
        {{"--ca-file", notPem}, "", "QuellixService: --ca-file \"" + notPem + "\" holds no PEM certificate\n"},
        // The markers alone do not make a certificate; one bad block spoils the file for TLS.
        // (A short idle time ends a service that starts all the same.)
        {{"--idle", "1", "--ca-file", garbage},
         "",
         "QuellixService: --ca-file \"" + garbage + "\" holds a PEM block that cannot be read (bad base64 decode)\n"},
        {{"--idle", "1", "--ca-file", goodThenGarbage},
         "",
         "QuellixService: --ca-file \"" + goodThenGarbage +
             "\" holds a PEM block that cannot be read (bad base64 decode)\n"},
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

TEST_F(ServiceProcessTest, RunByHandItAnswersHelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        std::string begins;
    };
    const Case cases[] = {
        {{"--help"}, "usage: QuellixService [--idle S] [--timeout S] [--max-body N] [--ca-file PATH]\n"},
        {{"--idle", "5", "--help"}, "usage: QuellixService "},
        {{"--version"}, "QuellixService 2.2.1\n"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> argv{serviceExecutable()};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        std::string out;
        EXPECT_EQ(runProgram(argv, &out), 0) << k.args[0];
        EXPECT_EQ(out.rfind(k.begins, 0), 0u) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(socketPath())) << "it served";
}

TEST_F(ServiceProcessTest, TermAndInterruptEndItCleanlyWithItsSocketRemoved) {
    for (const int signal : {SIGTERM, SIGINT}) {
        const pid_t pid = startProgram({serviceExecutable(), "--idle", "60"});
        ASSERT_NE(pid, 0);
        for (int i = 0; i < 1000 && listeningPid() != pid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(listeningPid(), pid) << strsignal(signal);
        // A call in progress ends with the connection; nothing else is left behind.
        auto c = client();
        const std::string marker = "/slow?signal" + std::to_string(signal);
        auto slow = std::async(std::launch::async, [&] { return c->loadURL(net_->httpUrl(marker)); });
        ASSERT_TRUE(waitForRequest(marker));
        ASSERT_EQ(::kill(pid, signal), 0);
        const int status = waitExit(pid);
        if (status == -1)
            started_.push_back(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << strsignal(signal) << ": status " << status;
        EXPECT_FALSE(std::filesystem::exists(socketPath())) << strsignal(signal);
        EXPECT_EQ(slow.get().code, ServiceConnection::kConnectionError);
    }
}

TEST_F(ServiceProcessTest, ConnectionsOverTheLimitAreRefusedAndTheServiceStaysUp) {
    const std::size_t limit = Xpc::ServiceLimits{}.connections;
    const std::string named = "the service serves at most " + std::to_string(limit) + " connections";
    auto first = client();
    ASSERT_EQ(first->loadURL(net_->httpUrl("/ok")), data("hello"));
    const pid_t pid = first->servicePid();
    std::vector<std::unique_ptr<RawSocket>> idle;
    while (idle.size() + 1 < limit)
        idle.push_back(std::make_unique<RawSocket>(socketPath()));
    // One more: told why, then closed.
    RawSocket over(socketPath());
    Reply notice;
    std::uint32_t id = 99;
    ASSERT_TRUE(over.readReply(notice, &id));
    EXPECT_EQ(id, Xpc::kNoticeCallId);
    EXPECT_EQ(notice.error.value_or(""), named);
    EXPECT_TRUE(over.closedWithoutReply());
    // The client connection reports the reason.
    auto refused = client();
    const Reply r = refused->loadURL(net_->httpUrl("/ok"));
    EXPECT_EQ(r.code, ServiceConnection::kConnectionError);
    EXPECT_EQ(r.error.value_or(""), "the service refused the connection: " + named);
    // Those it serves are still served, and a closed one makes room.
    EXPECT_EQ(first->loadURL(net_->httpUrl("/ok")), data("hello"));
    idle.pop_back();
    Reply later;
    for (int i = 0; i < 50; ++i) {
        later = refused->loadURL(net_->httpUrl("/ok"));
        if (later.code != ServiceConnection::kConnectionError)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(later, data("hello"));
    EXPECT_EQ(refused->servicePid(), pid);
}

// Run as a user of its own whose thread limit is reached with a few connections: the
// service refuses the rest and serves again once threads are free. The client runs as that
// user too (the peer check wants it), in a child process, and reports what it saw.
TEST_F(ServiceProcessTest, AConnectionWhoseThreadsCannotStartIsRefusedAndTheServiceStaysUp) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the service as a user with a thread limit of its own";
    // A user that runs nothing else, so that the limit counts this test's threads only.
    const uid_t user = 61000 + uid_t(::getpid() % 4000);
    constexpr rlim_t kThreads = 12;
    constexpr int kClients = 10;
    const std::string folder = runtime_->path() + "/limited";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    ::chmod(runtime_->path().c_str(), 0711);
    const std::string socket = folder + "/quellix/service.sock";

    // Everything the children need is made before they are forked.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("XDG_RUNTIME_DIR=" + folder);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = serviceExecutable(), idleOption = "--idle", idleValue = "60";
    char *argv[] = {program.data(), idleOption.data(), idleValue.data(), nullptr};
    const auto load = Xpc::encodeFrame({Xpc::FrameType::Load, 1, Xpc::LoadRequest{net_->httpUrl("/ok?limited")}});
    const auto again = Xpc::encodeFrame({Xpc::FrameType::Load, 2, Xpc::LoadRequest{net_->httpUrl("/ok?freed")}});

    const pid_t service = ::fork();
    if (service == 0) {
        const rlimit threads{kThreads, kThreads};
        if (::setgid(user) != 0 || ::setuid(user) != 0 || ::setrlimit(RLIMIT_NPROC, &threads) != 0)
            ::_exit(3);
        ::execve(argv[0], argv, envp.data());
        ::_exit(4);
    }
    ASSERT_GT(service, 0);
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    struct Seen {
        int served = 0, refused = 0, noticed = 0;
        std::int32_t whileFull = -9, freed = -9;
        bool hello = false;
    };
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    const pid_t clientPid = ::fork();
    if (clientPid == 0) {
        ::close(results[0]);
        Seen seen;
        if (::setgid(user) != 0 || ::setuid(user) != 0)
            ::_exit(3);
        std::vector<std::unique_ptr<RawSocket>> sockets;
        for (int i = 0; i < kClients; ++i)
            sockets.push_back(std::make_unique<RawSocket>(socket));
        // A served connection is silent: the refusals are all in once their count has held
        // for a second.
        auto refusedSoFar = [&] {
            int n = 0;
            for (auto &s : sockets) {
                pollfd p{s->fd(), POLLIN, 0};
                n += ::poll(&p, 1, 0);
            }
            return n;
        };
        for (int last = -1, now = 0, round = 0; round < 30; ++round, last = now) {
            now = refusedSoFar();
            if (now > 0 && now == last)
                break;
            ::usleep(1000 * 1000);
        }
        for (auto &s : sockets) {
            pollfd p{s->fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) {
                ++seen.served;
                continue;
            }
            ++seen.refused;
            Reply notice;
            std::uint32_t id = 99;
            if (s->readReply(notice, &id) && id == Xpc::kNoticeCallId &&
                notice.error.value_or("").rfind("the service cannot serve another connection: ", 0) == 0)
                ++seen.noticed;
        }
        // With no thread to spare a load fails; once the others close it works.
        Reply reply;
        if (sockets[0]->send(load) && sockets[0]->readReply(reply))
            seen.whileFull = reply.code;
        sockets.resize(1);
        for (int round = 0; round < 40 && seen.freed != 0; ++round) {
            ::usleep(250 * 1000); // the closed connections' threads end meanwhile
            if (!sockets[0]->send(again) || !sockets[0]->readReply(reply))
                break;
            seen.freed = reply.code;
            seen.hello = reply.data == "hello";
        }
        [[maybe_unused]] auto n = ::write(results[1], &seen, sizeof seen);
        ::_exit(0);
    }
    ::close(results[1]);
    Seen seen;
    const bool got = ::read(results[0], &seen, sizeof seen) == ssize_t(sizeof seen);
    ::close(results[0]);
    waitExit(clientPid, std::chrono::seconds(60));
    int status = 0;
    const bool alive = ::waitpid(service, &status, WNOHANG) == 0;
    ::kill(service, SIGKILL);
    ::waitpid(service, &status, 0);
    ASSERT_TRUE(got) << "the client saw nothing";
    EXPECT_TRUE(alive) << "the service ended";
    EXPECT_GT(seen.served, 0);
    EXPECT_GT(seen.refused, 0);
    EXPECT_EQ(seen.noticed, seen.refused);
    EXPECT_EQ(seen.whileFull, 1);
    EXPECT_EQ(seen.freed, 0);
    EXPECT_TRUE(seen.hello);
}

TEST_F(ServiceProcessTest, CallsOverAConnectionsQueueAreRefusedWithTheLimit) {
    const std::size_t limit = Xpc::ServiceLimits{}.queuedCalls;
    auto c = client();
    ASSERT_TRUE(c->connect());
    RawSocket raw(socketPath());
    auto loadFrame = [&](std::uint32_t id, const std::string &path) {
        return Xpc::encodeFrame({Xpc::FrameType::Load, id, Xpc::LoadRequest{net_->httpUrl(path)}});
    };
    ASSERT_TRUE(raw.send(loadFrame(1, "/slow?queue")));
    ASSERT_TRUE(waitForRequest("/slow?queue"));
    const std::uint32_t over = std::uint32_t(limit) + 2;
    for (std::uint32_t id = 2; id <= over; ++id)
        ASSERT_TRUE(raw.send(loadFrame(id, "/ok?queued")));
    // Answered at once, while the others wait behind the slow load.
    Reply reply;
    std::uint32_t id = 0;
    ASSERT_TRUE(raw.readReply(reply, &id));
    EXPECT_EQ(id, over);
    EXPECT_EQ(reply, error("the service queues at most " + std::to_string(limit) + " calls per connection"));
    ASSERT_TRUE(raw.send(Xpc::encodeFrame({Xpc::FrameType::Cancel, 0, {}})));
    ASSERT_TRUE(raw.readReply(reply, &id));
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(reply, error("Cancelled"));
    for (std::uint32_t queued = 2; queued < over; ++queued) {
        ASSERT_TRUE(raw.readReply(reply, &id)) << queued;
        EXPECT_EQ(id, queued);
        EXPECT_EQ(reply, data("hello"));
    }
}

TEST_F(ServiceProcessTest, RepliesOverTheBytesInFlightAreRefusedWithTheLimit) {
    const Xpc::ServiceLimits limits;
    const std::size_t body = Xpc::kDefaultMaxBody;
    ASSERT_EQ(limits.replyBytesInFlight % body, 0u);
    auto c = client();
    ASSERT_TRUE(c->connect());
    // Clients that ask for the largest bodies and never read them hold the whole allowance.
    std::vector<std::unique_ptr<RawSocket>> stuck;
    const auto big = Xpc::encodeFrame(
        {Xpc::FrameType::Load, 1, Xpc::LoadRequest{net_->httpUrl("/big?bytes=" + std::to_string(body))}});
    while (stuck.size() < limits.replyBytesInFlight / body) {
        stuck.push_back(std::make_unique<RawSocket>(socketPath()));
        ASSERT_TRUE(stuck.back()->send(big));
    }
    for (auto &s : stuck) {
        pollfd p{s->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no reply began";
    }
    const std::string mid = net_->httpUrl("/big?bytes=100000");
    EXPECT_EQ(c->loadURL(mid), error("the service is already sending its limit of 128 MiB of replies"));
    // Small bodies still go.
    EXPECT_EQ(c->loadURL(net_->httpUrl("/ok")), data("hello"));
    stuck.pop_back();
    Reply r;
    for (int i = 0; i < 50; ++i) {
        r = c->loadURL(mid);
        if (r.code == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r, data(std::string(100000, 'x')));
}

TEST_F(ServiceProcessTest, AClientRefusesABodyOverItsLimitByNameAndKeepsItsConnection) {
    Xpc::ServiceStart s = start();
    s.maxBody = 1000;
    ServiceConnection c(s);
    const Reply over = error("the reply body is over this client's limit of 1000 bytes");
    EXPECT_EQ(c.loadURL(net_->httpUrl("/big?bytes=1000")), data(std::string(1000, 'x')));
    EXPECT_EQ(c.loadURL(net_->httpUrl("/big?bytes=1001")), over);
    // Past the frame size the client reads at all: read past, and the connection goes on.
    EXPECT_EQ(c.loadURL(net_->httpUrl("/big?bytes=200000")), over);
    EXPECT_EQ(c.loadURL(net_->httpUrl("/ok")), data("hello"));
}

} // namespace
} // namespace Vek::ServiceTest
