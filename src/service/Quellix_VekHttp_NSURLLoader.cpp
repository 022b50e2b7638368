#include "Quellix_VekHttp_NSURLLoader.h"

#include <exception>

namespace Vek::Service {

Quellix_VekHttp_NSURLLoader::Quellix_VekHttp_NSURLLoader(Quellix_VekHttp_NSURLLoader_Client *client,
                                                         UrlSettings settings)
    : client(client), settings(std::move(settings)) {}

Quellix_VekHttp_NSURLLoader::~Quellix_VekHttp_NSURLLoader() {
    cancelLoad();
}

void Quellix_VekHttp_NSURLLoader::loadURL(const std::optional<std::string> &url,
                                          const std::optional<std::string> &bearer,
                                          const std::optional<std::string> &username,
                                          const std::optional<std::string> &password) {
    cancelLoad();
    data.emplace();
    this->url = url;
    this->username = username;
    this->password = password;
    authorized = false;
    if (!url || !isLoadableUrl(*url)) {
        // A file, ftp or other URL is never opened: the load fails as a network error would.
        cancelLoad();
        client->errorOccurredLoading("not an http or https URL");
        return;
    }
    try {
        connection = makeUrlConnection(UrlRequest{*url, bearer}, weak_from_this(), settings);
        connection->start();
    } catch (const std::exception &e) {
        // No thread for the transfer (the user's limit is reached): this load fails, the
        // service goes on.
        cancelLoad();
        client->errorOccurredLoading(std::string("cannot start the transfer: ") + e.what());
    }
}

void Quellix_VekHttp_NSURLLoader::cancelLoad() {
    if (connection)
        connection->cancel();
    connection.reset();
    data.reset();
    challenge.reset();
}

void Quellix_VekHttp_NSURLLoader::resumeWithCredentials(const std::optional<std::string> &username,
                                                        const std::optional<std::string> &password,
                                                        const std::optional<std::string> &, bool) {
    if (!challenge || !connection)
        return;
    connection->useCredential(username.value_or(""), password.value_or(""));
    challenge.reset();
}

Quellix_VekHttp_NSURLLoader::State Quellix_VekHttp_NSURLLoader::state() const {
    if (!connection)
        return State::Idle;
    return challenge ? State::WaitingForCredentials : State::Loading;
}

void Quellix_VekHttp_NSURLLoader::connectionDidReceiveData(UrlConnection &, std::string bytes) {
    // The first piece is kept as it came, not copied.
    if (data && data->empty())
        *data = std::move(bytes);
    else if (data)
        data->append(bytes);
}

void Quellix_VekHttp_NSURLLoader::connectionDidFinishLoading(UrlConnection &) {
    // The status is not looked at: an error page arrives as data.
    std::string bytes = data ? std::move(*data) : std::string();
    cancelLoad();
    client->setData(std::move(bytes));
}

void Quellix_VekHttp_NSURLLoader::connectionDidFailWithError(UrlConnection &, const std::string &reason) {
    cancelLoad();
    client->errorOccurredLoading(reason);
}

void Quellix_VekHttp_NSURLLoader::connectionDidReceiveChallenge(UrlConnection &c, const ProtectionSpace &space) {
    challenge = space;
    // The pair given with the load answers its own origin only, and only once per load.
    const auto loadOrigin = url ? Url::originOf(*url) : std::nullopt;
    if (!space.proxy && username && password && loadOrigin && *loadOrigin == space.origin) {
        if (authorized) {
            giveUp();
            return;
        }
        authorized = true;
        challenge.reset();
        c.useCredential(*username, *password);
        return;
    }
    client->authorizationNeededForRealm(space.realm, space.host, space.proxy);
}

void Quellix_VekHttp_NSURLLoader::connectionDidCancelChallenge(UrlConnection &) {
    giveUp();
}

void Quellix_VekHttp_NSURLLoader::giveUp() {
    cancelLoad();
    client->errorOccurredLoading("authentication failed");
}

} // namespace Vek::Service
