#pragma once

// Loads one URL at a time for its client and reports the outcome: the bytes, a failure,
// or a challenge that needs credentials. Lives on the main loop: every operation and
// every connection event runs there.

#include <memory>
#include <optional>
#include <string>

#include "UrlConnection.h"

namespace Vek::Service {

class Quellix_VekHttp_NSURLLoader_Client {
public:
    virtual ~Quellix_VekHttp_NSURLLoader_Client() = default;
    // The bytes are the client's to keep.
    virtual void setData(std::string data) = 0;
    // The diagnostic says what failed and why, for the service's log: it names the URL by
    // its origin alone and holds no credential.
    virtual void errorOccurredLoading(const std::string &diagnostic) = 0;
    virtual void authorizationNeededForRealm(const std::string &realm, const std::string &host, bool isProxy) = 0;
};

class Quellix_VekHttp_NSURLLoader final : public UrlConnectionDelegate,
                                          public std::enable_shared_from_this<Quellix_VekHttp_NSURLLoader> {
public:
    enum class State { Idle, Loading, WaitingForCredentials };

    // initWithClient:; the client is not owned (it owns the loader).
    Quellix_VekHttp_NSURLLoader(Quellix_VekHttp_NSURLLoader_Client *client, UrlSettings settings);
    ~Quellix_VekHttp_NSURLLoader() override;

    // Drops any earlier load without an outcome and starts this one. Anything but an http
    // or https URL fails at once and is never opened.
    void loadURL(const std::optional<std::string> &url, const std::optional<std::string> &bearer,
                 const std::optional<std::string> &username, const std::optional<std::string> &password);
    // Stops the load; nothing is reported for it. Idle: nothing happens.
    void cancelLoad();
    // Answers the waiting challenge (a missing name or password is sent empty). save asks
    // to keep the credential beyond this load: it is kept in memory for this transfer only,
    // since nothing would read it back and a file would hold the password in the clear.
    // The domain is not used.
    void resumeWithCredentials(const std::optional<std::string> &username, const std::optional<std::string> &password,
                               const std::optional<std::string> &domain, bool save);

    State state() const;

    void connectionDidReceiveData(UrlConnection &connection, std::string bytes) override;
    void connectionDidFinishLoading(UrlConnection &connection) override;
    void connectionDidFailWithError(UrlConnection &connection, const std::string &reason) override;
    void connectionDidReceiveChallenge(UrlConnection &connection, const ProtectionSpace &space) override;
    void connectionDidCancelChallenge(UrlConnection &connection) override;

private:
    void giveUp(const std::string &reason);
    // The diagnostic of a failed load of the current URL.
    std::string failed(const std::string &reason) const;

    Quellix_VekHttp_NSURLLoader_Client *client;
    UrlSettings settings;
    std::optional<std::string> url;
    std::optional<std::string> username, password;
    std::shared_ptr<UrlConnection> connection;
    std::optional<std::string> data;
    std::optional<ProtectionSpace> challenge;
    bool authorized = false;
};

} // namespace Vek::Service
