#pragma once

// The loopback web servers of tests/support/net_fixture.py, started for a test and
// stopped with it: plain HTTP, TLS with a certificate for www.korvane.example signed by a
// test CA, TLS with a wrong-name certificate, an open forward proxy and one that asks for
// Basic credentials. Everything listens on 127.0.0.1 only.

#include <string>
#include <vector>

#include <sys/types.h>

namespace Vek::Test {

class NetFixture {
public:
    static constexpr const char *kUser = "quellix";
    static constexpr const char *kPassword = "s3cret-pass";
    static constexpr const char *kRealm = "Quellix Test";
    static constexpr const char *kProxyUser = "proxyuser";
    static constexpr const char *kProxyPassword = "proxy-pass";
    static constexpr const char *kProxyRealm = "Quellix Proxy";
    static constexpr const char *kHost = "www.korvane.example";

    // Starts the servers in a fresh temporary folder; throws std::runtime_error on failure.
    NetFixture();
    ~NetFixture();
    NetFixture(const NetFixture &) = delete;
    NetFixture &operator=(const NetFixture &) = delete;

    // Stops the servers (the ports then refuse connections); the folder stays until destruction.
    void stop();

    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }
    int wrongHttpsPort() const { return wrongHttps_; }
    int proxyPort() const { return proxy_; }
    int authProxyPort() const { return authProxy_; }
    const std::string &caFile() const { return ca_; }
    const std::string &folder() const { return folder_; }

    // "http://127.0.0.1:<port><path>" of the plain server.
    std::string httpUrl(const std::string &path) const;
    // "host:443:127.0.0.1:<https port>", the connect-to entry that sends the name to the TLS server.
    std::string connectTo(const std::string &host = kHost) const;
    // "http://127.0.0.1:<port>" of a proxy.
    std::string proxyUrl(bool withAuth = false) const;

    // Writes a file that the servers answer for GET of that path.
    void writePage(const std::string &path, const std::string &content) const;
    void removePage(const std::string &path) const;
    // The requests seen so far, one JSON text per request.
    std::vector<std::string> requestLog() const;
    // The number of logged requests whose text contains needle.
    int countRequests(const std::string &needle) const;

private:
    std::string folder_, ca_, log_, docroot_;
    int http_ = 0, https_ = 0, wrongHttps_ = 0, proxy_ = 0, authProxy_ = 0;
    pid_t pid_ = -1;
    int input_ = -1;
};

} // namespace Vek::Test
